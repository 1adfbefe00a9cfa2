// A token for tests that need no card: IToken over an in-memory card of versioned attribute lists (a new version:
// changed by another process), with failures on demand and counters of transactions and calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cryptoki/handles/HandleCollection.h"
#include "cryptoki/handles/SuperCollection.h"
#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "tests/support/TimeLimit.h"
#include "token/api/ISession.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/api/IToken.h"
#include "token/api/ObjectId.h"

namespace TestSupport {

class TestSharedMemory : public ISharedMemory {
public:
    // Init runs with no name and an unlimited wait before the segment's lock is first used. LockSM
    // and UnlockSM map straight onto the inherited Lock and Release. Each ticket setter copies
    // exactly 24 bytes whatever length was stored, so the caller's buffer must hold at least 24
    // bytes. The length setters are separate calls and never touch the bytes.
    TestSharedMemory() { Init(nullptr, kWaitForever); } void LockSM() override { Lock(); }
    void UnlockSM() override { Release(); }
    void SetUserPinTicketLen(std::uint8_t length) override { m_pinTicketLen = length; }
    void SetUserPinTicket(const unsigned char* ticket) override { std::memcpy(m_pinTicket, ticket, 24); }
    std::uint8_t GetUserPinTicketLen() const override { return m_pinTicketLen; }
    const unsigned char* GetUserPinTicket() const override { return m_pinTicket; }
    void SetBioTicketLen(std::uint8_t length) override { m_bioTicketLen = length; }
    void SetBioTicket(const unsigned char* ticket) override { std::memcpy(m_bioTicket, ticket, 24); }
    std::uint8_t GetBioTicketLen() const override { return m_bioTicketLen; }
    const unsigned char* GetBioTicket() const override { return m_bioTicket; }
    void SetStartTime() override { m_startTime = time(nullptr); }
    const time_t* GetStartTime() const override { return &m_startTime; }
    std::uint8_t GetInitTokenVersion() const override { return m_initTokenVersion; }
    void SetInitTokenVersion(std::uint8_t version) override { m_initTokenVersion = version; }
    std::uint32_t GetPCSCInfo() const override { return m_pcscInfo; }
    // Has no override, unlike the other members: it is a test-only setter for the value that
    // GetPCSCInfo returns.
    void SetPCSCInfo(std::uint32_t value) { m_pcscInfo = value; }

private:
    // Fixed 24-byte buffers, zeroed at construction. The matching length fields record how much of
    // each buffer counts, and they start at 0.
    unsigned char m_pinTicket[24] = {}, m_bioTicket[24] = {};
    std::uint8_t m_pinTicketLen = 0, m_bioTicketLen = 0, m_initTokenVersion = 0;
    time_t m_startTime = 0;
    std::uint32_t m_pcscInfo = 0;
};

// Slot of a fixed id with a present flag and a version number. Tests switch the flag off so that
// TestToken::CheckForTokenAccessibility throws ckeTokenNotPresent.
class TestSlot : public ISlot {
public:
    explicit TestSlot(CK_SLOT_ID id = 1) : m_id(id) {}
    CK_SLOT_ID Id() const override { return m_id; } bool TokenPresent() const override { return m_present; }
    const char* ReaderName() const override { return "Test Reader 00 00"; }
    // Returns the slot's own segment by reference, so every caller shares one ticket and lock
    // state per slot.
    ISharedMemory& SharedMemory() override { return m_segment; }
    unsigned long Version() const override { return m_version; }
    // TestToken::Invalidate writes the new card version here after clearing its handles.
    void SetVersion(unsigned long version) override { m_version = version; }
    std::uint8_t InitTokenVersion() const override { return m_initTokenVersion; }
    void SetInitTokenVersion(std::uint8_t version) override { m_initTokenVersion = version; }
    // Segment() gives tests the concrete type, so they can reach SetPCSCInfo, which the interface
    // does not declare.
    void SetTokenPresent(bool present) { m_present = present; } TestSharedMemory& Segment() { return m_segment; }

private:
    CK_SLOT_ID m_id;
    bool m_present = true;
    unsigned long m_version = 0;
    std::uint8_t m_initTokenVersion = 0;
    TestSharedMemory m_segment;
};

// The operations that can fail on demand (Begin/EndTransaction with no lock held; CardRead: GetObjectIds(ByFilename);
// ObjectLoad: InitializeObject; UpdateTest, ObjectRefresh: the two update calls; Login: every login form).
enum class Fail { BeginTransaction, EndTransaction, CardRead, ObjectLoad, UpdateTest, ObjectRefresh, CreateObject,
                  // kCount is not an operation: it sizes m_armed, and when passed to FailNext it
                  // disarms every entry.
                  GenerateKeyPair, GenerateSecretKey, SetAttributes, GenerateRandom, Login, kCount };

class TestToken : public IToken {
    using Guard = std::lock_guard<std::recursive_mutex>;

public:
    // One card file keyed by id in m_card. version starts at 1 and goes up only through
    // CheckAndUpdateObjectFromToken with update set, or through a test that puts a copy with a
    // higher version. attributes holds raw value bytes by attribute type. rsa is what IsIdOfRSAKey
    // answers.
    struct CardObject {
        IFileSystem::ObjectType_t type; unsigned short id; IObjectId::ObjectScope_t scope; std::string fileName;
        bool rsa = true; unsigned version = 1; std::map<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>> attributes;
    };

    // Registers its collections with the super collection (which must exist) for its lifetime.
    explicit TestToken(ISlot& slot) : m_slot(slot)
    {
        // Sets up the token's own lock, the one that Lock, Release and CExclusiveLocker on *this
        // use.
        Init(nullptr, kWaitForever);
        // "Test token" is 10 bytes, so the 32-byte label becomes those bytes followed by 22
        // spaces.
        SetTokenLabel(reinterpret_cast<unsigned char*>(const_cast<char*>("Test token")), 10);
        // Objects are registered before sessions, and the destructor removes them in the reverse
        // order.
        CSuperCollection::AddHandleCollection(m_objects), CSuperCollection::AddHandleCollection(m_sessions);
    }
    ~TestToken() override
    { CSuperCollection::RemoveHandleCollection(m_sessions), CSuperCollection::RemoveHandleCollection(m_objects); }

    // The next `times` calls of that operation throw code (kCount: none).
    void FailNext(Fail what, CK_RV code = CKR_DEVICE_ERROR, unsigned times = 1)
    {
        // With Fail::kCount every entry is reset to the given code with zero times, which disarms
        // all. Otherwise only the named entry is set. Example: FailNext(Fail::Login,
        // CKR_PIN_INCORRECT, 2) makes the next two login calls of any form throw that code, and
        // the third goes through.
        Guard guard(m_mutex);
        for (int i = 0; i < int(Fail::kCount); ++i)
            if (what == Fail::kCount || i == int(what)) m_armed[i] = Armed{code, what == Fail::kCount ? 0 : times};
    }
    // Overwrites any object already stored under the same id, so a test can put a copy with a
    // higher version to simulate a change made by another process.
    unsigned short PutCardObject(const CardObject& o) { Guard guard(m_mutex); m_card[o.id] = o; return o.id; }
    // Another process removed the object from the card.
    void Forget(unsigned short id) { Guard guard(m_mutex); m_card.erase(id); }
    // The pointer points into m_card and stays valid only until that id is erased or the map is
    // changed by another put of the same id.
    const CardObject* FindCardObject(unsigned short id) const
    { Guard guard(m_mutex); return m_card.count(id) ? &m_card.at(id) : nullptr; }
    size_t CardObjectCount() const { Guard guard(m_mutex); return m_card.size(); }
    // These setters take no lock and skip session-state updates. A login set here is not reflected
    // in sessions until the next LogIn or AddSession.
    void SetLoginUser(unsigned long user) { m_loginUser = user; } void SetValid(bool valid) { m_valid = valid; }

    // BeginCalls is counted before the token lock is taken, so it also includes callers still
    // waiting in Lock or failed by an armed BeginTransaction. m_beginsReturned counts only begins
    // that succeeded.
    unsigned BeginCalls() const { return m_beginCalls; } unsigned EndCalls() const { return m_endCalls; }
    // EndTransaction calls with no transaction open.
    unsigned UnpairedEnds() const { return m_unpairedEnds; }
    // Ends that matched a begin are subtracted from the begins that returned. Example: one begin
    // and then two ends give endCalls 2 and unpairedEnds 1, so 1 - (2 - 1) = 0.
    int OpenTransactions() const { return int(m_beginsReturned) - int(m_endCalls - m_unpairedEnds); }
    // Calls per operation name ("CreateObject", "GetObjectIds", ...).
    unsigned Calls(const std::string& name) const
    { Guard guard(m_mutex); return m_calls.count(name) ? m_calls.at(name) : 0; }
    // Login flags the transactions were begun with, in order.
    const std::vector<bool>& BeginLoginFlags() const { return m_beginLoginFlags; }

    // The collections are owned here and registered with CSuperCollection for the token's whole
    // lifetime.
    CHandleCollection& SessionCollection() override { return m_sessions; }
    CHandleCollection& ObjectCollection() override { return m_objects; } ISlot& Slot() override { return m_slot; }
    // No card API exists in the test, so callers get null.
    IBaseCardAPI* GetCardAPI() override { return nullptr; }
    void DestroyInvalidObjects() override
    {
        // Holds the object collection and the token lock together. Every element must be an
        // IPKCSObject: any other kind throws ckeGeneralError in the middle of the sweep. Objects
        // whose IsValid is false are deleted and their handles cleared.
        CExclusiveLocker objects(m_objects), token(*this);
        m_objects.DeleteAndClearCondNoLock([](CHandleObject* element) {
            IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
            if (object == nullptr) throw ckeGeneralError();
            return !object->IsValid();
        });
    }
    // The NoLock variants take no locks, so callers hold the collections and the token, as
    // Invalidate and CloseSession do. Every session and object is deleted. The user logged in
    // until now is returned, and the token is left logged out.
    unsigned long InvalidateAllHandles() override
    {
        m_sessions.DeleteAndClearNoLock(), m_objects.DeleteAndClearNoLock();
        return std::exchange(m_loginUser, kLoginNobody);
    }
    unsigned long LoginUser() const override { return m_loginUser; } bool Valid() const override { return m_valid; }
    // The token lock taken here stays held until the matching EndTransaction, so a transaction
    // spans two calls. The third flag is ignored.
    bool BeginTransaction(IPKCSObject*, bool presentCredentials, bool) override
    {
        // Counting happens under m_mutex before the possibly blocking Lock. The two locks are
        // separate, so a waiting caller does not stop counters or other guarded calls.
        Counted([&] { ++m_beginCalls; }), Lock();
        // An armed failure gives the lock back before rethrowing, so a failed begin leaves no
        // transaction open and is not recorded in m_beginsReturned or the login flags.
        try { MaybeFail(Fail::BeginTransaction); } catch (...) { Release(); throw; }
        Counted([&] { ++m_beginsReturned, m_beginLoginFlags.push_back(presentCredentials); });
        return true;
    }
    void EndTransaction(IPKCSObject*, bool) override
    {
        bool unpaired = false;
        // m_endCalls goes up first, so a negative OpenTransactions means this end had no begin to
        // pair with. Counting it in m_unpairedEnds brings the balance back to zero.
        Counted([&] { ++m_endCalls, unpaired = OpenTransactions() < 0, m_unpairedEnds += unpaired; });
        // An unpaired end never calls Release, so it cannot free a lock that another transaction
        // holds.
        if (unpaired) return;
        // Release comes before the armed failure, so an end that throws has still closed the
        // transaction and freed the lock.
        Release(), MaybeFail(Fail::EndTransaction);
    }
    void AddSession(ISession* session, CK_FLAGS flags) override
    {
        // Ownership is taken at once, so a session rejected by any of the checks below is deleted
        // when the throw leaves this call.
        std::unique_ptr<ISession> owned(session);
        CheckForTokenAccessibility();
        CExclusiveLocker sessions(m_sessions), token(*this);
        if ((flags & CKF_SERIAL_SESSION) == 0) throw ckeSessionParallelNotSupported();
        // With the SO logged in, only read-write sessions may open, which is why StateFor gives SO
        // sessions CKS_RW_SO_FUNCTIONS without looking at ReadOnly.
        if (m_loginUser == kLoginSO && (flags & CKF_RW_SESSION) == 0) throw ckeSessionReadWriteSOExists();
        // The info starts as a read-only public session. SetState then replaces that state with
        // the one that fits the current login, for example CKS_RW_USER_FUNCTIONS for a read-write
        // session while the user is logged in.
        session->SetToken(this), session->SetInfo(CK_SESSION_INFO{m_slot.Id(), CKS_RO_PUBLIC_SESSION, flags, 0});
        session->SetState(StateFor(*session));
        m_sessions.AddHandleElementNoLock(std::move(owned));
    }
    void CloseSession(ISession* session, CK_SESSION_HANDLE handle) override
    {
        ISession::ReleaseSession(session);
        CExclusiveLocker sessions(m_sessions), objects(m_objects), token(*this);
        // Closing the last session while someone is logged in clears everything through
        // InvalidateAllHandles, which also deletes this session, and logs out. If nobody is logged
        // in, the last session is simply removed below.
        if (m_sessions.Size() == 1 && m_loginUser != kLoginNobody) return (void)InvalidateAllHandles();
        try {
            m_sessions.RemoveAndDeleteElementNoLock(handle);
        } catch (const ckeObjectHandleInvalid&) {
            // A handle the collection does not know is reported as an already closed session.
            throw ckeSessionClosed();
        }
    }

    // --- IFileSystem: the token ---------------------------------------------
    void Initialize(unsigned char*, unsigned long, unsigned char* label, unsigned char*, unsigned int*) override
    { if (label != nullptr) SetTokenLabel(label, sizeof m_label); }
    // Clears all handles and logs out before recording the new version on the slot, all under the
    // session, object and token locks.
    void Invalidate(unsigned long version) override
    {
        CExclusiveLocker sessions(m_sessions), objects(m_objects), token(*this);
        InvalidateAllHandles();
        m_slot.SetVersion(version);
    }
    // The token counts as being recognised for as long as SetValid(false) is in effect.
    bool InTokenRecognition() const override { return !m_valid; }
    void CheckForTokenAccessibility() const override
    {
        // Absence is checked before validity, so a missing card reports not present even when the
        // token is also invalid.
        if (!m_slot.TokenPresent()) throw ckeTokenNotPresent();
        if (!m_valid) throw ckeTokenNotRecognized();
    }
    void GetInfo(CK_TOKEN_INFO* info) override
    {
        CheckForTokenAccessibility();
        *info = CK_TOKEN_INFO{};
        // The label is kept blank-padded to exactly the 32 bytes of the field, so it is copied
        // without a terminator.
        std::memcpy(info->label, m_label, sizeof info->label);
        info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    }
    void GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG* count) override { *count = 0; }
    void GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override { throw ckeMechanismInvalid(); }
    bool TokenInitialized(unsigned char*, unsigned long*) override { return true; }
    // Pads with spaces first, then copies at most 32 bytes. A longer label is cut off and a
    // shorter one keeps the padding.
    void SetTokenLabel(unsigned char* label, unsigned long length) override
    {
        std::memset(m_label, ' ', sizeof m_label);
        std::memcpy(m_label, label, std::min<unsigned long>(length, sizeof m_label));
    }
    // The output is fixed, not random: byte i is i*7+1 truncated to 8 bits. Example: bytes 1, 8,
    // 15, and so on; i=37 gives 260, which becomes 4.
    void GenerateRandom(unsigned long count, unsigned char* buffer) override
    {
        MaybeFail(Fail::GenerateRandom);
        for (unsigned long i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(i * 7 + 1);
    }

    // --- IFileSystem: login and PINs (user "1234", SO "87654321") ------------
    void PreLogin(CK_USER_TYPE, unsigned char*, unsigned long, qorVerifyData&, bool& show) override { show = false; }
    // An armed failure is thrown before the already-logged-in check and the PIN check. A second
    // user login throws ckeUserAlreadyLoggedIn, while an SO login is not refused on that ground
    // and replaces the current login.
    void LoginAsUser(CK_USER_TYPE, unsigned char* pin, unsigned long len, qorVerifyData&) override
    {
        MaybeFail(Fail::Login);
        if (m_loginUser == kLoginUser) throw ckeUserAlreadyLoggedIn();
        // SamePin requires the exact length as well as the bytes, so "12345" or a null pin fails.
        LogIn(kLoginUser, SamePin(pin, len, "1234"));
    }
    void LoginAsSO(CK_USER_TYPE, unsigned char* pin, unsigned long len) override
    { MaybeFail(Fail::Login), LogIn(kLoginSO, SamePin(pin, len, "87654321")); }
    void PreLogin2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                   bool& showDialog) override { PreLogin(type, pin, len, record, showDialog); }
    void LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) override
    { LoginAsUser(type, pin, len, record); }
    void LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len) override { LoginAsSO(type, pin, len); }
    // Sets the user directly with no ticket check and without going through LogIn.
    void LoginAsUserWithTicket(unsigned long, unsigned char*, unsigned long) override
    { MaybeFail(Fail::Login), m_loginUser = kLoginUser; }
    void Logout(ISession* session) override
    {
        // The call is counted before any check, so a Logout that throws ckeUserNotLoggedIn still
        // shows in Calls("Logout").
        Count("Logout"), ISession::ReleaseSession(session);
        CheckForTokenAccessibility();
        if (m_loginUser == kLoginNobody) throw ckeUserNotLoggedIn();
        LogIn(kLoginNobody, true);
    }
    // Only checks that the old PIN equals either known PIN. The new PIN is not stored, so later
    // logins still expect the same PINs.
    void SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char*, unsigned long) override
    { if (!SamePin(oldPin, oldLen, "1234") && !SamePin(oldPin, oldLen, "87654321")) throw ckePinIncorrect(); }
    void SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen,
                 unsigned char) override { SetPIN(oldPin, oldLen, newPin, newLen); }
    // The vendor operations only count their calls.
    void SetPINsComplexity(unsigned char*, unsigned long) override { Count("SetPINsComplexity"); }
    void GetPINsComplexity(unsigned char*, unsigned long*) override { Count("GetPINsComplexity"); }
    void SetUserMustChange() override { Count("SetUserMustChange"); }
    void SetUserMustChangeAfterUnlock(unsigned char*, unsigned long) override { Count("SetUserMustChangeAfterUnlock"); }
    void SetUserHowManyDays(unsigned char*, unsigned long) override { Count("SetUserHowManyDays"); }
    void SetUserHowManyMinutes(unsigned char*, unsigned long) override { Count("SetUserHowManyMinutes"); }
    void GetSOPINInfo(unsigned char*, unsigned long*) override { Count("GetSOPINInfo"); }
    void VerifySOPin(unsigned char*, unsigned long) override { Count("VerifySOPin"); }
    void GetVerificationType(unsigned char*, unsigned long*, bool) override { Count("GetVerificationType"); }
    void GetBioTicket(unsigned char*, unsigned long*) override { Count("GetBioTicket"); }
    void ActivateDS(unsigned char*, unsigned long) override { Count("ActivateDS"); }
    void DeactivateDS(unsigned char*, unsigned long) override { Count("DeactivateDS"); }

    // --- IFileSystem: objects on the in-memory card ---------------------------
    void CreateObject(CK_OBJECT_HANDLE, IObjectFactory&, ObjectType_t type, IPKCSObject* object,
                      unsigned char* pData, unsigned long) override
    {
        // Counted before the armed check, so a failed create still shows in Calls("CreateObject").
        Count("CreateObject"), MaybeFail(Fail::CreateObject);
        // The marker is set true only when data was passed with the create.
        object->SetMarker(pData != nullptr);
        Store(object, type);
    }
    void GenerateKeyPairObjects(CK_OBJECT_HANDLE, IObjectFactory&, IPKCSObject* publicKey, IPKCSObject* privateKey,
                                unsigned char*, unsigned long) override
    {
        MaybeFail(Fail::GenerateKeyPair);
        // Both keys get a 128-byte modulus of 0xA5 bytes and the exponent bytes 01 00 01, but only
        // on keys that have those attributes.
        const std::vector<unsigned char> modulus(128, 0xA5);
        const unsigned char exponent[] = {1, 0, 1};
        for (IPKCSObject* key : {publicKey, privateKey}) {
            if (CAttribute* m = key->GetAttribute(CKA_MODULUS)) m->SetValue(modulus.data(), modulus.size());
            if (CAttribute* e = key->GetAttribute(CKA_PUBLIC_EXPONENT)) e->SetValue(exponent, sizeof exponent);
        }
        // The private key is always written to the card. The public key is written only when it is
        // a token object.
        Store(privateKey, PrivateKeyObject);
        if (publicKey->IsToken()) Store(publicKey, PublicKeyObject);
    }
    void GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism) override
    {
        MaybeFail(Fail::GenerateSecretKey);
        const std::map<CK_MECHANISM_TYPE, CK_ULONG> desLengths = {
            {CKM_DES_KEY_GEN, 8}, {CKM_DES2_KEY_GEN, 16}, {CKM_DES3_KEY_GEN, 24}};
        // The three DES mechanisms map to 8, 16 and 24 bytes. Any other mechanism takes its length
        // from the object's AES value length.
        const CK_ULONG len = desLengths.count(mechanism) ? desLengths.at(mechanism) : object->GetAESKeyObjectValueLen();
        std::vector<unsigned char> value(len);
        // Goes through GenerateRandom, so arming Fail::GenerateRandom also makes secret key
        // generation throw, after the GenerateSecretKey check has passed.
        GenerateRandom(len, value.data());
        if (CAttribute* v = object->GetAttribute(CKA_VALUE)) v->SetValue(value.data(), len);
        // Session keys get a value but are never written to the card.
        if (object->IsToken()) Store(object, SecretKeyObject);
    }
    // An object with no card file is ignored without error.
    void DeleteObject(CK_OBJECT_HANDLE, IObjectFactory&, IPKCSObject* object) override
    { Guard guard(m_mutex); if (CardObject* card = CardObjectOf(object)) m_card.erase(card->id); }
    unsigned long GetObjectSizeOnToken(IPKCSObject* object) override { return object->GetSize(); }
    void InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long*, bool) override
    {
        Count("InitializeObject"), MaybeFail(Fail::ObjectLoad);
        Guard guard(m_mutex);
        // Find returns null for any id that is not a BaseObjectId, so the reference dynamic_cast
        // below cannot fail once this check has passed.
        const CardObject* card = Find(&id);
        if (card == nullptr) throw ckeObjectHandleInvalid();
        // The object receives its own copy of the id, so the caller's id object is not tied to it.
        object->SetTokenId(*new BaseObjectId(dynamic_cast<const BaseObjectId&>(id)));
        object->SetTokenType(type);
        Load(object, *card);
    }
    // Answers true when the card file is gone or its version differs from the cache counter the
    // object was loaded with. Load and Store set that counter, so it matches until the card
    // version changes.
    bool ShouldObjectBeUpdatedFromToken(IPKCSObject* object) override
    {
        MaybeFail(Fail::UpdateTest);
        Guard guard(m_mutex);
        // CardObjectOf also returns null for an object that has no token id.
        return CardObjectOf(object) == nullptr || VersionOf(object) != CardObjectOf(object)->version;
    }
    void CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update) override
    {
        MaybeFail(Fail::ObjectRefresh);
        Guard guard(m_mutex);
        CardObject* card = CardObjectOf(object);
        // A missing card file marks the object invalid before throwing, so a later
        // DestroyInvalidObjects deletes it.
        if (card == nullptr) object->SetValid(false), throw ckeObjectHandleInvalid();
        // With update set, the card version goes up by one, which forces a reload below. Example:
        // card and object both at 3, update true: the card moves to 4, the versions differ, and
        // Load sets the object to 4. With update false and equal versions, nothing changes.
        card->version += update;
        if (VersionOf(object) != card->version) Load(object, *card);
    }
    // Scopes: 1 private, 2 public (with protected), 3 protected, 6 DS, else all.
    void GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope) override
    {
        // The call is counted before the armed failure, and a failed read appends no ids.
        Count("GetObjectIds"), MaybeFail(Fail::CardRead);
        Guard guard(m_mutex);
        for (const auto& entry : m_card) {
            const CardObject& c = entry.second;
            const bool isPrivate = c.scope == IObjectId::ScopePrivate, veltra = c.scope == IObjectId::ScopeVeltra;
            // Scope 2 takes public and ScopeVeltra files, scope 3 only ScopeVeltra. Any number not
            // listed, 0 for example, takes every scope. The type must match in every case.
            const bool wanted = scope == 1 ? isPrivate : scope == 2 ? veltra || c.scope == IObjectId::ScopePublic
                                : scope == 3 ? veltra : scope == 6 ? c.scope == IObjectId::ScopeDS : true;
            // Like a card, private files are listed only to a logged-in user.
            if (c.type == type && wanted && (!isPrivate || m_loginUser == kLoginUser))
                ids.push_back(new BaseObjectId(c.id, c.scope, c.fileName));
        }
    }
    // Matches by exact bytes over ulValueLen, with no scope or login filter. Each id is newly
    // allocated and appended to ids. type is set to the type of the last match in ascending id
    // order, and left untouched when nothing matches.
    void GetObjectIdsByFilename(unsigned char*, unsigned long, const CK_ATTRIBUTE* fileName,
                                std::vector<IObjectId*>& ids, ObjectType_t& type) override
    {
        MaybeFail(Fail::CardRead);
        Guard guard(m_mutex);
        const std::string wanted(static_cast<const char*>(fileName->pValue), fileName->ulValueLen);
        for (const auto& entry : m_card)
            if (entry.second.fileName == wanted)
                ids.push_back(new BaseObjectId(entry.second.id, entry.second.scope, entry.second.fileName)),
                    type = entry.second.type;
    }
    // Walks the live object collection without taking its lock or the token lock.
    std::vector<CK_OBJECT_HANDLE> GetObjects(ObjectType_t type, IObjectId& id) override
    {
        std::vector<CK_OBJECT_HANDLE> handles;
        m_objects.ForEach([&](CHandleObject* element) {
            IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
            if (object != nullptr && object->TokenType() == type && object->TokenId() != nullptr &&
                object->TokenId()->Equal(id))
                handles.push_back(object->GetHandle());
        });
        return handles;
    }
    // An id with no card file counts as RSA.
    bool IsIdOfRSAKey(IObjectId& id) override { Guard guard(m_mutex); return !Find(&id) || Find(&id)->rsa; }
    // Writes the value into the card file without raising its version, so
    // ShouldObjectBeUpdatedFromToken does not report this change to other objects of the same
    // file.
    void UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long, bool, bool) override
    {
        Guard guard(m_mutex);
        if (CardObject* card = CardObjectOf(object)) card->attributes[attribute->type] = ValueOf(*attribute);
    }
    void SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE, const CK_ATTRIBUTE* pTemplate, unsigned long count,
                       IObjectFactory&) override
    {
        MaybeFail(Fail::SetAttributes);
        // Applied one by one: an unknown type throws ckeAttributeTypeInvalid after the earlier
        // entries of the template have already been set.
        for (unsigned long i = 0; i < count; ++i) {
            CAttribute* attr = object->GetAttribute(pTemplate[i].type);
            if (attr == nullptr) throw ckeAttributeTypeInvalid();
            object->SetAttributeValue(attr, this, pTemplate[i].pValue, pTemplate[i].ulValueLen, true, false, false);
        }
    }

    // The rest does nothing and answers no: what the tests reach needs no more.
    bool IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE*) override { return false; } void SetUserToPIN() override {}
    bool CheckIfFIDExists(unsigned char*, unsigned long) override { return false; } void ClearSignaturePin() override {}
    void GetChallengeForUnblockPIN(unsigned char*, unsigned long) override {} void SetReaderAsDisconnected() override {}
    void GetNumOfFingersEnrolled(unsigned char*, unsigned long*) override {} bool FIPSMode() override { return false; }
    void InitPIN2(unsigned char*, unsigned long, unsigned char) override {} void SetTokenWriteProtected() override {}
    void InitPIN3(unsigned char*, unsigned long, unsigned char) override {} void ClearPIN(CK_USER_TYPE) override {}
    void CheckIfDSIsSupported(unsigned char*, unsigned long*) override {} void RefreshCacheCounterFromCard() override {}
    void SetVerificationType(unsigned char*, unsigned long) override {} void StartUsingMemoryCacheCounter() override {}
    void GetDiversifyData(unsigned char*, unsigned long*) override {} void EndUsingMemoryCacheCounter() override {}
    void GetDSSynchOption(unsigned char*, unsigned long*) override {} void VerifySignaturePin() override {}
    void SetDiversifyData(unsigned char*, unsigned long) override {} void AbortTransaction() override {}
    void GetUserPINInfo(unsigned char*, unsigned long*) override {} void CheckValidity() override {}
    void GetInfoStruct(unsigned char*, unsigned long*) override {} void WipeCard() override {}
    bool IsWriteProtected() const override { return false; } void InitPIN(unsigned char*, unsigned long) override {}
    void ExtAuth(unsigned char*, unsigned long) override {} bool CheckIfPinHasExpired() override { return false; }
private:
    // times counts the remaining failures, and zero means disarmed.
    struct Armed { CK_RV code = CKR_OK; unsigned times = 0; };

    // Runs the given change under m_mutex. The mutex is recursive, so a thread already holding it
    // can run this again.
    template <class Change> void Counted(Change change) { Guard guard(m_mutex); change(); }
    void Count(const std::string& name) { Counted([&] { ++m_calls[name]; }); }
    // Throws the failure armed for `what`, if any.
    void MaybeFail(Fail what)
    {
        Guard guard(m_mutex);
        Armed& a = m_armed[static_cast<int>(what)];
        // The count goes down before the throw, so each armed failure is spent exactly once.
        if (a.times > 0) --a.times, throw ckExcept(a.code, "TestToken failure");
    }
    static bool SamePin(const unsigned char* pin, unsigned long len, const char* expected)
    { return pin != nullptr && len == std::strlen(expected) && std::memcmp(pin, expected, len) == 0; }
    // Logs user in (the PIN was right) and sets every session's state.
    void LogIn(unsigned long user, bool pinRight)
    {
        if (!pinRight) throw ckePinIncorrect();
        m_loginUser = user;
        // Every session is assumed to be an ISession. Each one's state is recomputed, so a login
        // or logout shows at once in all open sessions.
        m_sessions.ForEach([this](CHandleObject* element) {
            ISession* s = dynamic_cast<ISession*>(element);
            s->SetState(StateFor(*s));
        });
    }
    // Example: a read-only session gets CKS_RO_USER_FUNCTIONS while the user is logged in, and
    // CKS_RO_PUBLIC_SESSION once nobody is.
    CK_STATE StateFor(const ISession& s) const
    {
        if (m_loginUser == kLoginSO) return CKS_RW_SO_FUNCTIONS;
        if (m_loginUser == kLoginUser) return s.ReadOnly() ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
        return s.ReadOnly() ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION;
    }
    // A null value gives an empty vector whatever ulValueLen says.
    static std::vector<unsigned char> ValueOf(const CK_ATTRIBUTE& a)
    {
        const unsigned char* p = static_cast<const unsigned char*>(a.pValue);
        return p ? std::vector<unsigned char>(p, p + a.ulValueLen) : std::vector<unsigned char>();
    }
    // Objects without version data, or with version data of another kind, count as version 0.
    // Against card versions, which start at 1, that makes them look out of date.
    static unsigned VersionOf(const IPKCSObject* object)
    {
        const auto* v = dynamic_cast<const BaseObjectVersionData*>(object->GetVersionData());
        return v ? v->GetCacheCounter() : 0;
    }
    // The card object of an id (of an object's id), or null.
    CardObject* Find(const IObjectId* id)
    {
        const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
        // Card files are keyed by the numeric id alone, so scope and file name in the id play no
        // part in the lookup.
        return base && m_card.count(base->GetId()) ? &m_card.at(base->GetId()) : nullptr;
    }
    CardObject* CardObjectOf(const IPKCSObject* object) { return object ? Find(object->TokenId()) : nullptr; }
    // Copies the card object's attributes into object.
    void Load(IPKCSObject* object, const CardObject& card)
    {
        // Only attributes the object already has are set, and card attributes it lacks are
        // skipped. An empty stored value is passed as null with length 0.
        for (const auto& entry : card.attributes)
            if (CAttribute* attr = object->GetAttribute(entry.first))
                attr->SetValue(entry.second.empty() ? nullptr : entry.second.data(), entry.second.size());
        const CAttribute* priv = object->GetAttribute(CKA_PRIVATE);
        // The object is public only when CKA_PRIVATE is present, 1 byte long and false. A missing
        // or malformed attribute leaves it non-public.
        object->SetIsPublic(priv != nullptr && priv->ulValueLen == 1 && *static_cast<CK_BBOOL*>(priv->pValue) == 0);
        // Both counters are set to the card version, so ShouldObjectBeUpdatedFromToken reports no
        // change until the card version moves.
        object->SetVersionData(new BaseObjectVersionData(card.version, card.version, false));
    }
    // Writes object to the card under a new id of its type.
    void Store(IPKCSObject* object, IFileSystem::ObjectType_t type)
    {
        Guard guard(m_mutex);
        unsigned short id = 0;
        // Takes the first free id of the form type | n for n from 1 to 0x7F. Example: if type | 1
        // and type | 2 are taken, the object gets type | 3. When all 127 are taken,
        // ckeDeviceMemory is thrown.
        for (unsigned n = 1; n < 0x80 && id == 0; ++n)
            if (m_card.count(static_cast<unsigned short>(type | n)) == 0) id = static_cast<unsigned short>(type | n);
        if (id == 0) throw ckeDeviceMemory();
        // Private objects get ScopePrivate and all others ScopePublic. Stored objects are never
        // given the other scopes that GetObjectIds filters on.
        const auto scope = object->IsPrivate() ? IObjectId::ScopePrivate : IObjectId::ScopePublic;
        CardObject card{type, id, scope, {}, true, 1, {}};
        for (auto it = object->begin(); it != object->end(); ++it) card.attributes[it->first] = ValueOf(*it->second);
        // operator[] adds an empty entry when the object has no file name, and the same happens
        // for the key type below. That leaves a blank file name and stores empty attributes that
        // Load later copies as null values.
        const auto& name = card.attributes[CKA_QOR_FILE_NAME];
        card.fileName.assign(name.begin(), name.end());
        const auto& kt = card.attributes[CKA_KEY_TYPE];
        // A key is RSA unless its key type is exactly one CK_ULONG equal to CKK_EC. A missing key
        // type counts as RSA.
        card.rsa = kt.size() != sizeof(CK_ULONG) || *reinterpret_cast<const CK_ULONG*>(kt.data()) != CKK_EC;
        m_card[id] = card;
        // The object gets a fresh id and version data matching the new card file, so
        // ShouldObjectBeUpdatedFromToken is false for it right after storing.
        object->SetTokenId(*new BaseObjectId(id, card.scope, card.fileName));
        object->SetTokenType(type);
        object->SetVersionData(new BaseObjectVersionData(card.version, card.version, false));
    }

    ISlot& m_slot;
    CHandleCollection m_sessions, m_objects;
    mutable std::recursive_mutex m_mutex;  // guards the card and the counters
    std::map<unsigned short, CardObject> m_card;
    // Indexed by the Fail value, one entry per operation.
    Armed m_armed[static_cast<int>(Fail::kCount)];
    std::map<std::string, unsigned> m_calls;
    std::vector<bool> m_beginLoginFlags;
    unsigned m_beginCalls = 0, m_beginsReturned = 0, m_endCalls = 0, m_unpairedEnds = 0;
    // Starts with nobody logged in. LogIn, InvalidateAllHandles and the test setter change it.
    unsigned long m_loginUser = kLoginNobody;
    bool m_valid = true;
    // Blank-padded and not null-terminated, the size of the CK_TOKEN_INFO label field.
    unsigned char m_label[32];
};

// Takers CanTakeWithin left behind that have not taken their lock yet.
inline std::atomic<int>& TakersLeftBehind() { static std::atomic<int> count{0}; return count; }

// Whether another thread takes lock (exclusive or shared) in the limit; a late taker is left behind, to take it later.
inline bool CanTakeWithin(CLockable& lock, bool exclusive, std::chrono::milliseconds limit)
{
    // The count goes up before the taker starts and comes down only after it has taken and
    // released the lock. A taker still waiting when the limit passes therefore keeps the count
    // above zero. The count is one static shared by every call in the process.
    ++TakersLeftBehind();
    // The lock is captured by reference, so it must outlive any taker left behind.
    // LeftBehindTakersFinish waits for those takers.
    return FinishesWithin(limit, [&lock, exclusive] {
        // A shared or exclusive take, as asked. Either one is handed back at once through Release.
        exclusive ? lock.GetExclusive() : lock.GetShared();
        lock.Release();
        --TakersLeftBehind();
    });
}

// Waits for the takers left behind (false if one did not end in time): once the lock is given back, before it goes.
inline bool LeftBehindTakersFinish(std::chrono::milliseconds limit = std::chrono::seconds(10))
{ return Eventually([] { return TakersLeftBehind() == 0; }, limit); }

}  // namespace TestSupport
