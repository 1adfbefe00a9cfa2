// Secure-messaging sessions the card API opens with the simulated card: the
// key transport (the card's key read once, a fresh cryptogram per session),
// nested scopes on one session, what a refused cryptogram, a reply with a bad
// MAC and a reset leave behind, and every way out of a scope ending its session.
#include "tests/support/CardKit.h"

#include <algorithm>
#include <functional>

using namespace TestSupport;
using CardSim::Bytes;

namespace {

// What a session left in the card's log: session-key commands with a
// cryptogram and without (ends), GET KEY DATA of the transport key's parts,
// wrapped commands before the first cryptogram.
struct Tally {
    size_t cryptograms = 0, ends = 0, keyReads = 0, wrappedEarly = 0;
};

Tally Count(const std::vector<CardSim::LoggedCommand>& log)
{
    Tally t;
    for (const auto& c : log) {
        const Bytes& p = c.plain;
        if (p.size() >= 4 && p[1] == 0x2A && p[2] == 0xB8 && p[3] == 0x86) {
            (p.size() > 8 ? t.cryptograms : t.ends)++;
            EXPECT_FALSE(c.secureMessaging) << "the session-key command travels in plain";
        }
        t.keyReads += p.size() >= 3 && p[1] == 0x2A && (p[2] & 0xFE) == 0x8A;
        t.wrappedEarly += c.secureMessaging && t.cryptograms == 0;
    }
    return t;
}

CK_RV Random(CnsCardAPI& api, unsigned long n = 16)
{
    Bytes b(n);
    return Rv([&] { api.GetRandom(n, b.data()); });
}

// A user-PIN verification inside a session scope (pin null: refused
// before anything is sent); its code. Inside the session the PIN goes wrapped.
CK_RV InScope(CardKit& k, const char* pin)
{
    const std::string v = pin ? pin : "";
    return Rv([&] {
        IBaseCardAPI::CSecureMessaging s(k.api());
        EXPECT_GE(k.api().SecureMessagingDepth(), 1);
        k.api().VerifyPIN(CardKit::UserPin(), pin ? U(v) : nullptr, pin ? v.size() : 4);
        for (const auto& c : k.card().commandLog())
            EXPECT_TRUE(c.plain.size() < 2 || c.plain[1] != 0x20 || c.secureMessaging);
    });
}

TEST(Session, OpensClosesAndFailsAsDecided)
{
    struct Row {
        const char* name;
        std::function<void(CardKit&)> body;
        size_t cryptograms, ends, keyReads;
    };
    const Row rows[] = {
        {"start, command, end",
         [](CardKit& k) {
             ASSERT_EQ(CKR_OK, Rv([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 1);
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_TRUE(k.card().state().sm.ivFromChallenge);
             EXPECT_EQ(CKR_OK, Random(k.api()));
             k.api().EndSecureMessaging();
         }, 1, 1, 2},
        {"nested scopes share one cryptogram",
         [](CardKit& k) {
             IBaseCardAPI::CSecureMessaging outer(k.api());
             {
                 IBaseCardAPI::CSecureMessaging inner(k.api());
                 EXPECT_EQ(k.api().SecureMessagingDepth(), 2);
                 EXPECT_EQ(CKR_OK, Random(k.api()));
             }
             EXPECT_EQ(k.api().SecureMessagingDepth(), 1);
             EXPECT_EQ(CKR_OK, Random(k.api()));  // still wrapped: the session goes on
         }, 1, 1, 2},
        {"the transport key is read once per card",
         [](CardKit& k) {
             for (int i = 0; i < 3; ++i) {
                 IBaseCardAPI::CSecureMessaging s(k.api());
                 EXPECT_EQ(CKR_OK, Random(k.api()));
             }
         }, 3, 3, 2},
        {"a refused cryptogram",
         [](CardKit& k) {
             ASSERT_EQ(CKR_OK, Rv([&] { IBaseCardAPI::CSecureMessaging warm(k.api()); }));  // the key is read
             k.take();
             k.card().injectFault(CardSim::Fault::statusWord(0x6A80, 0x2A));
             EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
             EXPECT_EQ(CKR_OK, Random(k.api()));  // plain again
             for (const auto& c : k.card().commandLog())
                 EXPECT_FALSE(c.secureMessaging);
             // The next session reads the key again and opens.
             IBaseCardAPI::CSecureMessaging again(k.api());
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_EQ(CKR_OK, Random(k.api()));
         }, 2, 1, 2},
        {"a card without the transport key",
         [](CardKit& k) {
             k.card().withState([](CardSim::CardState& s) {
                 auto& objects = s.mf->objects;
                 auto transport = [](const std::unique_ptr<CardSim::SecurityObject>& o) {
                     return o->ref() == CnsLayout::kKeyTransportKey;
                 };
                 for (const auto& o : objects)
                     if (transport(o))
                         s.forget(o.get());
                 objects.erase(std::remove_if(objects.begin(), objects.end(), transport), objects.end());
             });
             EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
         }, 0, 0, 0},
        {"a bad MAC in a reply",
         [](CardKit& k) {
             IBaseCardAPI::CSecureMessaging s(k.api());
             Bytes b(8);
             unsigned short len = 8;
             auto read = [&] { k.api().ReadBinary(CardKit::RoleFile(16), 0, &len, b.data()); };
             k.card().injectFault(CardSim::Fault::badReplyMac(0xB0));
             EXPECT_EQ(CKR_DEVICE_ERROR, Rv(read));
             EXPECT_EQ(CKR_OK, Rv(read));  // the next exchange checks out
         }, 1, 1, 2},
        {"a reset in a session, then a new session",
         [](CardKit& k) {
             {
                 IBaseCardAPI::CSecureMessaging s(k.api());
                 k.card().reset();
                 // The card forgot the keys: it refuses what still comes wrapped.
                 EXPECT_EQ(CKR_DEVICE_ERROR, Random(k.api()));
             }
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
             IBaseCardAPI::CSecureMessaging fresh(k.api());
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_EQ(CKR_OK, Random(k.api()));
         }, 2, 2, 2},
        // Rows "BalancedOnEveryWayOut": a scope ends its session however it is left.
        {"BalancedOnEveryWayOut: card refusal inside",
         [](CardKit& k) { EXPECT_EQ(CKR_PIN_INCORRECT, InScope(k, "00000")); }, 1, 1, 2},
        {"BalancedOnEveryWayOut: argument refusal inside",
         [](CardKit& k) { EXPECT_EQ(CKR_ARGUMENTS_BAD, InScope(k, nullptr)); }, 1, 1, 2},
        {"BalancedOnEveryWayOut: nested, thrown inside",
         [](CardKit& k) {
             EXPECT_EQ(CKR_PIN_INCORRECT, Rv([&] {
                           IBaseCardAPI::CSecureMessaging outer(k.api());
                           InScope(k, "00000");
                           throw ckePinIncorrect();
                       }));
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: a session inside an operation",
         [](CardKit& k) {
             const std::string wrong = "00000";
             unsigned char t[24];
             unsigned long n = sizeof t;
             EXPECT_EQ(CKR_PIN_INCORRECT, Rv([&] {
                           IBaseCardAPI::CSecureMessaging s(k.api());
                           k.api().SecureVerifyPINAndGetTicket(CardKit::UserPin(), U(wrong), wrong.size(), t, &n);
                       }));
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: the card pulled inside",
         [](CardKit& k) {
             k.card().injectFault(CardSim::Fault::dropConnection(0x20));
             EXPECT_EQ(CKR_DEVICE_ERROR, InScope(k, CardSim::DemoCard::UserPinValue));
         }, 1, 0, 2},
        {"BalancedOnEveryWayOut: left open, ended with the card API",
         [](CardKit& k) {
             k.api().StartSecureMessaging();
             k.connect();  // the card API goes with its talker
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: an end without a start", [](CardKit& k) { k.api().EndSecureMessaging(); }, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CardKit k(DemoContent);
        k.take();
        r.body(k);
        EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
        EXPECT_FALSE(k.card().state().sm.sessionKeys);
        const Tally t = Count(k.take());
        EXPECT_EQ(t.cryptograms, r.cryptograms);
        EXPECT_EQ(t.ends, r.ends);
        EXPECT_EQ(t.keyReads, r.keyReads);
        EXPECT_EQ(t.wrappedEarly, 0u);
    }
}

// Inside a session every command but the frame's own goes wrapped; after it, plain again.
TEST(Session, CommandsOfASessionAreWrapped)
{
    CardKit k(DemoContent);
    k.verifyUser();
    Bytes b(8);
    unsigned short len = 8;
    {
        IBaseCardAPI::CSecureMessaging s(k.api());
        k.take();
        EXPECT_EQ(CKR_OK, Rv([&] { k.api().ReadBinary(CardKit::RoleFile(16), 0, &len, b.data()); }));
        for (const auto& c : k.take())
            EXPECT_TRUE(c.secureMessaging || c.plain[1] == 0x84 || c.plain[1] == 0x86) << int(c.plain[1]);
    }
    k.take();
    EXPECT_EQ(CKR_OK, Random(k.api()));
    for (const auto& c : k.take())
        EXPECT_FALSE(c.secureMessaging);
}

}  // namespace
