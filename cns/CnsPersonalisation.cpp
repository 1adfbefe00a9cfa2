// The CNS token's part of C_InitToken: the security officer's PIN, the
// token application with the user's PIN and its unblocking PIN, the object
// directories and the token's own files, all where the layout table says.
#include "cns/CnsToken.h"

#include <array>
#include <cstring>
#include <memory>
#include <tuple>

#include "cardapi/AccessCondition.h"
#include "cardapi/FID.h"
#include "cns/CnsFiles.h"
#include "cns/layout/CnsLayout.h"
#include "cns/layout/CnsPolicy.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"

namespace {

constexpr unsigned kSecretSize = 8;
constexpr unsigned char kClearOneObject = 0x01;

CEFAccessCondition Access(uint8_t update, uint8_t append, uint8_t remove, const CnsLayout::ObjectSmBlock& sm = {})
{
    std::array<uint8_t, IEFAccessCondition::kSmSize> smBlock{};
    std::copy(sm.begin(), sm.end(), smBlock.begin());
    // read, update, append, deactivate, activate, delete, admin, create, use
    return CEFAccessCondition({CnsLayout::kAlways, update, append, remove, remove, remove, remove,
                               CnsLayout::kAlways, CnsLayout::kAlways},
                              smBlock.data());
}

CEFAccessCondition DFAccess(uint8_t create)
{
    // Only what goes in and whether the DF may go answer to a PIN.
    const uint8_t a = CnsLayout::kAlways, so = CnsLayout::kSoPin;
    return CEFAccessCondition({a, a, a, a, a, so, so, create, a});
}

}  // namespace

bool CCnsToken::ShouldRetainBioFingerprint()
{
    // The administrator PIN lives in the MF beside no biometric data.
    return false;
}

void CCnsToken::VerifyDeafaultAdminPin()
{
    const char* value = CnsLayout::kDefaultAdminPinValue;
    m_api->VerifyPIN(*GetFileIdObject(eFidSOPin, false), reinterpret_cast<const unsigned char*>(value),
                     std::strlen(value));
}

void CCnsToken::BuildAll(unsigned char* key, unsigned long keyLen, unsigned char* label, bool fromFactory,
                         bool tripleDesKey, unsigned long cacheCounter)
{
    // The token application must stand before the generic build makes the
    // secure-messaging keys in it.
    MakeTokenApplication(key, keyLen);
    // The build verifies the user PIN it made for the token's own files; the
    // card must not keep that status once the build ends, built or not. (A
    // refused clear does not undo a finished build, as at a transaction's end.)
    const BSOInCNSPathDFFID userPin(std::vector<uint16_t>{CnsLayout::kTokenDF}, CnsLayout::kUserPin);
    auto clearUserPin = [&] {
        try {
            m_api->InvalidatePINByFID2(kClearOneObject, userPin);
        } catch (...) {
        }
    };
    try {
        CBaseToken::BuildAll(key, keyLen, label, fromFactory, tripleDesKey, cacheCounter);
    } catch (...) {
        clearUserPin();
        throw;
    }
    clearUserPin();
}

void CCnsToken::MakeTokenApplication(unsigned char* key, unsigned long keyLen)
{
    using namespace CnsLayout;
    IFID* so = GetFileIdObject(eFidSOPin, true);
    IFID* app = GetFileIdObject(eFidTokenDF, true);
    if (so == nullptr || app == nullptr)
        throw ckeGeneralError();
    if (!m_api->PinExists(*so))
        m_api->CreatePIN(*so, key, keyLen, 3, 0xFF, Access(kSoPin, kNever, kSoPin));
    // The new PIN opens the token application for what goes in it.
    m_api->VerifyPIN(*so, key, keyLen);
    if (!m_api->Selects(*app))
        m_api->CreateDF(*app, kTokenDFName, DFAccess(kSoPin));
}

void CCnsToken::CreatePINs(unsigned char* key, unsigned long keyLen, bool, bool)
{
    using namespace CnsLayout;
    // Nobody knows the user's PIN until C_InitPIN sets it, nor its
    // unblocking PIN until the security officer gives one.
    unsigned char secret[kSecretSize];
    try {
        // One session carries every PIN value made here.
        IBaseCardAPI::CSecureMessaging session(*m_api);
        for (uint8_t ref : {kUserPin, kUserPuk}) {
            m_api->GetRandom(sizeof secret, secret);
            for (unsigned char& c : secret)
                c = static_cast<unsigned char>('0' + c % 10);
            const BSOInCNSPathDFFID pin(std::vector<uint16_t>{kTokenDF}, ref);
            if (ref == kUserPin) {
                m_api->CreatePIN(pin, secret, sizeof secret, 3, kUserPuk, Access(kUserPin, kSoPin, kSoPin));
                // The token's own files answer to the user PIN: it stays
                // verified until the build clears the card's PIN status.
                m_api->VerifyPIN(pin, secret, sizeof secret);
            } else
                m_api->CreatePIN(pin, secret, sizeof secret, 5, 0xFF, Access(kUserPuk, kNever, kSoPin));
        }
        MakeDsApplication(key, keyLen);
        // What the user and the SO both write names this one reference.
        const BSOInCNSPathDFFID either(std::vector<uint16_t>{kTokenDF}, kUserOrSo);
        m_api->CreateEitherOfObject(either, {kUserPin, kSoPin}, Access(kNever, kNever, kSoPin));
    } catch (...) {
        WipeBytes(secret, sizeof secret);
        throw;
    }
    WipeBytes(secret, sizeof secret);
}

void CCnsToken::MakeDsApplication(const unsigned char* key, unsigned long keyLen)
{
    using namespace CnsLayout;
    // The policy the build writes: the card's, kept over the wipe, or the
    // default one on a card that had none.
    DataBase().SeedMemory(DefaultPinPolicy(false, false, false));
    PINsComplexityStruct policy = DataBase().MemoryPolicy();
    IFID* df = GetFileIdObject(eFidRole26, true);
    if (df == nullptr || key == nullptr || keyLen == 0)
        throw ckeGeneralError();
    const uint8_t a = kAlways, so = kSoPin;
    auto dfAccess = [&](uint8_t create) {
        // read, update, append, deactivate, activate, delete, admin, create, use
        return CEFAccessCondition({a, a, a, kDsDeactivatePin, kDsActivatePin, so, so, create, a});
    };
    try {
        // The SO fills it; signature keys go in it later after the
        // signature PIN.
        m_api->CreateDF(*df, kDsDFName, dfAccess(so));
    } catch (const ckeDeviceMemory&) {
        // No room on this card: the policy says there is none.
        policy.dsBlock[0] = 0;
        DataBase().SetMemoryPolicy(policy);
        return;
    }
    auto pin = [](uint8_t ref) { return BSOInCNSPathDFFID(ScopeDir(6), ref); };
    // The card takes these PINs, and changes them, only wrapped.
    const ObjectSmBlock sm = DsPinSm();
    m_api->CreatePIN(pin(kDsPin), key, keyLen, 3, kDsPuk, Access(kDsPin, kDsPuk, so, sm));
    m_api->CreatePIN(pin(kDsPuk), key, keyLen, 5, 0xFF, Access(kDsPuk, kNever, so, sm));
    const PINsComplexityStruct defaults = DefaultPinPolicy();
    for (const auto& [ref, value, fallback] :
         {std::make_tuple(kDsActivatePin, policy.dsActivationPin, defaults.dsActivationPin),
          std::make_tuple(kDsDeactivatePin, policy.dsDeactivationPin, defaults.dsDeactivationPin)}) {
        // A value the policy leaves unset (length 0 or above 16) is the
        // default one.
        const unsigned char* v = value[16] != 0 && value[16] <= 16 ? value : fallback;
        m_api->CreatePIN(pin(ref), v, v[16], 3, 0xFF, Access(kNever, kNever, so, sm));
    }
    // Keys go in after the signature PIN, their companion files after the
    // user PIN (the key is made and its PIN cleared before the file is).
    m_api->CreateEitherOfObject(pin(kDsPinOrUser), {kDsPin, kUserPin}, Access(kNever, kNever, so));
    m_api->SetDFAccess(kDsDFName, dfAccess(kDsPinOrUser));
    policy.dsBlock[0] = 1;
    DataBase().SetMemoryPolicy(policy);
}

void CCnsToken::CreateLE()
{
    for (EFileIdObjects role : {eFidPrivateDF, eFidPublicDF, eFidProtectedDF}) {
        IFID* df = GetFileIdObject(role, true);
        if (df == nullptr)
            throw ckeGeneralError();
        m_api->CreateDF(*df, std::string(), DFAccess(CnsLayout::kUserPin));
    }
}

void CCnsToken::CreateQORPKCS(unsigned long cacheCounter)
{
    // A card without a token database starts from the default policy (the
    // signature application, made with the PINs, has set its part).
    DataBase().SeedMemory(CnsLayout::DefaultPinPolicy(false, false, false));
    for (EFileIdObjects role : {eFidDsExistenceMap, eFidCacheCounter}) {
        const CnsLayout::Role* row = CnsLayout::FindRole(role);
        IFID* file = GetFileIdObject(role, true);
        if (row == nullptr || file == nullptr)
            throw ckeGeneralError();
        std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::ETypes(row->acType)));
        m_api->CreateBinary(*file, row->size, *ac);
    }
    // The signature application's key references, free for its keys.
    const std::vector<uint8_t> map = CnsLayout::InitialDsExistenceMap();
    m_api->UpdateBinary(*GetFileIdObject(eFidDsExistenceMap, false), 0, static_cast<unsigned short>(map.size()),
                        map.data(), false);
    unsigned char counter[4];
    storage::PutLE32(counter, static_cast<std::uint32_t>(cacheCounter));
    IFID& file = *GetFileIdObject(eFidCacheCounter, false);
    m_api->UpdateBinary(file, 4, sizeof counter, counter, false);
}

void CCnsToken::WipeCard()
{
    BeginTransaction(nullptr, true, true);
    try {
        WipeCardContents();
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}
