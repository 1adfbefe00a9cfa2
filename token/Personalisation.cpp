// C_InitToken on the generic token: the administrator check, the wipe of the
// token's files, the rebuild (PINs, PKCS application, token information,
// token database) and the notice to other processes; and the diversify data.
#include "token/BaseToken.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "cardapi/ICardAPI.h"
#include "crypto/CryptoRSA.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/FSSharedMemory.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"

namespace {

// Room for an SO key typed into the dialog; Initialize caps the reported length at this size.
constexpr unsigned kSoKeyRoom = 64;
// A triple-DES key: three 8-byte parts, built by WidenKey.
constexpr unsigned kWideKey = 24;
// Database tag whose buffer holds, at offset 5, the flag that makes the SO key triple-DES.
constexpr unsigned short kTagTripleDes = 704;
// Database tag whose buffer holds, at offset 9, the number of PIN history records.
constexpr unsigned short kTagUserRules = 706;
// The model field takes at most this many bytes of the model name; the rest stays zero.
constexpr unsigned kModelRoom = 16;
// The model fits before '#' and the 16 serial characters with a blank last.
constexpr unsigned kLabelModelRoom = 14;
// Written blank-padded into the token information's manufacturer field.
constexpr const char* kManufacturer = "Veltra Smartcard Solutions";

// Wipes a buffer when the scope ends, whatever way it ends.
struct WipeOnExit {
    unsigned char* p;
    std::size_t n;
    ~WipeOnExit() { WipeBytes(p, n); }
};

// Fills the field with blanks, then copies the text over its start, cut to room; no terminator is
// written.
void PutBlankPadded(CK_UTF8CHAR* out, std::size_t room, const std::string& text)
{
    std::memset(out, ' ', room);
    std::memcpy(out, text.data(), std::min(room, text.size()));
}

}  // namespace

void CBaseToken::Initialize(unsigned char* soKey, unsigned long soKeyLen, unsigned char* label, unsigned char*,
                            unsigned int*)
{
    // Both key buffers are wiped on every way out, including the exception rethrown below.
    unsigned char dialogKey[kSoKeyRoom] = {};
    unsigned char key24[kWideKey] = {};
    WipeOnExit wipeDialog{dialogKey, sizeof dialogKey};
    WipeOnExit wipeWide{key24, sizeof key24};
    unsigned int dialogLen = sizeof dialogKey;
    // The dialog runs even when a key is given; its key is used only when soKey is null, with the
    // length capped at the buffer, e.g. a reported 80 becomes 64.
    InitializeDialog(soKey, soKeyLen, label, dialogKey, &dialogLen);
    unsigned char* key = soKey;
    unsigned long keyLen = soKeyLen;
    if (key == nullptr) {
        key = dialogKey;
        keyLen = std::min<unsigned long>(dialogLen, sizeof dialogKey);
    }

    // PreInitialize must come before AdvanceInitTokenVersion and the wipe: every check that can
    // refuse the key runs there.
    BeginTransaction(nullptr, true, true);
    try {
        bool fromFactory = true, tripleDes = false;
        unsigned long counter = 0;
        PreInitialize(key, keyLen, key24, fromFactory, tripleDes, counter);
        AdvanceInitTokenVersion();
        // The token database is held in memory across the wipe and written back by BuildAll.
        m_database.BackupToMemory();
        WipeCardContents();
        BuildAll(key, keyLen, label, fromFactory, tripleDes, counter);
        PostInitialize();
    } catch (...) {
        // The SO PIN presented for the build must not stay verified when the
        // build stops part-way, as it does not after a finished one.
        try {
            m_cardAPI->InvalidatePIN(0);
        } catch (...) {
        }
        try {
            InvalidateTransportationKey();
        } catch (...) {
        }
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}

void CBaseToken::AdvanceInitTokenVersion()
{
    ISharedMemory& segment = m_slot.SharedMemory();
    CLocker hold(segment);
    // The version is a single byte, so 255 advances to 0; segment and slot are given the same
    // value under the segment's lock.
    const std::uint8_t next = static_cast<std::uint8_t>(segment.GetInitTokenVersion() + 1);
    segment.SetInitTokenVersion(next);
    m_slot.SetInitTokenVersion(next);
    // Ticket lengths held in the shared segment are emptied along with the version change.
    segment.SetBioTicketLen(0);
    segment.SetUserPinTicketLen(0);
}

void CBaseToken::PreInitialize(unsigned char*& key, unsigned long& keyLen, unsigned char* key24, bool& fromFactory,
                               bool& tripleDesKey, unsigned long& cacheCounter)
{
    bool sessionsOpen = false;
    // Any open session stops the initialisation before anything is read or changed.
    m_sessions.ForEach([&](CHandleObject*) { sessionsOpen = true; });
    if (sessionsOpen)
        throw ckeSessionExists();

    // Steps that merely prepare may fail without harm; the administrator
    // and the transport key may not, or a wrong SO PIN would wipe the card.
    bool challengeResponse = false;
    try {
        ResetAdminFiles();
        m_objects.DeleteAndClear();
        fromFactory = IsFromFactory();
        m_tokenState = kStateUnknown;
        try {
            challengeResponse = m_cardAPI->IsSOPINChalResp();
        } catch (...) {
            challengeResponse = false;
        }
        tripleDesKey = false;
        try {
            std::uint32_t length = 0;
            const std::uint8_t* value = m_database.GetCharBuffer(kTagTripleDes, length, true);
            // Triple-DES only when the buffer reaches offset 5 and that byte is nonzero; a missing
            // tag or a failed read leaves it false.
            tripleDesKey = value != nullptr && length > 5 && value[5] != 0;
        } catch (...) {
        }
        // WidenKey may repoint key at key24, Initialize's own buffer, which is wiped when
        // Initialize ends.
        if (tripleDesKey)
            WidenKey(key, keyLen, key24);
    } catch (...) {
    }

    // With a challenge-response SO PIN nothing is verified here; the transport key below is then
    // the only check.
    if (!challengeResponse) {
        IFID* adminPin = GetFileIdObject(eFidSOPin, false);
        if (adminPin == nullptr)
            throw ckeFunctionFailed();
        // A factory card's default admin PIN is verified only when its PIN file exists; otherwise
        // the given key is sent, under secure messaging when PINs need it, ending with the block.
        if (fromFactory) {
            if (m_cardAPI->PinExists(*adminPin))
                VerifyDeafaultAdminPin();
        } else {
            std::unique_ptr<IBaseCardAPI::CSecureMessaging> sm;
            if (PinsAreProtectedBySM())
                sm.reset(new IBaseCardAPI::CSecureMessaging(*m_cardAPI));
            m_cardAPI->VerifyPIN(*adminPin, key, keyLen);
        }
    }
    VerifyTransportationKey();

    // The counter file goes with the wipe: the PIN generation it holds is
    // carried over to the new one as the cache counter is.
    m_freshnessBeforeWipe = 0;
    try {
        ReadPinFreshness(m_freshnessBeforeWipe);
    } catch (...) {
    }
    try {
        // If the backup throws, cacheCounter stays at the 0 Initialize gave it; no failure in this
        // block stops the initialisation.
        cacheCounter = BackupCacheCounter();
        // A new generation: every process that knew the card before finds
        // a counter it never saw.
        AdvanceCounterGeneration(cacheCounter);
        try {
            WritePINsComplexity2();
        } catch (...) {
        }
    } catch (...) {
    }
}

void CBaseToken::WidenKey(unsigned char*& key, unsigned long& keyLen, unsigned char* key24)
{
    // An 8-byte key K becomes K K K; a 16-byte key K1 K2 becomes K1 K2 K1; any other length leaves
    // key and keyLen as they were.
    if (keyLen == 8) {
        for (int i = 0; i < 3; ++i)
            std::memcpy(key24 + 8 * i, key, 8);
    } else if (keyLen == 16) {
        std::memcpy(key24, key, 16);
        std::memcpy(key24 + 16, key, 8);
    } else {
        return;
    }
    key = key24;
    keyLen = kWideKey;
}

void CBaseToken::WipeCardContents()
{
    // The shared area is reset under its lock, so no state of the old card remains in it.
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr) {
        CLocker hold(*m_sharedMemory);
        m_sharedMemory->Area()->Reset();
    }
    // Role files go in this fixed order; the SO PIN file is deleted last, and only when the
    // biometric fingerprint is not to be kept.
    static const EFileIdObjects order[] = {eFidRole2, eFidRole26, eFidRole27, eFidRole28, eFidVerificationType,
                                           eFidUserPin, eFidBiometric, eFidRole30, eFidRole29, eFidRole25};
    for (EFileIdObjects role : order)
        SafeDelete(GetFileIdObject(role, false), false);
    if (!ShouldRetainBioFingerprint())
        SafeDelete(GetFileIdObject(eFidSOPin, false), false);
    m_dsSupportedKnown = false;
}

void CBaseToken::BuildAll(unsigned char* key, unsigned long keyLen, unsigned char* label, bool fromFactory,
                          bool tripleDesKey, unsigned long cacheCounter)
{
    // The user key type is read first because FillFreshTokenInfo tests it; the SM key is generated
    // before the PINs are created.
    m_cardVerificationType = m_database.GetUserKeyType();
    m_cardAPI->GenerateSMKey();
    CreatePINs(key, keyLen, fromFactory, tripleDesKey);
    CreateLE();
    // Token info is zeroed before GetSerialNumber fills the serial, which FillFreshTokenInfo
    // copies into a blank label.
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    // A text serial number shorter than the field stays blank-padded.
    std::memset(m_tokenInfo.serialNumber, ' ', sizeof m_tokenInfo.serialNumber);
    GetSerialNumber(true);
    CreateQORPKCS(cacheCounter);
    // This token and the user's shared area know the new card: only the
    // tokens that knew the old one take it for a replaced card.
    KeepCounter(cacheCounter);

    unsigned char freshness = m_freshnessBeforeWipe;
    // The freshness read before the wipe is advanced through a copy, so m_freshnessBeforeWipe
    // keeps the old value.
    AdvancePinFreshness(freshness);

    CreateRoleFile(eFidTokenInfo, kTokenInfoFileSize, IEFAccessCondition::Type5);
    FillFreshTokenInfo(label);
    CK_TOKEN_INFO copy = m_tokenInfo;
    WriteTokenInfo(copy);
    const unsigned char cardType = m_database.GetCardType(true);
    // The card type goes into the file's last byte, at offset kTokenInfoFileSize - 1.
    m_cardAPI->WriteBinary(RoleFile(eFidTokenInfo, false), kTokenInfoFileSize - 1, 1, &cardType);

    CreateRoleFile(eFidVerificationType, 1, IEFAccessCondition::Type1);
    const unsigned char verification = 4;
    m_cardAPI->WriteBinary(RoleFile(eFidVerificationType, false), 0, 1, &verification);

    {
        // The user's must-change state and PIN start date are written by the
        // user's own PIN change: their file takes the user's updates too.
        std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::Type5));
        std::unique_ptr<IEFAccessCondition> userAc(CreateEFAccessCondition(IEFAccessCondition::Type1));
        m_database.RestoreFromMemory(RoleFile(eFidDatabaseEEEE, true), RoleFile(eFidDatabaseEEEF, true),
                                     RoleFile(eFidDatabaseEEED, true), *ac, *userAc);
    }
    std::uint32_t rulesLength = 0;
    const std::uint8_t* rules = m_database.GetCharBuffer(kTagUserRules, rulesLength, false);
    // Record count from offset 9 of the rules buffer: a count of 5 makes a 100-byte cyclic file of
    // five 20-byte records; 0, a missing tag or a buffer of 9 bytes or fewer makes none.
    const unsigned records = rules != nullptr && rulesLength > 9 ? rules[9] : 0;
    if (records != 0) {
        std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::Type7));
        m_cardAPI->CreateCyclicRecord(RoleFile(eFidPinHistory, true), static_cast<unsigned short>(records * 20), 20,
                                      *ac);
    }
    // The 1024-bit RSA key is generated only when the token has none, and is kept across later
    // initialisations.
    if (m_rsa == nullptr) {
        std::unique_ptr<CryptoServices::CCryptoRSA> rsa(new CryptoServices::CCryptoRSA());
        rsa->GenKey(1024);
        m_rsa = rsa.release();
    }
    m_dsSupportedKnown = false;
    m_diversifyHeld = false;
    m_tokenState = kStateValid;
    // The SO PIN verified for the build is dropped, then the second transport key is verified and
    // the transport key invalidated.
    m_cardAPI->InvalidatePIN(0);
    VerifyTransportation2Key();
    InvalidateTransportationKey();
    OSServices::sleep(1000);
}

void CBaseToken::FillFreshTokenInfo(const unsigned char* label)
{
    CK_TOKEN_INFO& info = m_tokenInfo;
    // PINs are set to 4 to 16 characters.
    info.ulMaxPinLen = 16;
    info.ulMinPinLen = 4;
    const std::string model = GetModelName();
    std::memset(info.model, 0, sizeof info.model);
    std::memcpy(info.model, model.data(), std::min<std::size_t>(model.size(), kModelRoom));
    PutBlankPadded(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    // A null label or 32 spaces counts as blank; any other label is copied whole, its 32 bytes
    // read without a terminator.
    const bool blank = label == nullptr || std::all_of(label, label + 32, [](unsigned char c) { return c == ' '; });
    if (!blank) {
        std::memcpy(info.label, label, sizeof info.label);
    } else {
        // With a 17-character model: 14 characters, '#' at index 14, the serial at 15 to 30, a
        // blank at 31; a 5-character model puts '#' at 5 and blanks after the serial.
        const std::string cut = model.substr(0, kLabelModelRoom);
        std::memset(info.label, ' ', sizeof info.label);
        std::memcpy(info.label, cut.data(), cut.size());
        info.label[cut.size()] = '#';
        std::memcpy(info.label + cut.size() + 1, info.serialNumber, sizeof info.serialNumber);
        info.label[sizeof info.label - 1] = ' ';
    }
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {1, GetMinorHWVersion()};
    info.firmwareVersion = {1, 0};
    // 0 is CK_EFFECTIVELY_INFINITE in PKCS #11, so no session limit is reported.
    info.ulMaxSessionCount = 0;
    info.ulMaxRwSessionCount = 0;
    // flags was zeroed in BuildAll, so only the flags set here end up in it.
    info.flags |= CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_TO_BE_CHANGED;
    // The protected authentication path is set unless verification type 1 is in use without auto
    // PIN.
    if (!(m_cardVerificationType == 1 && !OSServices::UseP11AutoPIN(true)))
        info.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    info.flags |= CKF_TOKEN_INITIALIZED;
}

// Throws instead of returning null, so a role with no file id stops the build with a general
// error.
IFID& CBaseToken::RoleFile(EFileIdObjects role, bool second)
{
    IFID* fid = GetFileIdObject(role, second);
    if (fid == nullptr)
        throw ckeGeneralError();
    return *fid;
}

// Creation goes through the role's second file id, RoleFile(role, true), while the writes above
// use the first.
void CBaseToken::CreateRoleFile(EFileIdObjects role, unsigned short size, IEFAccessCondition::ETypes type)
{
    std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(type));
    m_cardAPI->CreateBinary(RoleFile(role, true), size, *ac);
}

void CBaseToken::PostInitialize()
{
    try {
        // The cache counter backup is deleted only after a finished build; a missing file or
        // failed delete is ignored.
        IFID* backup = GetFileIdObject(eFidCacheCounterBackup, false);
        if (backup != nullptr)
            m_cardAPI->DeleteFile(*backup);
    } catch (...) {
    }
}

void CBaseToken::CreateDiversifyDataFile(unsigned char* data, unsigned long length)
{
    CreateRoleFile(eFidDiversifyData, kDiversifySize, IEFAccessCondition::Type8);
    m_cardAPI->WriteBinary(RoleFile(eFidDiversifyData, false), 0, static_cast<unsigned short>(length), data);
}

void CBaseToken::SetDiversifyData(unsigned char* data, unsigned long length)
{
    // Checks run in order: presence, length, then null data; a null pointer with a wrong length
    // reports the length error.
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (length != kDiversifySize)
        throw ckeDataLenRange();
    if (data == nullptr)
        throw ckeArgumentsBad();
    BeginTransaction(nullptr, true, true);
    try {
        try {
            // A card error on update is taken to mean the file is absent: it is then created and
            // written with the same data.
            m_cardAPI->UpdateBinary(RoleFile(eFidDiversifyData, false), 0, kDiversifySize, data, true);
            std::memcpy(m_diversifyData, data, kDiversifySize);
            m_diversifyHeld = true;
        } catch (const ckExcept&) {
            CreateDiversifyDataFile(data, kDiversifySize);
        }
    } catch (...) {
        // The transaction ends on both paths, and a failure here is rethrown to the caller.
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
}

void CBaseToken::GetDiversifyData(unsigned char* out, unsigned long* length)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // *length must be exactly kDiversifySize on entry; on success it becomes the number of bytes
    // read.
    if (out == nullptr || length == nullptr || *length != kDiversifySize)
        throw ckeArgumentsBad();
    BeginTransaction(nullptr, true, true);
    // The 0xFFFF-byte scratch lets the card return the whole file; a file longer than *length is
    // refused, and the scratch is wiped on both paths.
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[0xFFFF]);
    try {
        unsigned short count = 0xFFFF;
        m_cardAPI->ReadBinary(RoleFile(eFidDiversifyData, false), 0, &count, scratch.get());
        if (count > *length)
            throw ckeArgumentsBad();
        *length = count;
        std::memcpy(out, scratch.get(), count);
        std::memcpy(m_diversifyData, scratch.get(), count);
        m_diversifyHeld = true;
    } catch (...) {
        WipeBytes(scratch.get(), 0xFFFF);
        EndTransaction(nullptr, true);
        throw;
    }
    WipeBytes(scratch.get(), 0xFFFF);
    EndTransaction(nullptr, true);
}
