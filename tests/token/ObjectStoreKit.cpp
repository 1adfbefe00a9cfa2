// The generic token over the simulated card for the object-storage tests
// (see ObjectStoreKit.h).
#include "tests/token/ObjectStoreKit.h"

#include <unistd.h>

#include <cstring>

#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/QorTalk.h"
#include "objects/AttributeValueSet.h"
#include "token/storage/ObjectImage.h"
#include "token/storage/SharedLayout.h"

namespace storetest {

namespace {

int ScopeOfId(const BaseObjectId& id)
{
    // Scope used to pick an object's directory: an id of ScopeAll is treated as public, and any
    // other id uses its own type as its scope. GetFIDFromObjectId relies on this.
    return id.GetType() == IObjectId::ScopeAll ? IObjectId::ScopePublic : id.GetType();
}

// The name a scanned object file carries: container-numbered keys and
// certificates are named after their container, others have none.
std::string NameOfFile(unsigned short fid)
{
    // The low byte of the fid is the position, and positions 64 and above get no name. For a
    // private key, bit 0x20 picks the prefix and position & 31 is printed in hex. For example,
    // 0x25 gives "kss5" and 0x05 gives "kxs5". Certificates are printed with two digits, so 0x25
    // gives "ksc05".
    const unsigned int type = storage::ObjectTypeOfFid(fid);
    const unsigned int position = fid & 0xFF;
    if (position >= 64)
        return "";
    // The zeroed buffer makes any other object type return an empty name.
    char text[16] = {};
    if (type == IFileSystem::PrivateKeyObject)
        std::snprintf(text, sizeof text, "%s%x", (fid & 0x20) ? "kss" : "kxs", position & 31);
    else if (type == IFileSystem::X509CertificateObject)
        std::snprintf(text, sizeof text, "%s%02x", (fid & 0x20) ? "ksc" : "kxc", position & 31);
    return text;
}

}  // namespace

// Lists the scope's directory from the card: private uses ScopeDir(1) and every other scope uses
// ScopeDir(2). Each child EF found is recorded in the shared area with the name NameOfFile gives
// it. A failed call or any status other than 0x9000 throws ckeDeviceError.
void StoreAdminFile::GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& df)
{
    StoreToken& token = static_cast<StoreToken&>(m_token);
    const CnsLayout::Path dir = CnsLayout::ScopeDir(scope == IObjectId::ScopePrivate ? 1 : 2);
    token.Api().SelectEF(PathFID(dir));
    unsigned char reply[512] = {};
    unsigned int length = sizeof reply;
    unsigned short sw = 0;
    if (CNSCardGetChildEFs(&token.Talker(), 0, 0, reply, &length, &sw) != 0 || sw != 0x9000)
        throw ckeDeviceError();
    // The reply is a run of big-endian fid pairs; for example, bytes 06 41 give 0x0641. The i + 1
    // < length test drops an odd trailing byte.
    for (unsigned int i = 0; i + 1 < length; i += 2) {
        const unsigned short fid = static_cast<unsigned short>(reply[i] << 8 | reply[i + 1]);
        const std::string name = NameOfFile(fid);
        storage::RecordScannedObject(df, fid, name.c_str(), name.size());
    }
}

// The order of steps matters. The talker is opened before the card API wraps it, and the API and
// storage are set on the base before the admin files are made. The file-id map is filled before
// the database takes clones of its three entries. The reader name is copied into a NUL-terminated
// buffer because setReaderName takes a char pointer.
StoreToken::StoreToken(ISlot& slot, CardSim::Card& card, const std::string& reader)
    : CBaseToken(slot, ShortFID(0), ShortFID(0))
{
    m_talker = std::make_unique<CardSim::InProcessTalker>(card, reader);
    std::vector<char> name(reader.begin(), reader.end());
    name.push_back(0);
    m_talker->setReaderName(name.data());
    m_talker->open(2, 1, 1);
    m_api = std::make_unique<CnsCardAPI>(static_cast<CNSLib::IApduTalker*>(m_talker.get()));
    // Finds a key in ScopeDir(1) at the low byte of the object's id. A null object, or a token id
    // that is not a BaseObjectId, gives null.
    m_api->SetKeyFileLocator([](IPKCSObject* object) -> IFID* {
        const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(object ? object->TokenId() : nullptr);
        if (id == nullptr)
            return nullptr;
        return new BSOInCNSPathDFFID(CnsLayout::ScopeDir(1), static_cast<uint16_t>(id->GetId() & 0xFF));
    });
    SetCardAPI(m_api.get());
    m_shared = std::make_unique<CFSSharedMemory>(reader, storage::kSharedAreaTag);
    m_map = std::make_unique<CCnsMapFile>(this);
    m_hash = std::make_unique<CHashFile>(*this, 22, 128, IObjectId::ScopePublic);
    SetStorage(m_shared.get(), m_map.get(), m_hash.get());
    // Six admin files are made in kAdminOrder, and each goes to the slot with the same index.
    for (unsigned i = 0; i < 6; ++i) {
        m_adminFiles.push_back(std::make_unique<StoreAdminFile>(*this, kAdminOrder[i]));
        SetAdminFile(i, m_adminFiles.back().get());
    }
    InitFileIdObjectsMap();
    m_database.Init(*m_api, m_shared.get(), GetFileIdObject(eFidDatabaseEEED, false)->Clone(),
                    GetFileIdObject(eFidDatabaseEEEE, false)->Clone(), GetFileIdObject(eFidDatabaseEEEF, false)->Clone());
    m_serialNumber = CardSim::CnsCard::SerialNumber;
    m_tokenState = kStateValid;
}

// Detaches the base from the admin files, storage and API first. Member destructors run after this
// body, so the base never points at freed objects.
StoreToken::~StoreToken()
{
    for (unsigned i = 0; i < 6; ++i)
        SetAdminFile(i, nullptr);
    SetStorage(nullptr, nullptr, nullptr);
    SetCardAPI(nullptr);
}

// Role 18 supplies the directory and reference of the PIN, and the simulated card's user PIN value
// is presented against it.
void StoreToken::VerifyUser()
{
    const std::string pin = CardSim::CnsCard::UserPinValue;
    const CnsLayout::Role* role = CnsLayout::FindRole(18);
    m_api->VerifyPIN(BSOInCNSPathDFFID(role->dir, role->id), reinterpret_cast<const unsigned char*>(pin.data()),
                     pin.size());
}

// True only for a BaseObjectId whose id is kMapFileId; ids of any other class give false.
bool StoreToken::IsMapfile(IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    return base != nullptr && base->GetId() == kMapFileId;
}

// With key set the result is a key reference in the scope's directory; otherwise it is a file
// there.
IFID* StoreToken::GetFIDFromObjectId(const BaseObjectId& id, unsigned short fileOrKey, bool key)
{
    const CnsLayout::Path dir = CnsLayout::ScopeDir(ScopeOfId(id));
    if (key)
        return new BSOInCNSPathDFFID(dir, fileOrKey);
    return new FidInCNSPathDFFID(dir, fileOrKey);
}

IEFAccessCondition* StoreToken::CreateEFAccessCondition(IEFAccessCondition::ETypes type)
{
    return new CEFAccessCondition(CnsLayout::EFAccess(type));
}

IIEFAccessCondition* StoreToken::CreateIEFAccessCondition(IIEFAccessCondition::ETypes acType, unsigned int,
                                                          IBaseCardAPI::ESMTypes)
{
    return new CIEFAccessCondition(CnsLayout::KeyAccess(acType));
}

IFID* StoreToken::GetHPKCSFID(unsigned short fileId, bool ds, const char*)
{
    return new FidInCNSPathDFFID(CnsLayout::ScopeDir(ds ? IObjectId::ScopeDS : IObjectId::ScopePrivate), fileId);
}

IFID* StoreToken::GetGeneralFID(bool isPrivate, unsigned short fid, const unsigned char*)
{
    return new FidInCNSPathDFFID(CnsLayout::ScopeDir(isPrivate ? 1 : 2), fid);
}

// Builds the image in a buffer of the largest image length, whose length the dump shrinks to the
// bytes used. An empty image throws ckeGeneralError. Otherwise a binary file of exactly that
// length is created with Type2 access, and the whole image is written at offset 0.
void StoreToken::CreateWEFObject(IFID& file, const IPKCSObject* object, bool, bool)
{
    std::vector<unsigned char> image(storage::kImageMaxLength);
    unsigned short length = static_cast<unsigned short>(image.size());
    ShortFID fid(file.Id());
    DumpWEFObjectAndCalculateHash(fid, object, image.data(), &length, nullptr, nullptr);
    if (length == 0)
        throw ckeGeneralError();
    std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::Type2));
    m_api->CreateBinary(file, length, *ac);
    m_api->UpdateBinary(file, 0, length, image.data(), false);
}

// Every layout role becomes an entry: directories by full path, binary and cyclic-record files as
// files in their directory, and all other kinds as key references.
void StoreToken::InitFileIdObjectsMap()
{
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        IFID* fid = nullptr;
        switch (r.kind) {
        case CnsLayout::Kind::DF:
            fid = new PathFID(CnsLayout::FullPath(r));
            break;
        case CnsLayout::Kind::Binary:
        case CnsLayout::Kind::CyclicRecord:
            fid = new FidInCNSPathDFFID(r.dir, r.id);
            break;
        default:
            fid = new BSOInCNSPathDFFID(r.dir, r.id);
            break;
        }
        SetFileIdObject(static_cast<EFileIdObjects>(r.role), fid, nullptr);
    }
}

// Copies at most *length bytes and reports the count. For example, *length 4 with a longer serial
// copies the first 4 bytes and leaves 4.
bool StoreToken::GetSerialNumberFromCard(unsigned char* buffer, unsigned int* length)
{
    const std::string serial = CardSim::CnsCard::SerialNumber;
    const unsigned int n = std::min<unsigned int>(*length, serial.size());
    std::memcpy(buffer, serial.data(), n);
    *length = n;
    return false;
}

CnsLayout::Path ObjectPath(int scope, unsigned short fid)
{
    CnsLayout::Path p = CnsLayout::ScopeDir(scope);
    p.push_back(fid);
    return p;
}

// Adds the process id and a per-process counter, giving for example "StoreReader1234-1", so names
// differ between processes and between kits in one process.
std::string StoreKit::UniqueName(const char* what)
{
    static int serial = 0;
    return std::string(what) + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

// The global collection and value set are installed before the token is built. The card is
// personalised before an optional image is attached, and the token is made last and has the user
// PIN presented.
StoreKit::StoreKit(const std::string& imagePath) : reader(UniqueName("StoreReader"))
{
    CSuperCollection::ms_pCollections = new CSuperCollection();
    IPKCSObject::ms_valueSet = new CAttributeValueSet();
    card.loadPersonalisedContent();
    if (!imagePath.empty())
        card.useImage(imagePath);
    token = std::make_unique<StoreToken>(slot, card, reader);
    token->VerifyUser();
}

// The token goes first, while the globals it was built with still exist.
StoreKit::~StoreKit()
{
    token.reset();
    delete IPKCSObject::ms_valueSet;
    IPKCSObject::ms_valueSet = nullptr;
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
}

// Uses the same slot, card and reader, so it opens the same shared area by name but gets its own
// talker and API.
std::unique_ptr<StoreToken> StoreKit::SecondToken()
{
    auto second = std::make_unique<StoreToken>(slot, card, reader);
    second->VerifyUser();
    return second;
}

// Returns a reference into the card's state, so changes made through it change the card directly.
// A missing file throws runtime_error.
CardSim::Bytes& StoreKit::FileContent(int scope, unsigned short fid)
{
    CardSim::CardFile* f = card.state().find(ObjectPath(scope, fid));
    if (f == nullptr)
        throw std::runtime_error("no such file");
    return f->content;
}

bool StoreKit::FileExists(int scope, unsigned short fid)
{
    return card.state().find(ObjectPath(scope, fid)) != nullptr;
}

// A new file gets the rules always and user PIN; an existing file only has its content replaced.
// Either way its size becomes the content length.
void StoreKit::PutFile(int scope, unsigned short fid, const Bytes& content)
{
    CardSim::CardFile* dir = card.state().find(CnsLayout::ScopeDir(scope));
    if (dir->child(fid) == nullptr)
        dir->addEF(fid, content, CardSim::AccessRule::always(), CardSim::AccessRule::pin(CnsLayout::kUserPin));
    else
        dir->child(fid)->content = content;
    dir->child(fid)->size = content.size();
}

unsigned StoreKit::Reads(int scope, unsigned short fid)
{
    return card.fileCounters(ObjectPath(scope, fid)).read;
}

// Counts update operations on the file, read from the card's counters for its path.
unsigned StoreKit::Writes(int scope, unsigned short fid)
{
    return card.fileCounters(ObjectPath(scope, fid)).update;
}

std::unique_ptr<CPKCSObject> NewObject(IFileSystem::ObjectType_t type, IToken* token, CK_ULONG keyType)
{
    ObjectFactory factory;
    return ObjectFactory::NewObjectOrThrow(factory, type, token, keyType);
}

// Throws ckeAttributeTypeInvalid when the object has no such attribute. An empty value is passed
// as a null pointer with length 0.
void SetAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr)
        throw ckeAttributeTypeInvalid();
    object.SetAttributeValue(attr, nullptr, value.empty() ? nullptr : value.data(), value.size(), false, false, false);
}

void SetULongAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The value is stored as its sizeof(CK_ULONG) bytes in host byte order.
    SetAttr(object, type, Bytes(reinterpret_cast<unsigned char*>(&value), reinterpret_cast<unsigned char*>(&value) + sizeof value));
}

Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    // Gives an empty result when the attribute is absent or has no value.
    const CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr || attr->pValue == nullptr)
        return {};
    const unsigned char* p = static_cast<const unsigned char*>(attr->pValue);
    return Bytes(p, p + attr->ulValueLen);
}

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Uses the same dump as CreateWEFObject but writes nothing to the card, and trims the buffer to
// the length the dump reports.
Bytes ImageOf(StoreToken& token, const IPKCSObject& object, unsigned short fid)
{
    Bytes image(storage::kImageMaxLength);
    unsigned short length = static_cast<unsigned short>(image.size());
    ShortFID file(fid);
    token.DumpWEFObjectAndCalculateHash(file, &object, image.data(), &length, nullptr, nullptr);
    image.resize(length);
    return image;
}

}  // namespace storetest
