// The token double and its kit (see TokenDouble.h).
#include "tests/support/TokenDouble.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cns/CnsFiles.h"
#include "objects/ObjectFactory.h"
#include "platform/IpcKey.h"
#include "platform/PinDialog.h"
#include "token/api/ISession.h"
#include "token/storage/ObjectImage.h"
#include "token/storage/SharedLayout.h"

namespace TestSupport {

DoubleSlot::DoubleSlot(const std::string& reader)
    : m_name(reader.empty() ? UniqueName("QOR double ") : reader), m_own(reader.empty()) {}

DoubleSlot::~DoubleSlot()
{
    // The shared area's lock and key files outlive the area; a named reader may serve the test's other processes.
    if (!m_own) return;
    const std::string name = std::string(storage::kSharedAreaTag) + m_name;
    try { for (bool semaphore : {true, false}) qor_platform_detail::RemoveUsersIpc(name, semaphore); } catch (...) {}
}

TokenKit::TokenKit(const Setup& setup) : slot(setup.reader), m_userVerified(setup.userVerified)
{
    if (setup.content == Content::Personalised) card.loadPersonalisedContent(setup.personalised);
    if (setup.content == Content::Blank) card.loadBlankContent();
    if (setup.content == Content::Demo) card.loadDemoContent(1024);
    if (!setup.image.empty()) card.useImage(setup.image);  // made from the content when missing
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

TokenKit::Other TokenKit::SecondToken(CardSim::Card* other)
{
    Other second;
    second.talker = NewTalker(other ? *other : card);
    second.token = std::make_unique<TokenDouble>(slot, static_cast<CNSLib::IApduTalker*>(second.talker.get()));
    second->CheckValidity();
    if (m_userVerified) VerifyUser(second.token.get());
    return second;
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
