// The CNS card layout table (see CnsLayout.h).
#include "cns/layout/CnsLayout.h"

#include <initializer_list>

namespace CnsLayout {

namespace {

// An empty path stands for the MF itself.
const Path kMF{};
const Path kToken{kTokenDF};
const Path kDs{kTokenDF, kDsDF};

// A card personalised by an earlier build kept the signature application
// beside the token application; personalisation removes it from there, so
// that no second DF of the application's name stays on the card.
const char kFormerPlace[] = "where earlier builds put the signature application, as personalisation removes it";

// One update byte also governs append, and one remove byte governs deactivate, activate, delete
// and administer. For example, Block(kAlways, kSoPin, kSoPin) gives 00 11 11 11 11 11 11 00 00.
AccessBlock Block(uint8_t read, uint8_t update, uint8_t remove, uint8_t use = kAlways,
                  uint8_t create = kAlways)
{
    // read, update, append, deactivate, activate, delete, admin, create, use
    return {read, update, update, remove, remove, remove, remove, create, use};
}

}  // namespace

const std::vector<Role>& Roles()
{
    // Built once, on the first call. Roles 10, 12, 14 and 25 have no row, so FindRole answers null
    // for them. Role 6's 161 bytes are the 160-byte token-information image plus the card-type
    // byte.
    static const std::vector<Role> roles = {
        {0, Kind::DF, kToken, kPrivateDF, 0, 0, 0, "private objects and key containers"},
        {2, Kind::DF, kMF, kTokenDF, 0, 0, 0, "the token application, as personalisation removes it"},
        {1, Kind::DF, kToken, kPublicDF, 0, 0, 0, "public objects"},
        {3, Kind::DF, kToken, kProtectedDF, 0, 0, 0, "vendor-protected objects"},
        {4, Kind::DF, kMF, kTokenDF, 0, 0, 0, "token application"},
        {5, Kind::Binary, kToken, 0x1000, 1, 0, 1, "verification type"},
        {6, Kind::Binary, kToken, 0x1001, 161, 0, 5, "token information"},
        {7, Kind::CyclicRecord, kToken, 0xB000, 10, 20, 7, "PIN history"},
        {8, Kind::Binary, kToken, 0xCCC0, 8, 0, 8, "diversify data"},
        {9, Kind::Binary, kToken, 0xEEED, 1000, 0, 5, "token database EEED"},
        {11, Kind::Binary, kToken, 0xEEEE, 1000, 0, 5, "token database EEEE"},
        {13, Kind::Binary, kToken, 0xEEEF, 1000, 0, 1, "token database EEEF"},
        {15, Kind::Binary, kToken, 0x1002, 240, 0, 1, "DS existence map"},
        {16, Kind::Binary, kToken, 0x1003, 8, 0, 1, "cache counter"},
        {17, Kind::Binary, kToken, 0x1004, 4, 0, 1, "cache-counter backup"},
        {18, Kind::Pin, kToken, kUserPin, 0, 0, 0, "user PIN"},
        {19, Kind::Pin, kMF, kSoPin, 0, 0, 0, "security-officer PIN"},
        {20, Kind::Pin, kDs, kDsPin, 0, 0, 0, "DS PIN"},
        {21, Kind::Pin, kDs, kDsPuk, 0, 0, 0, "DS unblocking PIN"},
        {22, Kind::Pin, kDs, kDsActivatePin, 0, 0, 0, "DS activation PIN"},
        {23, Kind::Pin, kDs, kDsDeactivatePin, 0, 0, 0, "DS deactivation PIN"},
        {24, Kind::Biometric, kToken, kBiometric, 0, 0, 0, "biometric reference"},
        {26, Kind::DF, kToken, kDsDF, 0, 0, 0, "the signature application, as personalisation removes it"},
        {27, Kind::DF, kMF, kDsDF, 0, 0, 0, kFormerPlace},
    };
    return roles;
}

bool IsFormerPlace(const Role& r)
{
    // This compares pointers, not text: only a row built from kFormerPlace itself matches, and
    // another string with the same words would not.
    return r.what == kFormerPlace;
}

const Role* FindRole(int role)
{
    // A linear search that returns the first row carrying the number.
    for (const Role& r : Roles())
        if (r.role == role)
            return &r;
    return nullptr;
}

Path FullPath(const Role& r)
{
    // For example, role 6 gives {0x1100, 0x1001}, and role 4 (a DF in the MF) gives {0x1100}.
    Path p = r.dir;
    p.push_back(r.id);
    return p;
}

const std::vector<uint8_t>& DsKeyRefs()
{
    // Their order fixes their entry in the existence map: entry i holds the i-th reference.
    static const std::vector<uint8_t> refs = {0x01, 0x02, 0x03, 0x04, 0x21, 0x22, 0x23, 0x24};
    return refs;
}

std::vector<uint8_t> InitialDsExistenceMap()
{
    const Role* map = FindRole(15);
    // With role 15's 240 bytes, the eight entries fill the first 32 bytes; reference 0x21, the
    // fifth, lands at byte 17. The 4*i+3 test stops before an entry that would not fit whole, and
    // without a row the image is empty and nothing is written.
    std::vector<uint8_t> image(map != nullptr ? map->size : 0, 0x00);
    for (size_t i = 0; i < DsKeyRefs().size() && 4 * i + 3 < image.size(); ++i)
        image[4 * i + 1] = DsKeyRefs()[i];
    return image;
}

Path ScopeDir(int scope)
{
    // Any other scope, 4 and 5 included, answers the MF's empty path.
    switch (scope) {
    case 1:
        return {kTokenDF, kPrivateDF};
    case 2:
        return {kTokenDF, kPublicDF};
    case 3:
        return {kTokenDF, kProtectedDF};
    case 6:
        return kDs;
    default:
        return {};
    }
}

AccessBlock EFAccess(int acType)
{
    // Types 5 and 8 give the same block; 0, 2, 4, 6 and every unknown type fall to the object-file
    // default.
    switch (acType) {
    case 1:
        return Block(kAlways, kUserOrSo, kSoPin);  // counters, verification type, user PIN state
    case 3:
        return Block(kAlways, kUserPin, kUserPin);  // DS public-key companion
    case 5:
        return Block(kAlways, kSoPin, kSoPin);  // token information and database
    case 7:
        return Block(kUserPin, kUserPin, kSoPin);  // PIN history
    case 8:
        return Block(kAlways, kSoPin, kSoPin);  // diversify data
    default:
        return Block(kAlways, kUserPin, kUserPin);  // object files
    }
}

AccessBlock ObjectFileAccess(bool privateDir)
{
    // A file outside the private directory gets EFAccess(0), the object-file default.
    return privateDir ? Block(kUserPin, kUserPin, kUserPin) : EFAccess(0);
}

AccessBlock KeyAccess(int acType)
{
    if (acType == 0)  // public key: read and use freely
        return Block(kAlways, kUserPin, kUserPin, kAlways, kUserPin);
    // After the signature PIN for update, remove, use and create alike, while reading stays free.
    if (acType == kDsKeyAccess)  // generated, changed and used after the signature PIN
        return Block(kAlways, kDsPin, kDsPin, kDsPin, kDsPin);
    // Every other type, private keys (1) included, answers here.
    return Block(kAlways, kUserPin, kUserPin, kUserPin, kUserPin);
}

namespace {

// Index of an operation in the access block (see AccessBlock).
constexpr size_t kUpdate = 1;
// Index 8 matches use, the last position of the access block; SM bytes 9 to 15 always stay zero.
constexpr size_t kUse = 8;

ObjectSmBlock SmOn(std::initializer_list<size_t> operations)
{
    ObjectSmBlock b{};
    for (size_t op : operations)
        b[op] = kSmWrapped;
    return b;
}

}  // namespace

ObjectSmBlock KeySm(int smType)
{
    // Every other type, public keys (4) included, gets an all-zero block that asks for no
    // protection.
    if (smType == 6 || smType == 8)
        return SmOn({kUpdate});
    return ObjectSmBlock{};
}

ObjectSmBlock SecretKeySm()
{
    return SmOn({kUpdate});
}

ObjectSmBlock DsPinSm()
{
    return SmOn({kUpdate, kUse});
}

}  // namespace CnsLayout
