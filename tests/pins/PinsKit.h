// A CNS token over the simulated personalised card for the PIN-management
// tests: the token with a look at its kept credentials, sessions on it, the
// card's PINs and command log, and the tests' own PIN-dialog library, which
// each test scripts with functions that fill the records.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/CnsContent.h"
#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "tests/cns/CnsKit.h"
#include "tests/support/TestSession.h"
#include "token/api/ISession.h"

namespace PinsTest {

using CnsTest::Rv;
using Bytes = std::vector<unsigned char>;
namespace Card = CardSim::CnsCard;

inline unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

class PinsToken : public CCnsToken {
public:
    using CCnsToken::CCnsToken;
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
    void SetFlags(CK_FLAGS flags) { m_tokenInfo.flags = flags; }
    CK_FLAGS CachedFlags() const { return m_tokenInfo.flags; }
    void SetLoginUser(unsigned long user) { m_loginUser = user; }
    unsigned char Freshness() const { return m_pinFreshnessAtLogin; }
    CryptoServices::CCryptoRSA* Rsa() const { return m_rsa; }
    using CBaseToken::FormatHexText;
    using CCnsToken::InitPINInternal;
    using CBaseToken::ReadPINsComplexity;
    using CBaseToken::WritePINsComplexity;
    using CBaseToken::WritePINsComplexity2;
};

// The tests' dialog library, loaded by the glue; each test scripts it.
struct Dialog {
    using Script = int (*)(void*);
    Dialog()
    {
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        handle = dlopen(QOR_TEST_PINDIALOG_PATH, RTLD_NOW);
        Set(nullptr, nullptr, nullptr);
    }
    ~Dialog()
    {
        Set(nullptr, nullptr, nullptr);
        qor_test::SetPinDialogLibraryPath(nullptr);
        if (handle)
            dlclose(handle);
    }
    void Set(Script login, Script init, Script set)
    {
        reinterpret_cast<void (*)(Script, Script, Script)>(dlsym(handle, "qorTestSetScripts"))(login, init, set);
    }
    void SetCardInit(int (*script)(void*, int))
    {
        reinterpret_cast<void (*)(int (*)(void*, int))>(dlsym(handle, "qorTestSetCardInitScript"))(script);
    }
    int Count(const char* name) { return reinterpret_cast<int (*)()>(dlsym(handle, name))(); }
    void* handle = nullptr;
};

struct Kit {
    explicit Kit(const Card::PersonalisedOptions& options = {})
    {
        cns.card.loadPersonalisedContent(options);
        token = std::make_unique<PinsToken>(cns.slot, cns.Talker());
        token->CheckValidity();
        cns.card.clearCommandLog();
    }
    ~Kit()
    {
        sessions.clear();
        token.reset();
    }
    CK_SESSION_HANDLE Open(bool readWrite = true)
    {
        auto* s = new TestSupport::TestSession();
        token->AddSession(s, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0));
        sessions.push_back(s);
        return s->GetHandle();
    }
    CK_RV LoginSO(const char* pin, bool second = false)
    {
        const unsigned long n = pin ? std::strlen(pin) : 0;
        return Rv([&] {
            if (second)
                token->LoginAsSO2(CKU_SO, U(pin), n);
            else
                token->LoginAsSO(CKU_SO, U(pin), n);
        });
    }
    CK_RV LoginUser(const char* pin)
    {
        const unsigned long n = std::strlen(pin);
        qorVerifyData record;
        return Rv([&] {
            bool show = false;
            token->PreLogin(CKU_USER, U(pin), n, record, show);
            token->LoginAsUser(CKU_USER, U(pin), n, record);
        });
    }
    CK_RV SetPIN(const char* oldPin, const char* newPin)
    {
        return Rv([&] {
            token->SetPIN(U(oldPin), oldPin ? std::strlen(oldPin) : 0, U(newPin), newPin ? std::strlen(newPin) : 0);
        });
    }
    CK_RV InitPIN(const char* pin)
    {
        return Rv([&] { token->InitPIN(U(pin), pin ? std::strlen(pin) : 0); });
    }
    // A session and the security officer's login on it.
    CK_RV AsSo()
    {
        Open();
        return LoginSO(Card::SoPinValue);
    }
    void Logout() { token->Logout(ISession::GetSession(sessions.back()->GetHandle())); }
    PINsComplexityStruct Policy()
    {
        PINsComplexityStruct p;
        std::memset(&p, 0, sizeof p);
        unsigned long n = sizeof p;
        EXPECT_EQ(CKR_OK, Rv([&] { token->GetPINsComplexity(reinterpret_cast<unsigned char*>(&p), &n); }));
        return p;
    }
    CK_RV WritePolicy(const void* record, unsigned long len)
    {
        return Rv([&] { token->SetPINsComplexity(static_cast<unsigned char*>(const_cast<void*>(record)), len); });
    }
    // The policy changed by the security officer, who then logs out.
    void ChangePolicy(const std::function<void(PINsComplexityStruct&)>& change)
    {
        ASSERT_EQ(CKR_OK, AsSo());
        PINsComplexityStruct p = Policy();
        change(p);
        ASSERT_EQ(CKR_OK, WritePolicy(&p, sizeof p));
        Logout();
    }
    // The card's value of a PIN (padding removed) and its tries left.
    std::string PinValue(uint8_t ref)
    {
        const Bytes& v = cns.card.state().pin(ref)->value;
        std::string s(v.begin(), v.end());
        while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF)
            s.pop_back();
        return s;
    }
    uint8_t Tries(uint8_t ref) { return cns.card.state().pin(ref)->triesLeft; }
    void SetTries(uint8_t ref, uint8_t tries)
    {
        cns.card.withState([&](CardSim::CardState& s) { s.pin(ref)->triesLeft = tries; });
    }
    // Records of the PIN-history file.
    size_t HistoryRecords()
    {
        const CnsLayout::Role* r = CnsLayout::FindRole(7);
        CardSim::CardFile* f = cns.card.state().find(CnsLayout::FullPath(*r));
        return f ? f->records.size() : 0;
    }
    bool NothingVerified() { return cns.card.state().verified.empty(); }

    CnsTest::CnsKit cns{CnsTest::CnsKit::Content::Blank};
    std::unique_ptr<PinsToken> token;
    std::vector<TestSupport::TestSession*> sessions;  // owned by the token
};

// Sets an environment variable for a scope.
struct EnvScope {
    EnvScope(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
    ~EnvScope() { unsetenv(m_name); }
    const char* m_name;
};

}  // namespace PinsTest
