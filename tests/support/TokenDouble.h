// The token double: the real CNS token over the simulated card in process, with faults on demand and counters at
// its card hooks and a look at its state. TokenKit puts card, talker, slot, process tables and sessions around it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/CnsContent.h"
#include "cardsim/InProcessTalker.h"
#include "cns/CnsToken.h"
#include "cns/layout/CnsLayout.h"
#include "objects/PKCSObject.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestToken.h"
#include "token/AdminFile.h"
#include "token/FSSharedMemory.h"

namespace TestSupport {

using Bytes = std::vector<unsigned char>;

// Where the double fails once with a code: BeginTokenTransaction before or after (left counted open) the card
// transaction opens; SetValidity, TransportKey, SecondKey before the card is told; EndToken, AbortToken after it ended.
enum class TokenFault { BeginBeforeCard, BeginAfterCard, SetValidity, EndToken, AbortToken, TransportKey, SecondKey };

class TokenDouble : public CCnsToken {
public:
    TokenDouble(ISlot& slot, void* talker) : CCnsToken(slot, talker) {}

    void FailNext(TokenFault where, CK_RV code = CKR_DEVICE_ERROR) { m_faults[where] = code; }
    // cardBegins: BeginTokenTransaction calls that returned; cardEnds: EndTokenTransaction calls with one open.
    struct Calls {
        int cardBegins = 0, cardEnds = 0, aborts = 0, transportClears = 0, secondKeys = 0, clearPins = 0;
        std::vector<unsigned char> validityWrites;  // SetObjectValidity values, in order
    } calls;

    // Logged in with no credential kept (SetLogin) or with the PIN a login keeps (ActAs; the SO's where the user's is).
    void SetLogin(unsigned long user) { m_loginUser = user; }
    void ActAs(unsigned long user, const std::string& pin) { m_loginUser = user, Keep(eCredUserPin, pin); }
    // A user login whose lifetime of `minutes` began `ago` seconds back.
    void LifetimeStarted(std::uint32_t minutes, time_t ago)
    { m_loginLifetimeInForce = true, m_loginLifetime = minutes, m_loginTime = time(nullptr) - ago; }
    void SetCredentialsPresented(bool presented) { m_credentialsPresented = presented; }
    bool PinExpiredFlag() const { return m_userPinExpired; } long SigningCounter() const { return m_signingCounter; }

    std::string Kept(ECredential c) const
    { return std::string(reinterpret_cast<const char*>(m_credentials[c]), m_credentialLengths[c]); }
    void Keep(ECredential c, const std::string& value)
    {
        if (value.size() > kCredentialSize) throw std::length_error("credential too long");
        std::memcpy(m_credentials[c], value.data(), value.size());
        m_credentialLengths[c] = static_cast<std::uint32_t>(value.size());
    }
    void ForgetKept() { WipeCredentials(); }
    // Every credential empty (values and lengths).
    bool NothingKept() const
    { return AllZero(m_credentials, sizeof m_credentials) && AllZero(m_credentialLengths, sizeof m_credentialLengths); }
    // Every kept secret set to non-zero bytes (credentials, diversify data, ticket key), and whether all read zero.
    void FillSecrets()
    {
        for (unsigned c = 0; c < kCredentialCount; ++c)
            std::memset(m_credentials[c], 0xA0 + c, kCredentialSize), m_credentialLengths[c] = kCredentialSize;
        std::memset(m_diversifyData, 0x5A, kDiversifySize), m_diversifyHeld = true, TicketKey();
    }
    bool SecretsWiped() const
    {
        for (const auto& area : SecretAreas()) if (!AllZero(area.first, area.second)) return false;
        return !m_diversifyHeld;
    }
    // Where the secrets live: credentials, their lengths, diversify data, ticket key (for a look after destruction).
    std::vector<std::pair<const void*, size_t>> SecretAreas() const
    {
        return {{m_credentials, sizeof m_credentials}, {m_credentialLengths, sizeof m_credentialLengths},
                {m_diversifyData, sizeof m_diversifyData}, {m_ticketKey, sizeof m_ticketKey}};
    }
    static bool AllZero(const void* p, size_t n)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
    }

    void SetState(unsigned int state) { m_tokenState = state; }
    void MarkUnrecognised() { m_tokenState = kStateInRecognition; } CK_TOKEN_INFO& Info() { return m_tokenInfo; }
    void SetFlags(CK_FLAGS flags) { m_tokenInfo.flags = flags; }
    CK_FLAGS CachedFlags() const { return m_tokenInfo.flags; } bool CounterHeld() const { return m_cacheCounterHeld; }
    unsigned long CounterMirror() const { return m_cacheCounter; }
    void SetCounterMirror(unsigned long value, bool held) { m_cacheCounter = value, m_cacheCounterHeld = held; }
    void SetUseMemory(bool use) { m_useMemoryCacheCounter = use; }
    bool UseMemory() const { return m_useMemoryCacheCounter; }
    CFSSharedMemory& Shared() { return *GetFSSharedMemory(); }
    CAdminFile& Admin(ObjectType_t type) { return *GetAdmin(type); }
    using CBaseToken::CardTransactionsOpen, CBaseToken::TicketKey, CBaseToken::WritePINsComplexity2;
    using CCnsToken::InitPINInternal;

    void BeginTokenTransaction(bool presentCredentials, bool checkPinExpiry) override
    {
        Fault(TokenFault::BeginBeforeCard);
        CCnsToken::BeginTokenTransaction(presentCredentials, checkPinExpiry);
        ++calls.cardBegins;
        Fault(TokenFault::BeginAfterCard);
    }
    void EndTokenTransaction(bool clearPinStatus) override
    {
        calls.cardEnds += OpenCardTransactions() > 0;
        CCnsToken::EndTokenTransaction(clearPinStatus);
        Fault(TokenFault::EndToken);
    }
    void AbortTokenTransaction() override
    { ++calls.aborts, CCnsToken::AbortTokenTransaction(), Fault(TokenFault::AbortToken); }
    void InvalidateTransportationKey() override
    { ++calls.transportClears, Fault(TokenFault::TransportKey), CCnsToken::InvalidateTransportationKey(); }
    void VerifyTransportation2Key() override
    { ++calls.secondKeys, Fault(TokenFault::SecondKey), CCnsToken::VerifyTransportation2Key(); }
    void SetObjectValidity(ObjectType_t type, IObjectId& id, unsigned char validity) override
    {
        Fault(TokenFault::SetValidity), calls.validityWrites.push_back(validity);
        CCnsToken::SetObjectValidity(type, id, validity);
    }
    void ClearPIN(CK_USER_TYPE type) override { ++calls.clearPins, CCnsToken::ClearPIN(type); }

private:
    void Fault(TokenFault where)
    {
        auto it = m_faults.find(where);
        if (it == m_faults.end()) return;
        const CK_RV code = it->second;
        m_faults.erase(it);
        throw ckExcept(code, "token double fault");
    }
    std::map<TokenFault, CK_RV> m_faults;
};

// A name no other test (or test process) uses.
std::string UniqueName(const char* what);

// A slot over this process's own reader unless one is named; an own reader's lock and key files go with the slot.
class DoubleSlot : public TestSlot {
public:
    explicit DoubleSlot(const std::string& reader = "")
        : m_name(reader.empty() ? UniqueName("QOR double ") : reader), m_own(reader.empty()) {}
    ~DoubleSlot() override;
    const char* ReaderName() const override { return m_name.c_str(); }

private:
    std::string m_name;
    bool m_own;
};

// The double over a simulated card, with what a test needs around it.
class TokenKit {
public:
    enum class Content { Personalised, Blank, Demo };
    struct Setup {
        Content content = Content::Personalised;
        CardSim::CnsCard::PersonalisedOptions personalised;
        std::string image;   // the card kept in this image file (other processes share it)
        std::string reader;  // the reader name (empty: this process's own)
        bool recognise = true;  // CheckValidity before the test starts (counters start after it)
        bool userVerified = false;  // then the user PIN verified on the card directly
    };
    // A token valid to the generic token but nothing of the card read yet; one with the user PIN verified.
    static Setup Unrecognised() { Setup s; s.recognise = false; return s; }
    static Setup UserVerified(std::string image = "") { return {Content::Personalised, {}, image, "", true, true}; }
    TokenKit() : TokenKit(Setup{}) {} explicit TokenKit(Content content) : TokenKit(WithContent(content)) {}
    explicit TokenKit(const CardSim::CnsCard::PersonalisedOptions& options) : TokenKit(WithOptions(options)) {}
    explicit TokenKit(const Setup& setup) : slot(setup.reader), m_userVerified(setup.userVerified)
    {
        if (setup.content == Content::Personalised) card.loadPersonalisedContent(setup.personalised);
        if (setup.content == Content::Blank) card.loadBlankContent();
        if (setup.content == Content::Demo) card.loadDemoContent(1024);
        if (!setup.image.empty()) card.useImage(setup.image);  // made from the content when missing
        Restart(setup.recognise);
        card.clearCommandLog();
    }
    ~TokenKit() { sessions.clear(), token.reset(), talker.reset(); }

    void* Talker() { return static_cast<CNSLib::IApduTalker*>(talker.get()); }
    // Another token over the same card and shared area, as a second instance in this process (or, over a card of the
    // same image, another process) has: its own talker and card API.
    struct Other {
        std::unique_ptr<CardSim::InProcessTalker> talker;
        std::unique_ptr<TokenDouble> token;  // goes before its talker
        TokenDouble* operator->() { return token.get(); } TokenDouble& operator*() { return *token; }
    };
    Other SecondToken(CardSim::Card* other = nullptr)
    {
        Other second{NewTalker(other ? *other : card), nullptr};
        second.token = std::make_unique<TokenDouble>(slot, static_cast<CNSLib::IApduTalker*>(second.talker.get()));
        second->CheckValidity();
        if (m_userVerified) VerifyUser(second.token.get());
        return second;
    }
    static std::unique_ptr<CardSim::InProcessTalker> NewTalker(CardSim::Card& over)
    {
        auto t = std::make_unique<CardSim::InProcessTalker>(over);
        char name[] = "QOR Simulated Reader 00";
        t->setReaderName(name), t->open(2, 1, 1);
        return t;
    }

    static std::string UserPin() { return CardSim::CnsCard::UserPinValue; }
    static std::string SoPin() { return CardSim::CnsCard::SoPinValue; }
    // The PIN verified on the card directly (not through the token), by the kit's token or another.
    void VerifyUser(TokenDouble* on = nullptr) { VerifyRole(18, UserPin(), on); }
    void VerifySo(TokenDouble* on = nullptr) { VerifyRole(19, SoPin(), on); }
    void VerifyRole(int role, const std::string& pin, TokenDouble* on)
    {
        const CnsLayout::Role* r = CnsLayout::FindRole(role);
        const auto* p = reinterpret_cast<const unsigned char*>(pin.data());
        (on ? on : token.get())->Api().VerifyPIN(BSOInCNSPathDFFID(r->dir, r->id), p, pin.size());
    }
    // The token made again over a new talker, as a process restarted; recognised, user PIN verified as set up.
    void Restart(bool recognise = true)
    {
        token.reset(), talker = NewTalker(card);
        token = std::make_unique<TokenDouble>(slot, Talker());
        recognise ? token->CheckValidity() : token->SetState(CBaseToken::kStateValid);
        if (m_userVerified) VerifyUser();
        token->calls = {};
    }
    // The token acts as logged in by user with the card's PIN kept.
    void LoggedInAs(unsigned long user)
    {
        if (user == IToken::kLoginNobody) token->SetLogin(user);
        else token->ActAs(user, user == IToken::kLoginSO ? SoPin() : UserPin());
    }
    CardSim::CardFile* RoleFile(int role) { return card.state().find(CnsLayout::FullPath(*CnsLayout::FindRole(role))); }
    Bytes CounterFile() { return RoleFile(16) ? RoleFile(16)->content : Bytes(); }
    void SetCounterFile(const Bytes& bytes) { RoleFile(16)->content = bytes, RoleFile(16)->size = bytes.size(); }
    // Object files of a scope's directory.
    CardSim::Bytes& FileContent(int scope, unsigned short fid)
    {
        CardSim::CardFile* f = card.state().find(ObjectPath(scope, fid));
        if (f == nullptr) throw std::runtime_error("no such file");
        return f->content;
    }
    bool FileExists(int scope, unsigned short fid) { return card.state().find(ObjectPath(scope, fid)); }
    // Puts an object file on the card as it stands (test data, maybe corrupt).
    void PutFile(int scope, unsigned short fid, const Bytes& content)
    {
        card.withState([&](CardSim::CardState& s) {
            CardSim::CardFile* dir = s.find(CnsLayout::ScopeDir(scope));
            if (dir->child(fid) == nullptr)
                dir->addEF(fid, content, CardSim::AccessRule::always(), CardSim::AccessRule::pin(CnsLayout::kUserPin));
            dir->child(fid)->content = content, dir->child(fid)->size = content.size();
        });
    }
    // Takes an object file off the card, as another process deleting it.
    void RemoveFile(int scope, unsigned short fid)
    {
        card.withState([&](CardSim::CardState& s) {
            auto& children = s.find(CnsLayout::ScopeDir(scope))->children;
            children.erase(std::remove_if(children.begin(), children.end(), [&](auto& c) { return c->fid == fid; }),
                           children.end());
        });
    }
    unsigned Reads(int scope, unsigned short fid) { return card.fileCounters(ObjectPath(scope, fid)).read; }
    unsigned Writes(int scope, unsigned short fid) { return card.fileCounters(ObjectPath(scope, fid)).update; }
    uint8_t Tries(uint8_t pinRef) { return card.state().pin(pinRef)->triesLeft; }
    void SetTries(uint8_t pinRef, uint8_t tries) { card.withState([&](auto& s) { s.pin(pinRef)->triesLeft = tries; }); }
    bool NothingVerified() { return card.state().verified.empty(); }
    static CnsLayout::Path ObjectPath(int scope, unsigned short fid)
    { CnsLayout::Path p = CnsLayout::ScopeDir(scope); return p.push_back(fid), p; }

    // Commands of that instruction (any class; of that P1 when given) in the log; directory scans (a DF's select with
    // its control information, a scan's first command).
    size_t Count(uint8_t ins, int p1 = -1)
    {
        size_t n = 0;
        for (const auto& c : card.commandLog())
            n += c.plain.size() > 2 && c.plain[1] == ins && (p1 < 0 || c.plain[2] == p1);
        return n;
    }
    size_t Scans()
    {
        size_t n = 0;
        for (const auto& c : card.commandLog())
            n += c.plain.size() > 1 && c.plain[1] == 0xA4 && c.reply.size() > 2 && c.reply[2] == 0x81;
        return n;
    }
    struct Log { size_t verifies = 0, clears = 0, all = 0; };  // VERIFY with a PIN, CLEAR SECURITY STATUS, any
    // The log by kind since the last call (it is cleared).
    Log TakeLog()
    {
        Log log;
        for (const auto& cmd : card.commandLog()) {
            const auto& b = cmd.plain;
            ++log.all, log.verifies += b.size() > 5 && b[1] == 0x20;
            log.clears += b.size() > 1 && b[0] == 0x80 && b[1] == 0x28;
        }
        return card.clearCommandLog(), log;
    }

    // A session on the token (read-write unless asked), owned by the token.
    CK_SESSION_HANDLE Open(bool readWrite = true)
    {
        auto* s = new TestSession();
        token->AddSession(s, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0));
        return sessions.push_back(s), s->GetHandle();
    }
    // C_Login of a user type with a PIN (null: the dialog), C_Login2 when second; the SO's login; C_Logout...
    CK_RV Login(const char* pin, CK_USER_TYPE type = CKU_USER, bool second = false);
    CK_RV LoginSO(const char* pin, bool second = false)
    {
        unsigned char* p = AsPin(pin);
        const unsigned long n = PinSize(pin);
        return CodeOf([&] { second ? token->LoginAsSO2(CKU_SO, p, n) : token->LoginAsSO(CKU_SO, p, n); });
    }
    CK_RV Logout()
    { ISession* s = ISession::GetSession(sessions.front()->GetHandle()); return CodeOf([&] { token->Logout(s); }); }
    CK_RV SetPIN(const char* oldPin, const char* newPin)
    { return CodeOf([&] { token->SetPIN(AsPin(oldPin), PinSize(oldPin), AsPin(newPin), PinSize(newPin)); }); }
    CK_RV InitPIN(const char* pin) { return CodeOf([&] { token->InitPIN(AsPin(pin), PinSize(pin)); }); }

    RegistryScope registry;
    ValueSetScope valueSet;
    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessTalker> talker;
    DoubleSlot slot;
    std::unique_ptr<TokenDouble> token;
    std::vector<TestSession*> sessions;  // owned by the token

private:
    static unsigned char* AsPin(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }
    static unsigned long PinSize(const char* s) { return s ? std::strlen(s) : 0; }
    static Setup WithContent(Content content) { Setup s; s.content = content; return s; }
    static Setup WithOptions(const CardSim::CnsCard::PersonalisedOptions& o) { Setup s; s.personalised = o; return s; }
    bool m_userVerified;
};

// Objects and their images, made by the product's own code.
std::unique_ptr<CPKCSObject> NewObject(IFileSystem::ObjectType_t type, IToken* token, CK_ULONG keyType = 0);
inline void SetAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr) throw ckeAttributeTypeInvalid();
    object.SetAttributeValue(attr, nullptr, value.empty() ? nullptr : value.data(), value.size(), false, false, false);
}
inline void SetULongAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
    SetAttr(object, type, Bytes(p, p + sizeof value));
}
inline Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attr = object.GetAttribute(type);
    const unsigned char* p = attr ? static_cast<const unsigned char*>(attr->pValue) : nullptr;
    return p ? Bytes(p, p + attr->ulValueLen) : Bytes();
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// An object of that type (keys RSA) over the file fid of scope, as the token loads it (attributes read when full).
inline std::unique_ptr<CPKCSObject> Loaded(IToken& token, IFileSystem::ObjectType_t type, unsigned short fid,
                                           bool full = true, IObjectId::ObjectScope_t scope = IObjectId::ScopePublic,
                                           const char* name = "")
{
    auto object = NewObject(type, &token, type == IFileSystem::PrivateKeyObject ? CKK_RSA : 0);
    BaseObjectId id(fid, scope, name);
    token.InitializeObject(object.get(), type, id, nullptr, full);
    return object;
}
// A data object (or certificate) with a label, `valueLength` bytes of `fill` as its value (none when 0) and the version
// a write at `counter` gives it.
inline std::unique_ptr<CPKCSObject> LabelledObject(IToken& token, const std::string& label, size_t valueLength,
                                                   unsigned long counter, unsigned char fill = 0x5A,
                                                   IFileSystem::ObjectType_t type = IFileSystem::DataObject)
{
    auto object = NewObject(type, &token);
    SetULongAttr(*object, CKA_CLASS, type == IFileSystem::DataObject ? CKO_DATA : CKO_CERTIFICATE);
    SetAttr(*object, CKA_LABEL, Text(label));
    if (valueLength > 0) SetAttr(*object, CKA_VALUE, Bytes(valueLength, fill));
    object->SetVersionData(new BaseObjectVersionData(counter, 0, false));
    return object;
}
// The image the token writes to an object file of that id.
Bytes ImageOf(CBaseToken& token, const IPKCSObject& object, unsigned short fid);
}  // namespace TestSupport
