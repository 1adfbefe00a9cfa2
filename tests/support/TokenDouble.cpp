// The token double and its kit (see TokenDouble.h).
#include "tests/support/TokenDouble.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "cns/CnsFiles.h"
#include "objects/ObjectFactory.h"
#include "platform/IpcKey.h"
#include "platform/PinDialog.h"
#include "token/api/ISession.h"
#include "token/storage/ObjectImage.h"
#include "token/storage/SharedLayout.h"

namespace TestSupport {

void TokenDouble::Fault(TokenFault where)
{
    auto it = m_faults.find(where);
    if (it == m_faults.end()) return;
    const CK_RV code = it->second;
    m_faults.erase(it);
    throw ckExcept(code, "token double fault");
}

void TokenDouble::Keep(ECredential c, const std::string& value)
{
    if (value.size() > kCredentialSize) throw std::length_error("credential too long");
    std::memcpy(m_credentials[c], value.data(), value.size());
    m_credentialLengths[c] = static_cast<std::uint32_t>(value.size());
}

bool TokenDouble::NothingKept() const
{
    return AllZero(m_credentials, sizeof m_credentials) && AllZero(m_credentialLengths, sizeof m_credentialLengths);
}

void TokenDouble::FillSecrets()
{
    for (unsigned c = 0; c < kCredentialCount; ++c)
        std::memset(m_credentials[c], 0xA0 + c, kCredentialSize), m_credentialLengths[c] = kCredentialSize;
    std::memset(m_diversifyData, 0x5A, kDiversifySize);
    m_diversifyHeld = true;
    TicketKey();
}

bool TokenDouble::SecretsWiped() const
{
    const auto areas = SecretAreas();
    const auto zero = [](const std::pair<const void*, size_t>& a) { return AllZero(a.first, a.second); };
    return !m_diversifyHeld && std::all_of(areas.begin(), areas.end(), zero);
}

std::vector<std::pair<const void*, size_t>> TokenDouble::SecretAreas() const
{
    return {{m_credentials, sizeof m_credentials}, {m_credentialLengths, sizeof m_credentialLengths},
            {m_diversifyData, sizeof m_diversifyData}, {m_ticketKey, sizeof m_ticketKey}};
}

bool TokenDouble::AllZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

DoubleSlot::DoubleSlot(const std::string& reader)
    : m_name(reader.empty() ? UniqueName("QOR double ") : reader), m_own(reader.empty())
{
}

DoubleSlot::~DoubleSlot()
{
    // The shared area's lock and key files outlive the area; a named reader may serve the test's other processes.
    if (!m_own) return;
    const std::string name = std::string(storage::kSharedAreaTag) + m_name;
    try {
        qor_platform_detail::RemoveUsersIpc(name, true), qor_platform_detail::RemoveUsersIpc(name, false);
    } catch (...) {
    }
}

TokenKit::TokenKit(const Setup& setup) : slot(setup.reader), m_userVerified(setup.userVerified)
{
    if (setup.content == Content::Personalised)
        card.loadPersonalisedContent(setup.personalised);
    else if (setup.content == Content::Blank)
        card.loadBlankContent();
    else
        card.loadDemoContent(1024);
    if (!setup.image.empty())
        card.useImage(setup.image);  // made from the content when missing
    Restart(setup.recognise);
    card.clearCommandLog();
}

void TokenKit::Restart(bool recognise)
{
    token.reset();
    talker = NewTalker(card);
    token = std::make_unique<TokenDouble>(slot, Talker());
    recognise ? token->CheckValidity() : token->SetState(CBaseToken::kStateValid);
    if (m_userVerified) VerifyUser();
    token->calls = {};
}

TokenKit::~TokenKit() { sessions.clear(), token.reset(), talker.reset(); }

std::unique_ptr<CardSim::InProcessTalker> TokenKit::NewTalker(CardSim::Card& over)
{
    auto t = std::make_unique<CardSim::InProcessTalker>(over);
    char name[] = "QOR Simulated Reader 00";
    t->setReaderName(name);
    t->open(2, 1, 1);
    return t;
}

TokenKit::Other TokenKit::SecondToken(CardSim::Card* other)
{
    Other second;
    second.talker = NewTalker(other ? *other : card);
    second.token = std::make_unique<TokenDouble>(slot, static_cast<CNSLib::IApduTalker*>(second.talker.get()));
    second->CheckValidity();
    if (m_userVerified) VerifyUser(second.token.get());
    return second;
}

void TokenKit::VerifyRole(int role, const std::string& pin, TokenDouble* on)
{
    const CnsLayout::Role* r = CnsLayout::FindRole(role);
    const auto* p = reinterpret_cast<const unsigned char*>(pin.data());
    (on ? on : token.get())->Api().VerifyPIN(BSOInCNSPathDFFID(r->dir, r->id), p, pin.size());
}

void TokenKit::LoggedInAs(unsigned long user)
{
    if (user == IToken::kLoginNobody)
        token->SetLogin(user);
    else
        token->ActAs(user, user == IToken::kLoginSO ? SoPin() : UserPin());
}

CardSim::Bytes& TokenKit::FileContent(int scope, unsigned short fid)
{
    CardSim::CardFile* f = card.state().find(ObjectPath(scope, fid));
    if (f == nullptr) throw std::runtime_error("no such file");
    return f->content;
}

bool TokenKit::FileExists(int scope, unsigned short fid) { return card.state().find(ObjectPath(scope, fid)); }

void TokenKit::PutFile(int scope, unsigned short fid, const Bytes& content)
{
    card.withState([&](CardSim::CardState& s) {
        CardSim::CardFile* dir = s.find(CnsLayout::ScopeDir(scope));
        if (dir->child(fid) == nullptr)
            dir->addEF(fid, content, CardSim::AccessRule::always(), CardSim::AccessRule::pin(CnsLayout::kUserPin));
        dir->child(fid)->content = content;
        dir->child(fid)->size = content.size();
    });
}

void TokenKit::RemoveFile(int scope, unsigned short fid)
{
    card.withState([&](CardSim::CardState& s) {
        auto& children = s.find(CnsLayout::ScopeDir(scope))->children;
        children.erase(std::remove_if(children.begin(), children.end(), [&](auto& c) { return c->fid == fid; }),
                       children.end());
    });
}

size_t TokenKit::Count(uint8_t ins, int p1)
{
    size_t n = 0;
    for (const auto& c : card.commandLog())
        n += c.plain.size() > 2 && c.plain[1] == ins && (p1 < 0 || c.plain[2] == p1);
    return n;
}

TokenKit::Log TokenKit::TakeLog()
{
    Log log;
    for (const auto& cmd : card.commandLog()) {
        const auto& b = cmd.plain;
        ++log.all;
        log.verifies += b.size() > 5 && b[1] == 0x20;
        log.clears += b.size() > 1 && b[0] == 0x80 && b[1] == 0x28;
    }
    card.clearCommandLog();
    return log;
}

CK_SESSION_HANDLE TokenKit::Open(bool readWrite)
{
    auto* s = new TestSession();
    token->AddSession(s, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0));
    sessions.push_back(s);
    return s->GetHandle();
}

static unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }
static unsigned long Len(const char* s) { return s ? std::strlen(s) : 0; }

CK_RV TokenKit::Login(const char* pin, CK_USER_TYPE type, bool second)
{
    unsigned char* p = U(pin);
    const unsigned long n = Len(pin);
    qorVerifyData record;
    return CodeOf([&] {
        bool show = false;
        second ? token->PreLogin2(type, p, n, record, show) : token->PreLogin(type, p, n, record, show);
        if (show && p == nullptr) LoginDialog(type, p, n, record);
        try {
            second ? token->LoginAsUser2(type, p, n, record) : token->LoginAsUser(type, p, n, record);
        } catch (...) {
            LoginCleanup(type, p, n, record);
            throw;
        }
        LoginCleanup(type, p, n, record);
    });
}

CK_RV TokenKit::LoginSO(const char* pin, bool second)
{
    return CodeOf([&] {
        second ? token->LoginAsSO2(CKU_SO, U(pin), Len(pin)) : token->LoginAsSO(CKU_SO, U(pin), Len(pin));
    });
}

CK_RV TokenKit::Logout()
{
    ISession* s = ISession::GetSession(sessions.front()->GetHandle());
    return CodeOf([&] { token->Logout(s); });
}

CK_RV TokenKit::SetPIN(const char* oldPin, const char* newPin)
{
    return CodeOf([&] { token->SetPIN(U(oldPin), Len(oldPin), U(newPin), Len(newPin)); });
}

CK_RV TokenKit::InitPIN(const char* pin) { return CodeOf([&] { token->InitPIN(U(pin), Len(pin)); }); }

std::unique_ptr<CPKCSObject> NewObject(IFileSystem::ObjectType_t type, IToken* token, CK_ULONG keyType)
{
    ObjectFactory factory;
    return ObjectFactory::NewObjectOrThrow(factory, type, token, keyType);
}

void SetAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr) throw ckeAttributeTypeInvalid();
    object.SetAttributeValue(attr, nullptr, value.empty() ? nullptr : value.data(), value.size(), false, false, false);
}

void SetULongAttr(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
    SetAttr(object, type, Bytes(p, p + sizeof value));
}

Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr || attr->pValue == nullptr) return {};
    const unsigned char* p = static_cast<const unsigned char*>(attr->pValue);
    return Bytes(p, p + attr->ulValueLen);
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::unique_ptr<CPKCSObject> LabelledObject(IToken& token, const std::string& label, size_t valueLength,
                                            unsigned long counter, unsigned char fill, IFileSystem::ObjectType_t type)
{
    auto object = NewObject(type, &token);
    SetULongAttr(*object, CKA_CLASS, type == IFileSystem::DataObject ? CKO_DATA : CKO_CERTIFICATE);
    SetAttr(*object, CKA_LABEL, Text(label));
    if (valueLength > 0) SetAttr(*object, CKA_VALUE, Bytes(valueLength, fill));
    object->SetVersionData(new BaseObjectVersionData(counter, 0, false));
    return object;
}

Bytes ImageOf(CBaseToken& token, const IPKCSObject& object, unsigned short fid)
{
    Bytes image(storage::kImageMaxLength);
    unsigned short length = static_cast<unsigned short>(image.size());
    ShortFID file(fid);
    token.DumpWEFObjectAndCalculateHash(file, &object, image.data(), &length, nullptr, nullptr);
    image.resize(length);
    return image;
}

std::string UniqueName(const char* what)
{
    static std::atomic<int> serial{0};
    return std::string(what) + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

}  // namespace TestSupport
