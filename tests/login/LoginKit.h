// A CNS token over the simulated card for the login tests: the token with
// a look at its kept credentials, sessions opened on it, the card's command
// log read as VERIFY and CLEAR commands, and the login driven as C_Login
// drives it (PreLogin, the dialog when no PIN is given, LoginAsUser,
// LoginCleanup).
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "tests/cns/CnsKit.h"
#include "tests/support/TestSession.h"
#include "token/api/ISession.h"

namespace LoginTest {

using CnsTest::Rv;

class ProbeToken : public CCnsToken {
public:
    using CCnsToken::CCnsToken;
    // Every kept credential is empty (values and lengths).
    bool NothingKept() const
    {
        for (unsigned c = 0; c < kCredentialCount; ++c) {
            if (m_credentialLengths[c] != 0)
                return false;
            for (unsigned i = 0; i < kCredentialSize; ++i)
                if (m_credentials[c][i] != 0)
                    return false;
        }
        return true;
    }
    std::string Kept(ECredential c) const
    {
        return std::string(reinterpret_cast<const char*>(m_credentials[c]), m_credentialLengths[c]);
    }
    void Keep(ECredential c, const std::string& value)
    {
        std::memcpy(m_credentials[c], value.data(), value.size());
        m_credentialLengths[c] = static_cast<std::uint32_t>(value.size());
    }
    // The security officer as logged in with this PIN (the SO login is not
    // this suite's): later transactions present it.
    void ActAsSO(const std::string& pin)
    {
        m_loginUser = kLoginSO;
        Keep(eCredUserPin, pin);
    }
    // A login whose lifetime of `minutes` began `ago` seconds back.
    void LifetimeStarted(std::uint32_t minutes, time_t ago)
    {
        m_loginLifetimeInForce = true;
        m_loginLifetime = minutes;
        m_loginTime = time(nullptr) - ago;
    }
    void ForgetKept() { WipeCredentials(); }
    void MarkUnrecognised() { m_tokenState = kStateInRecognition; }
    void SetFlags(CK_FLAGS flags) { m_tokenInfo.flags = flags; }
    CK_FLAGS CachedFlags() const { return m_tokenInfo.flags; }
    bool PinExpiredFlag() const { return m_userPinExpired; }
    long SigningCounter() const { return m_signingCounter; }
};

struct Kit {
    explicit Kit(const CardSim::CnsCard::PersonalisedOptions& options = {})
    {
        cns.card.loadPersonalisedContent(options);
        token = std::make_unique<ProbeToken>(cns.slot, cns.Talker());
        token->CheckValidity();
        cns.card.clearCommandLog();
    }
    ~Kit()
    {
        sessions.clear();
        token.reset();
    }

    // A session on the token (read-write unless asked).
    CK_SESSION_HANDLE Open(bool readWrite = true)
    {
        auto* s = new TestSupport::TestSession();
        token->AddSession(s, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0));
        sessions.push_back(s);
        return s->GetHandle();
    }

    // As C_Login with a PIN (null: the dialog).
    CK_RV Login(const char* pin, CK_USER_TYPE type = CKU_USER, bool second = false)
    {
        unsigned char* p = reinterpret_cast<unsigned char*>(const_cast<char*>(pin));
        const unsigned long n = pin ? std::strlen(pin) : 0;
        qorVerifyData record;
        return Rv([&] {
            bool show = false;
            if (second)
                token->PreLogin2(type, p, n, record, show);
            else
                token->PreLogin(type, p, n, record, show);
            if (show && p == nullptr)
                LoginDialog(type, p, n, record);
            try {
                if (second)
                    token->LoginAsUser2(type, p, n, record);
                else
                    token->LoginAsUser(type, p, n, record);
            } catch (...) {
                LoginCleanup(type, p, n, record);
                throw;
            }
            LoginCleanup(type, p, n, record);
        });
    }

    CK_RV Logout()
    {
        ISession* s = ISession::GetSession(sessions.front()->GetHandle());
        return Rv([&] { token->Logout(s); });
    }

    // Commands since the last TakeLog, by kind.
    struct Counts {
        size_t verifies = 0;  // VERIFY with a PIN
        size_t clears = 0;    // CLEAR SECURITY STATUS
        size_t all = 0;
    };
    Counts TakeLog()
    {
        Counts c;
        for (const auto& cmd : cns.card.commandLog()) {
            const auto& b = cmd.plain;
            ++c.all;
            if (b.size() > 5 && b[1] == 0x20)
                ++c.verifies;
            if (b.size() > 1 && b[0] == 0x80 && b[1] == 0x28)
                ++c.clears;
        }
        cns.card.clearCommandLog();
        return c;
    }
    // Nothing the card verified is left.
    bool NothingVerified() { return cns.card.state().verified.empty(); }
    uint8_t UserTries() { return cns.card.state().pin(CnsLayout::kUserPin)->triesLeft; }
    void SetTries(uint8_t ref, uint8_t tries)
    {
        cns.card.withState([&](CardSim::CardState& s) { s.pin(ref)->triesLeft = tries; });
    }

    CnsTest::CnsKit cns{CnsTest::CnsKit::Content::Blank};
    std::unique_ptr<ProbeToken> token;
    std::vector<TestSupport::TestSession*> sessions;  // owned by the token
};

// The tests' dialog library, loaded by the glue; each test scripts it.
struct Dialog {
    using Script = int (*)(void*);
    Dialog()
    {
        qor_test::SetPinDialogLibraryPath(QOR_LOGIN_PINDIALOG_PATH);
        handle = dlopen(QOR_LOGIN_PINDIALOG_PATH, RTLD_NOW);
    }
    ~Dialog()
    {
        Set(nullptr);
        qor_test::SetPinDialogLibraryPath(nullptr);
        if (handle)
            dlclose(handle);
    }
    void Set(Script s) { reinterpret_cast<void (*)(Script)>(dlsym(handle, "qorTestSetLoginScript"))(s); }
    int Count(const char* name) { return reinterpret_cast<int (*)()>(dlsym(handle, name))(); }
    void* handle = nullptr;
};

}  // namespace LoginTest
