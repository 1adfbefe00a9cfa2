// The in-memory test token: card objects as attribute lists, transactions
// counted, failures thrown where a test armed them.
#include "tests/support/TestToken.h"

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "cryptoki/handles/SuperCollection.h"
#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "token/api/ISession.h"

namespace TestSupport {

// The PINs the logins and SetPIN accept, compared by exact length.
const char* const TestToken::kUserPin = "1234";
const char* const TestToken::kSOPin = "87654321";

namespace {

// A null PIN never matches, and the length must equal the expected string's, so "12345" fails
// against "1234".
bool SamePin(const unsigned char* pin, unsigned long len, const char* expected)
{
    return pin != nullptr && len == std::strlen(expected) && std::memcmp(pin, expected, len) == 0;
}

// A null pValue gives an empty value whatever ulValueLen says; Load turns an empty value back into
// a null pointer with length 0.
std::vector<unsigned char> ValueOf(const CK_ATTRIBUTE& a)
{
    const unsigned char* p = static_cast<const unsigned char*>(a.pValue);
    return p ? std::vector<unsigned char>(p, p + a.ulValueLen) : std::vector<unsigned char>();
}

// The five mechanisms both GetMechanismList and GetMechanismInfo go through.
const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN,
                                         CKM_DES3_KEY_GEN, CKM_AES_KEY_GEN};

}  // namespace

TestSharedMemory::TestSharedMemory()
{
    Init(nullptr, kWaitForever);
}

void TestSharedMemory::SetUserPinTicket(const unsigned char* ticket)
{
    // Copies a full sizeof m_pinTicket bytes, so the caller's ticket must be at least that long;
    // the same holds for SetBioTicket.
    std::memcpy(m_pinTicket, ticket, sizeof m_pinTicket);
}

void TestSharedMemory::SetBioTicket(const unsigned char* ticket)
{
    std::memcpy(m_bioTicket, ticket, sizeof m_bioTicket);
}

TestToken::TestToken(ISlot& slot) : m_slot(slot)
{
    Init(nullptr, kWaitForever);
    // The label is blank-padded to its full width with "Test token" at the front; both collections
    // are registered here and removed in reverse order by the destructor.
    std::memset(m_label, ' ', sizeof m_label);
    std::memcpy(m_label, "Test token", 10);
    CSuperCollection::AddHandleCollection(m_objects);
    CSuperCollection::AddHandleCollection(m_sessions);
}

TestToken::~TestToken()
{
    CSuperCollection::RemoveHandleCollection(m_sessions);
    CSuperCollection::RemoveHandleCollection(m_objects);
}

void TestToken::FailNext(Fail what, CK_RV code, unsigned times)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Replaces any earlier arming of this point: the next `times` MaybeFail calls for it throw
    // code, and ~0u makes it throw on every call.
    m_armed[static_cast<int>(what)] = Armed{code, times};
}

void TestToken::ClearFailures()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    for (Armed& a : m_armed)
        a = Armed();
}

void TestToken::MaybeFail(Fail what)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    Armed& a = m_armed[static_cast<int>(what)];
    // With times 2, the first two calls throw and the third returns; the recursive mutex lets this
    // run while a caller already holds m_mutex.
    if (a.times == 0)
        return;
    if (a.times != ~0u)
        --a.times;
    throw ckExcept(a.code, "TestToken failure");
}

void TestToken::Count(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ++m_calls[name];
}

unsigned TestToken::Calls(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_calls.find(name);
    // A name never counted gives 0.
    return it == m_calls.end() ? 0 : it->second;
}

unsigned short TestToken::PutCardObject(const CardObject& object)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // An object with the same id is replaced whole.
    m_card[object.id] = object;
    return object.id;
}

void TestToken::Touch(unsigned short id)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_card.find(id);
    // Bumping the version makes a cached object's counter differ, so
    // ShouldObjectBeUpdatedFromToken answers true and CheckAndUpdateObjectFromToken reloads it; an
    // unknown id is ignored.
    if (it != m_card.end())
        ++it->second.version;
}

void TestToken::Forget(unsigned short id)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_card.erase(id);
}

const TestToken::CardObject* TestToken::FindCardObject(unsigned short id) const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_card.find(id);
    return it == m_card.end() ? nullptr : &it->second;
}

size_t TestToken::CardObjectCount() const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_card.size();
}

// --- Transactions and bookkeeping ------------------------------------------

bool TestToken::BeginTransaction(IPKCSObject*, bool presentCredentials, bool)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // Counted before Lock, so a begin that blocks or then fails still shows in m_beginCalls,
        // while m_beginsReturned counts only the begins that return.
        ++m_beginCalls;
    }
    Lock();
    try {
        MaybeFail(Fail::BeginTransaction);
    } catch (...) {
        // An injected failure releases the token lock again, so a failed begin leaves no
        // transaction open.
        Release();
        throw;
    }
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ++m_beginsReturned;
    // One flag per successful begin, in call order.
    m_beginLoginFlags.push_back(presentCredentials);
    return true;
}

void TestToken::EndTransaction(IPKCSObject*, bool)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // An end with no open transaction is counted as unpaired and releases nothing, so the lock
        // count never goes below zero.
        if (OpenTransactions() <= 0) {
            ++m_unpairedEnds;
            ++m_endCalls;
            return;
        }
        ++m_endCalls;
    }
    // Released before the injected failure, so a failing end still closes the transaction.
    Release();
    MaybeFail(Fail::EndTransaction);
}

void TestToken::DestroyInvalidObjects()
{
    Count("DestroyInvalidObjects");
    // Lock order is objects, then token; objects whose IsValid is false are deleted, and a
    // non-PKCS element throws a general error.
    CExclusiveLocker objects(m_objects);
    CExclusiveLocker token(*this);
    m_objects.DeleteAndClearCondNoLock([](CHandleObject* element) {
        IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
        if (object == nullptr)
            throw ckeGeneralError();
        return !object->IsValid();
    });
}

unsigned long TestToken::InvalidateAllHandles()
{
    // Takes no locks itself: callers hold the session, object and token locks, as CloseSession
    // does. It returns the login it cleared.
    const unsigned long was = m_loginUser;
    m_sessions.DeleteAndClearNoLock();
    m_objects.DeleteAndClearNoLock();
    m_loginUser = kLoginNobody;
    return was;
}

void TestToken::AddSession(ISession* session, CK_FLAGS flags)
{
    // Owned until the collection takes it, so the session is deleted if any check below throws.
    std::unique_ptr<ISession> owned(session);
    CheckForTokenAccessibility();
    CExclusiveLocker sessions(m_sessions);
    CExclusiveLocker token(*this);
    if ((flags & CKF_SERIAL_SESSION) == 0)
        throw ckeSessionParallelNotSupported();
    const bool rw = (flags & CKF_RW_SESSION) != 0;
    CK_STATE state;
    // A logged-in user gives the user state matching the RW flag; SO with RW gives the SO state;
    // SO with a read-only request is refused; nobody logged in gives a public state.
    if (m_loginUser == kLoginUser)
        state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else if (m_loginUser == kLoginSO && rw)
        state = CKS_RW_SO_FUNCTIONS;
    else if (m_loginUser == kLoginSO)
        throw ckeSessionReadWriteSOExists();
    else
        state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    session->SetToken(this);
    CK_SESSION_INFO info = {m_slot.Id(), state, flags, 0};
    session->SetInfo(info);
    m_sessions.AddHandleElementNoLock(std::move(owned));
}

void TestToken::CloseSession(ISession* session, CK_SESSION_HANDLE handle)
{
    // The login is captured before anything changes, for ClearPIN after the locks are released.
    const unsigned long user = m_loginUser;
    ISession::ReleaseSession(session);
    bool last = false;
    {
        CExclusiveLocker sessions(m_sessions);
        CExclusiveLocker objects(m_objects);
        CExclusiveLocker token(*this);
        // Closing the last session while someone is logged in clears every session and object and
        // the login, instead of removing just this handle.
        last = m_sessions.Size() == 1;
        if (last && m_loginUser != kLoginNobody) {
            InvalidateAllHandles();
        } else {
            try {
                m_sessions.RemoveAndDeleteElementNoLock(handle);
            } catch (const ckeObjectHandleInvalid&) {
                // An unknown handle is reported as a closed session.
                throw ckeSessionClosed();
            }
        }
    }
    if (last)
        ClearPIN(user);
}

// --- Token state ------------------------------------------------------------

void TestToken::Initialize(unsigned char*, unsigned long, unsigned char* label, unsigned char*, unsigned int*)
{
    Count("Initialize");
    // Copies the full label width, so a non-null label must hold sizeof m_label bytes.
    if (label != nullptr)
        std::memcpy(m_label, label, sizeof m_label);
}

void TestToken::Invalidate(unsigned long version)
{
    Count("Invalidate");
    CExclusiveLocker sessions(m_sessions);
    CExclusiveLocker objects(m_objects);
    CExclusiveLocker token(*this);
    // Like InvalidateAllHandles, but it takes the locks itself and also sets the slot's version.
    m_sessions.DeleteAndClearNoLock();
    m_objects.DeleteAndClearNoLock();
    m_loginUser = kLoginNobody;
    m_slot.SetVersion(version);
}

void TestToken::CheckForTokenAccessibility() const
{
    // Absence is checked first, so a missing token is reported as not present even when m_valid is
    // also false.
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    if (!m_valid)
        throw ckeTokenNotRecognized();
}

void TestToken::GetInfo(CK_TOKEN_INFO* info)
{
    CheckForTokenAccessibility();
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->label, m_label, sizeof info->label);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->model, ' ', sizeof info->model);
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    std::memcpy(info->serialNumber, "0000000000000001", 16);
    // Fixed flags, plus write protection when m_writeProtected is set; PIN length 4 to 24; serial
    // number "0000000000000001".
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                  (m_writeProtected ? CKF_WRITE_PROTECTED : 0);
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxPinLen = 24;
    info->ulMinPinLen = 4;
    info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
}

void TestToken::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    const CK_ULONG n = sizeof kMechanisms / sizeof kMechanisms[0];
    // The usual two-call form: a null list returns only the count; a list with room for 3 gets
    // *count set to 5 and BufferTooSmall.
    if (list != nullptr && *count < n) {
        *count = n;
        throw ckeBufferTooSmall();
    }
    if (list != nullptr)
        std::memcpy(list, kMechanisms, sizeof kMechanisms);
    *count = n;
}

void TestToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    for (CK_MECHANISM_TYPE m : kMechanisms) {
        if (m == type) {
            // RSA pair generation is given 1024 to 2048, the key generators 8 to 32.
            const bool rsa = type == CKM_RSA_PKCS_KEY_PAIR_GEN;
            *info = CK_MECHANISM_INFO{rsa ? 1024UL : 8UL, rsa ? 2048UL : 32UL,
                                      rsa ? CKF_GENERATE_KEY_PAIR : CKF_GENERATE};
            return;
        }
    }
    throw ckeMechanismInvalid();
}

bool TestToken::TokenInitialized(unsigned char* out, unsigned long* length)
{
    // Always reports initialised; the byte 1 is written only when there is room for it.
    if (out != nullptr && length != nullptr && *length >= 1) {
        out[0] = 1;
        *length = 1;
    }
    return true;
}

void TestToken::SetTokenLabel(unsigned char* label, unsigned long length)
{
    std::memset(m_label, ' ', sizeof m_label);
    // Blank-padded, and anything longer than the label is cut.
    std::memcpy(m_label, label, std::min<unsigned long>(length, sizeof m_label));
}

void TestToken::GenerateRandom(unsigned long count, unsigned char* buffer)
{
    Count("GenerateRandom");
    // The count and any armed failure come before the fill, so a failing call leaves the buffer
    // untouched.
    MaybeFail(Fail::GenerateRandom);
    // Deterministic bytes i*7+1: 1, 8, 15... wrapping at 256.
    for (unsigned long i = 0; i < count; ++i)
        buffer[i] = static_cast<unsigned char>(i * 7 + 1);
}

// --- Login ------------------------------------------------------------------

void TestToken::PreLogin(CK_USER_TYPE, unsigned char*, unsigned long, qorVerifyData&, bool& showDialog)
{
    Count("PreLogin");
    // The test token never asks for a dialog.
    showDialog = false;
}

void TestToken::PreLogin2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                          bool& showDialog)
{
    PreLogin(type, pin, len, record, showDialog);
}

void TestToken::LoginAsUser(CK_USER_TYPE, unsigned char* pin, unsigned long len, qorVerifyData&)
{
    Count("LoginAsUser");
    // An armed failure is thrown before the already-logged-in and PIN checks.
    MaybeFail(Fail::Login);
    if (m_loginUser == kLoginUser)
        throw ckeUserAlreadyLoggedIn();
    if (!SamePin(pin, len, kUserPin))
        throw ckePinIncorrect();
    m_loginUser = kLoginUser;
    // Every session moves to the user state that matches its own RW flag.
    m_sessions.ForEach([](CHandleObject* element) {
        if (ISession* s = dynamic_cast<ISession*>(element))
            s->SetState(s->ReadOnly() ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS);
    });
}

void TestToken::LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record)
{
    LoginAsUser(type, pin, len, record);
}

void TestToken::LoginAsSO(CK_USER_TYPE, unsigned char* pin, unsigned long len)
{
    Count("LoginAsSO");
    MaybeFail(Fail::Login);
    // Unlike the user login, there is no check for someone already logged in.
    if (!SamePin(pin, len, kSOPin))
        throw ckePinIncorrect();
    m_loginUser = kLoginSO;
    // Every session, read-only ones included, gets the SO state.
    m_sessions.ForEach([](CHandleObject* element) {
        if (ISession* s = dynamic_cast<ISession*>(element))
            s->SetState(CKS_RW_SO_FUNCTIONS);
    });
}

void TestToken::LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len)
{
    LoginAsSO(type, pin, len);
}

void TestToken::LoginAsUserWithTicket(unsigned long, unsigned char*, unsigned long)
{
    // Any ticket is accepted, unless a Login failure is armed.
    Count("LoginAsUserWithTicket");
    MaybeFail(Fail::Login);
    m_loginUser = kLoginUser;
}

void TestToken::Logout(ISession* session)
{
    Count("Logout");
    ISession::ReleaseSession(session);
    CheckForTokenAccessibility();
    // Logging out with nobody logged in throws.
    if (m_loginUser == kLoginNobody)
        throw ckeUserNotLoggedIn();
    m_loginUser = kLoginNobody;
    m_sessions.ForEach([](CHandleObject* element) {
        ISession* s = dynamic_cast<ISession*>(element);
        if (s == nullptr)
            return;
        s->SetState(s->ReadOnly() ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION);
        CExclusiveLocker hold(s->ObjectCollection());
        // Each session drops its private objects that are not Veltra-protected, under that
        // session's collection lock.
        s->ObjectCollection().DeleteAndClearCondNoLock([](CHandleObject* o) {
            IPKCSObject* object = dynamic_cast<IPKCSObject*>(o);
            return object != nullptr && object->IsPrivate() && !object->IsVeltraProtected();
        });
    });
}

void TestToken::InitPIN(unsigned char*, unsigned long)
{
    Count("InitPIN");
}

void TestToken::SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char*, unsigned long)
{
    Count("SetPIN");
    // Either the user or the SO PIN is accepted as the old PIN; the new PIN is not kept, so
    // kUserPin stays valid.
    if (!SamePin(oldPin, oldLen, kUserPin) && !SamePin(oldPin, oldLen, kSOPin))
        throw ckePinIncorrect();
}

// --- Objects on the card ---------------------------------------------------------

TestToken::CardObject* TestToken::CardObjectOf(const IPKCSObject* object)
{
    // Callers hold m_mutex; a token id that is not a BaseObjectId, or one for a removed card
    // object, gives null.
    const BaseObjectId* id = object ? dynamic_cast<const BaseObjectId*>(object->TokenId()) : nullptr;
    if (id == nullptr)
        return nullptr;
    auto it = m_card.find(id->GetId());
    return it == m_card.end() ? nullptr : &it->second;
}

void TestToken::Load(IPKCSObject* object, const CardObject& card)
{
    for (const auto& entry : card.attributes) {
        CAttribute* attr = object->GetAttribute(entry.first);
        // Attributes the object lacks are skipped, and an empty stored value is set as a null
        // pointer.
        if (attr != nullptr)
            attr->SetValue(entry.second.empty() ? nullptr : entry.second.data(), entry.second.size());
    }
    const CAttribute* priv = object->GetAttribute(CKA_PRIVATE);
    // Public only when CKA_PRIVATE is a single CK_FALSE byte, so an object without CKA_PRIVATE
    // stays private.
    object->SetIsPublic(priv != nullptr && priv->ulValueLen == 1 && *static_cast<CK_BBOOL*>(priv->pValue) == CK_FALSE);
    // The cache counter is set to the card version, the value ShouldObjectBeUpdatedFromToken
    // compares with.
    object->SetVersionData(new BaseObjectVersionData(card.version, card.version, false));
}

void TestToken::Store(IPKCSObject* object, IFileSystem::ObjectType_t type)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    unsigned short id = 0;
    // The id is the type or'ed with the first free number from 1 to 0x7F: with type|1 taken the
    // object gets type|2, and with all 127 taken, DeviceMemory.
    for (unsigned n = 1; n < 0x80 && id == 0; ++n) {
        if (m_card.count(static_cast<unsigned short>(type | n)) == 0)
            id = static_cast<unsigned short>(type | n);
    }
    if (id == 0)
        throw ckeDeviceMemory();
    CardObject card;
    card.type = type;
    card.id = id;
    card.scope = object->IsPrivate() ? IObjectId::ScopePrivate : IObjectId::ScopePublic;
    for (auto it = object->begin(); it != object->end(); ++it)
        card.attributes[it->first] = ValueOf(*it->second);
    // operator[] adds an empty entry when the object has no file name, leaving the file name
    // empty.
    const auto& name = card.attributes[CKA_QOR_FILE_NAME];
    card.fileName.assign(name.begin(), name.end());
    const auto& kt = card.attributes[CKA_KEY_TYPE];
    CK_ULONG keyType = CKK_RSA;
    if (kt.size() == sizeof keyType)
        std::memcpy(&keyType, kt.data(), sizeof keyType);
    // The key type defaults to RSA, and only CKK_EC marks an object as not RSA.
    card.rsa = keyType != CKK_EC;
    m_card[id] = card;
    BaseObjectId oid(id, card.scope, card.fileName);
    object->SetTokenId(*new BaseObjectId(oid));
    object->SetTokenType(type);
    object->SetVersionData(new BaseObjectVersionData(card.version, card.version, false));
}

void TestToken::CreateObject(CK_OBJECT_HANDLE, IObjectFactory&, ObjectType_t type, IPKCSObject* object,
                             unsigned char* pData, unsigned long)
{
    Count("CreateObject");
    MaybeFail(Fail::CreateObject);
    // The marker records whether creation data was given.
    object->SetMarker(pData != nullptr);
    Store(object, type);
}

void TestToken::GenerateKeyPairObjects(CK_OBJECT_HANDLE, IObjectFactory&, IPKCSObject* publicKey,
                                       IPKCSObject* privateKey, unsigned char*, unsigned long)
{
    Count("GenerateKeyPairObjects");
    MaybeFail(Fail::GenerateKeyPair);
    // Both keys get the same fixed 128-byte modulus and exponent 65537.
    const std::vector<unsigned char> modulus(128, 0xA5);
    const unsigned char exponent[] = {1, 0, 1};
    for (IPKCSObject* key : {publicKey, privateKey}) {
        if (CAttribute* m = key->GetAttribute(CKA_MODULUS))
            m->SetValue(modulus.data(), modulus.size());
        if (CAttribute* e = key->GetAttribute(CKA_PUBLIC_EXPONENT))
            e->SetValue(exponent, sizeof exponent);
    }
    // The private key is always stored; the public one only when it is a token object.
    Store(privateKey, PrivateKeyObject);
    if (publicKey->IsToken())
        Store(publicKey, PublicKeyObject);
}

void TestToken::GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism)
{
    Count("GenerateSecretKeyObject");
    MaybeFail(Fail::GenerateSecretKey);
    CK_ULONG len = object->GetAESKeyObjectValueLen();
    // The length comes from the object's AES value length unless a DES generator sets 8, 16 or 24.
    if (mechanism == CKM_DES_KEY_GEN)
        len = 8;
    else if (mechanism == CKM_DES2_KEY_GEN)
        len = 16;
    else if (mechanism == CKM_DES3_KEY_GEN)
        len = 24;
    std::vector<unsigned char> value(len);
    // Filled through GenerateRandom, so it also counts as a GenerateRandom call and fails where
    // that point is armed.
    GenerateRandom(len, value.data());
    if (CAttribute* v = object->GetAttribute(CKA_VALUE))
        v->SetValue(value.data(), len);
    // Session keys get a value but no card object.
    if (object->IsToken())
        Store(object, SecretKeyObject);
}

void TestToken::DeleteObject(CK_OBJECT_HANDLE, IObjectFactory&, IPKCSObject* object)
{
    Count("DeleteObject");
    MaybeFail(Fail::DeleteObject);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // An object with no card counterpart is ignored.
    if (CardObject* card = CardObjectOf(object))
        m_card.erase(card->id);
}

unsigned long TestToken::GetObjectSizeOnToken(IPKCSObject* object)
{
    return object->GetSize();
}

void TestToken::InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long*, bool)
{
    Count("InitializeObject");
    MaybeFail(Fail::ObjectLoad);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    auto it = base ? m_card.find(base->GetId()) : m_card.end();
    // The id must be a BaseObjectId of a stored card object, or the handle is invalid; the object
    // keeps its own copy of the id.
    if (it == m_card.end())
        throw ckeObjectHandleInvalid();
    object->SetTokenId(*new BaseObjectId(*base));
    object->SetTokenType(type);
    Load(object, it->second);
}

bool TestToken::ShouldObjectBeUpdatedFromToken(IPKCSObject* object)
{
    Count("ShouldObjectBeUpdatedFromToken");
    MaybeFail(Fail::UpdateTest);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const CardObject* card = CardObjectOf(object);
    const BaseObjectVersionData* v = dynamic_cast<const BaseObjectVersionData*>(object->GetVersionData());
    // An update is needed when the card object is gone, the object has no version data, or the
    // counters differ.
    return card == nullptr || v == nullptr || v->GetCacheCounter() != card->version;
}

void TestToken::CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update)
{
    Count("CheckAndUpdateObjectFromToken");
    MaybeFail(Fail::ObjectRefresh);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    CardObject* card = CardObjectOf(object);
    if (card == nullptr) {
        // A vanished card object marks the object invalid before throwing.
        object->SetValid(false);
        throw ckeObjectHandleInvalid();
    }
    if (update)
        ++card->version;
    const BaseObjectVersionData* v = dynamic_cast<const BaseObjectVersionData*>(object->GetVersionData());
    if (v == nullptr || v->GetCacheCounter() != card->version)
        Load(object, *card);
}

void TestToken::GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope)
{
    Count("GetObjectIds");
    MaybeFail(Fail::CardRead);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    for (const auto& entry : m_card) {
        const CardObject& c = entry.second;
        if (c.type != type)
            continue;
        const bool isPrivate = c.scope == IObjectId::ScopePrivate;
        bool wanted;
        // Scope 1 asks for private objects, 2 for public or Veltra ones, 3 for Veltra, 6 for DS,
        // and any other value for all.
        switch (scope) {
        case 1: wanted = isPrivate; break;
        case 2: wanted = c.scope == IObjectId::ScopePublic || c.scope == IObjectId::ScopeVeltra; break;
        case 3: wanted = c.scope == IObjectId::ScopeVeltra; break;
        case 6: wanted = c.scope == IObjectId::ScopeDS; break;
        default: wanted = true; break;
        }
        // Like a card, private files are listed only to a logged-in user.
        if (isPrivate && m_loginUser != kLoginUser)
            wanted = false;
        if (wanted)
            ids.push_back(new BaseObjectId(c.id, c.scope, c.fileName));
    }
}

void TestToken::GetObjectIdsByFilename(unsigned char*, unsigned long, const CK_ATTRIBUTE* fileName,
                                       std::vector<IObjectId*>& ids, ObjectType_t& type)
{
    Count("GetObjectIdsByFilename");
    MaybeFail(Fail::CardRead);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Compared byte for byte with the given length; every match is appended, and type ends as the
    // last match's, or unchanged when there is none.
    const std::string wanted(static_cast<const char*>(fileName->pValue), fileName->ulValueLen);
    for (const auto& entry : m_card) {
        if (entry.second.fileName == wanted) {
            ids.push_back(new BaseObjectId(entry.second.id, entry.second.scope, entry.second.fileName));
            type = entry.second.type;
        }
    }
}

std::vector<CK_OBJECT_HANDLE> TestToken::GetObjects(ObjectType_t type, IObjectId& id)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    // Scans the token's own object collection without taking its lock.
    m_objects.ForEach([&](CHandleObject* element) {
        IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
        if (object != nullptr && object->TokenType() == type && object->TokenId() != nullptr &&
            object->TokenId()->Equal(id))
            handles.push_back(object->GetHandle());
    });
    return handles;
}

bool TestToken::IsIdOfRSAKey(IObjectId& id)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    auto it = base ? m_card.find(base->GetId()) : m_card.end();
    // Ids not found on the card count as RSA.
    return it == m_card.end() || it->second.rsa;
}

void TestToken::UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long, bool, bool)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Changes the stored value without bumping the version, so cached copies are not marked stale.
    if (CardObject* card = CardObjectOf(object))
        card->attributes[attribute->type] = ValueOf(*attribute);
}

void TestToken::SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE, const CK_ATTRIBUTE* pTemplate,
                              unsigned long count, IObjectFactory&)
{
    Count("SetAttributes");
    MaybeFail(Fail::SetAttributes);
    for (unsigned long i = 0; i < count; ++i) {
        CAttribute* attr = object->GetAttribute(pTemplate[i].type);
        // An unknown type throws after the earlier entries of the template are already set.
        if (attr == nullptr)
            throw ckeAttributeTypeInvalid();
        object->SetAttributeValue(attr, this, pTemplate[i].pValue, pTemplate[i].ulValueLen, true, false, false);
    }
}

namespace {

// Takers still waiting when their limit passed: they take the lock once its
// holder gives it back, so they must end before the lock goes.
struct LeftBehind {
    std::mutex mutex;
    std::vector<std::pair<std::thread, std::future<void>>> takers;
    // A thread still joinable at static destruction is detached, since destroying a joinable
    // std::thread calls std::terminate.
    ~LeftBehind()
    {
        for (auto& t : takers)
            t.first.detach();
    }
};

LeftBehind& LeftBehindTakers()
{
    static LeftBehind left;
    return left;
}

}  // namespace

bool CanTakeWithin(CLockable& lock, bool exclusive, std::chrono::milliseconds limit)
{
    // The promise is shared so it outlives this call if the taker finishes late.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> taken = done->get_future();
    // The lock is captured by reference, so it must outlive the taker; this is why left-behind
    // takers are finished before the lock goes.
    std::thread taker([&lock, exclusive, done] {
        if (exclusive)
            lock.GetExclusive();
        else
            lock.GetShared();
        lock.Release();
        done->set_value();
    });
    // Within the limit the taker has taken and released the lock, and it is joined.
    if (taken.wait_for(limit) == std::future_status::ready) {
        taker.join();
        return true;
    }
    LeftBehind& left = LeftBehindTakers();
    std::lock_guard<std::mutex> guard(left.mutex);
    // Parked for LeftBehindTakersFinish; the result is false.
    left.takers.emplace_back(std::move(taker), std::move(taken));
    return false;
}

bool LeftBehindTakersFinish(std::chrono::milliseconds limit)
{
    // One deadline serves all takers, so the limit bounds the whole wait, not each thread.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    LeftBehind& left = LeftBehindTakers();
    std::lock_guard<std::mutex> guard(left.mutex);
    bool all = true;
    for (auto& t : left.takers) {
        if (t.second.wait_until(deadline) == std::future_status::ready) {
            t.first.join();
        } else {
            t.first.detach();  // the test fails instead of hanging
            all = false;
        }
    }
    // The list is emptied whether each taker was joined or detached.
    left.takers.clear();
    return all;
}

}  // namespace TestSupport
