// The login and PIN tests' kit: the token double over the personalised card, its PINs, history and policy.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "cardsim/CnsContent.h"
#include "platform/PinDialog.h"
#include "tests/support/EnvScope.h"
#include "tests/support/RowName.h"
#include "tests/support/TokenDouble.h"
#include "tests/support/pindialog/DialogLibrary.h"
#include "token/api/ISession.h"

namespace PinsTest {

using Bytes = std::vector<unsigned char>;
using Dialog = TestSupport::DialogLibrary;
using TestSupport::CodeOf;
using TestSupport::EnvScope;
using TestSupport::RowName;
using TestSupport::TokenDouble;
namespace Card = CardSim::CnsCard;

inline unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

struct Kit : TestSupport::TokenKit {
    explicit Kit(const Card::PersonalisedOptions& options = {}) : TokenKit(options) {}
    static Card::PersonalisedOptions Biometric(bool on = true) { return {Card::Label, on}; }
    CK_RV AsUser() { return Open(), Login(Card::UserPinValue); }
    CK_RV AsSo() { return Open(), LoginSO(Card::SoPinValue); }
    // A transaction of the token around f, the login presented (and cleared after) when asked.
    CK_RV InTransaction(const std::function<void()>& f = [] {}, bool present = false, bool checkExpiry = false)
    {
        return CodeOf([&] {
            token->BeginTransaction(nullptr, present, checkExpiry);
            f();
            token->EndTransaction(nullptr, present);
        });
    }
    CK_TOKEN_INFO Info() { CK_TOKEN_INFO i{}; EXPECT_EQ(CKR_OK, CodeOf([&] { token->GetInfo(&i); })); return i; }
    bool CardLeftClean() { return NothingVerified() && token->OpenCardTransactions() == 0; }
    bool NobodyKept() { return token->LoginUser() == IToken::kLoginNobody && token->NothingKept(); }
    // VERIFY and CLEAR SECURITY STATUS commands since the last look.
    std::pair<size_t, size_t> VerifiesAndClears() { const Log l = TakeLog(); return {l.verifies, l.clears}; }
    // The card's value of a PIN (padding removed).
    std::string PinValue(uint8_t ref)
    {
        const Bytes& v = card.state().pin(ref)->value;
        return {v.begin(), std::find(v.begin(), v.end(), 0xFF)};
    }
    size_t HistoryRecords() { return RoleFile(7) ? RoleFile(7)->records.size() : 0; }
    PINsComplexityStruct Policy()
    {
        PINsComplexityStruct p;
        unsigned long n = sizeof p;
        std::memset(&p, 0, n);
        EXPECT_EQ(CKR_OK, CodeOf([&] { token->GetPINsComplexity(reinterpret_cast<unsigned char*>(&p), &n); }));
        return p;
    }
    CK_RV WritePolicy(const void* r, unsigned long n)
    {
        return CodeOf([&] { token->SetPINsComplexity(static_cast<unsigned char*>(const_cast<void*>(r)), n); });
    }
    void ChangePolicy(const std::function<void(PINsComplexityStruct&)>& change)
    {
        ASSERT_EQ(CKR_OK, AsSo());
        PINsComplexityStruct p = Policy();
        change(p);
        ASSERT_EQ(CKR_OK, WritePolicy(&p, sizeof p));
        ASSERT_EQ(CKR_OK, Logout());
    }
};

// A kit with one read-write session open.
struct OpenKit : Kit { OpenKit() { Open(); } };

// The change dialog's answer: NewLen bytes of "24613..." new; Changed by the dialog, with an undecryptable Ticket.
template <int Result, unsigned Type, unsigned long NewLen, bool Changed = false, bool Ticket = false>
int ChangeDialog(void* r)
{
    auto& rec = *static_cast<qorInitPINData*>(r);
    std::memcpy(rec.oldPin, Card::UserPinValue, rec.oldPinLen = 5);
    std::memset(rec.newPin, '7', sizeof rec.newPin);
    std::memcpy(rec.newPin, "24613", 5);
    rec.newPinLen = NewLen, rec.verificationType = Type, rec.result = Result, rec.dialogChanged = Changed;
    std::memset(rec.encTicket1, 0x11, rec.encTicket1Len = Ticket ? 128 : 0);
    return 0;
}

}  // namespace PinsTest
