// PINs through the card API: the verification mappings walked with the
// card's own try counters, the counters as the API reports them, change,
// invalidation and the checks of what kind of identifier names a PIN. The
// secure-messaging sessions the signature PINs need: the key transport (the
// card's key read once, a fresh cryptogram per session), nested scopes on one
// session, what a refused cryptogram, a reply with a bad MAC and a reset
// leave behind, and every way out of a scope ending its session.
#include "tests/support/CardKit.h"

#include "cardsim/CardCrypto.h"

#include <algorithm>
#include <functional>
#include <tuple>

using namespace TestSupport;
using CardSim::Bytes;

namespace {

// A security object put in the token DF before the test.
void AddObject(CardKit& k, std::function<void(CardSim::SecurityObject&)> make)
{
    k.card().withState([&](CardSim::CardState& s) {
        auto o = std::make_unique<CardSim::SecurityObject>();
        make(*o);
        s.find({CnsLayout::kTokenDF})->addObject(std::move(o));
    });
}

TEST(Pins, VerificationWalksTheTryCounterToTheBlock)
{
    CardKit k(DemoContent);
    // The PIN, the code, the tries left on the card and the flags after it.
    const std::tuple<const char*, CK_RV, uint8_t, CK_FLAGS> steps[] = {
        {"00000", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"12345", CKR_OK, 3, 0},
        {"1", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"2", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_FINAL_TRY},
        {"3", CKR_PIN_INCORRECT, 0, CKF_USER_PIN_LOCKED},   // the card answers 63C0
        {"12345", CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED},  // 6983
    };
    for (const auto& [pin, want, triesAfter, flags] : steps) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(want, k.verify(CardKit::UserPin(), pin));
        EXPECT_EQ(k.card().state().pin(CnsLayout::kUserPin)->triesLeft, triesAfter);
        unsigned char tries[2] = {0xEE, 0xEE};
        k.api().GetUserPINRemainingAttempts(tries, 2);
        EXPECT_EQ(tries[0], triesAfter);
        EXPECT_EQ(tries[1], triesAfter);
        EXPECT_EQ(k.api().GetPINRemainingAttempts(CKU_USER, false), flags);
    }
}

TEST(Pins, OtherVerdictsAndIdentifierKinds)
{
    CardKit k(DemoContent);
    const std::string pin = "12345";
    EXPECT_EQ(CKR_PIN_INVALID, k.verify(BSOInCNSPathDFFID(CnsLayout::Path{CnsLayout::kTokenDF}, 0x33), pin));
    EXPECT_EQ(CKR_FUNCTION_FAILED, k.verify(BSOFID(0x10), pin));
    unsigned char so = 0;
    k.api().GetSOPINRemainingAttempts(&so, 1, false);
    EXPECT_EQ(so, 3);
    EXPECT_EQ(k.api().GetPINRemainingAttempts(CKU_SO, false), 0u);
    EXPECT_TRUE(k.api().CanBeUnlocked(CardKit::UserPin()));
    EXPECT_FALSE(k.api().CanBeUnlocked(CardKit::SoPin()));
    EXPECT_FALSE(k.api().IsSOPINChalResp());
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, Rv([&] { k.api().VerifyTicket(CardKit::UserPin(), U(pin), 4); }));
    unsigned char ticket[24];
    unsigned long tlen = sizeof ticket;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, Rv([&] {
                  k.api().ExternalAuthenticateAndDeriveTicket(CardKit::SoPin(), U(pin), 5, ticket, &tlen, 0);
              }));
    // Tickets of CNS cards: a plain verification, the ticket left empty.
    unsigned int ulen = sizeof ticket;
    k.api().VerifyPINAndGetTicket(CardKit::UserPin(), U(pin), pin.size(), ticket, &ulen);
    EXPECT_EQ(ulen, 0u);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kUserPin));
    // A verified PIN still reports its tries.
    unsigned char tries[1];
    k.api().GetUserPINRemainingAttempts(tries, 1);
    EXPECT_EQ(tries[0], 3);
}

TEST(Pins, ChangeAndInvalidate)
{
    CardKit k(DemoContent);
    k.verifyUser();
    const std::string fresh = "54321";
    k.api().ChangePIN(CardKit::UserPin(), U(fresh), fresh.size(), false, nullptr, 0, nullptr, 0);
    EXPECT_EQ(k.card().state().pin(CnsLayout::kUserPin)->value, CardSim::CardState::paddedPin(fresh));
    k.api().InvalidatePIN(CKU_USER);
    EXPECT_FALSE(k.card().state().isVerified(CnsLayout::kUserPin));
    EXPECT_EQ(CKR_OK, k.verify(CardKit::UserPin(), fresh));
    k.verifySo();
    k.api().InvalidatePIN(CKU_SO);
    EXPECT_FALSE(k.card().state().isVerified(CnsLayout::kSoPin));
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kUserPin));

    const std::string ds = CardSim::DemoCard::DsPinValue;
    // The signature PIN in plain: refused by the card, no try spent.
    EXPECT_EQ(CKR_FUNCTION_FAILED, k.verify(CardKit::RolePin(20), ds));
    EXPECT_EQ(k.card().state().pin(CnsLayout::kDsPin)->triesLeft, 3);
    {
        IBaseCardAPI::CSecureMessaging session(k.api());
        EXPECT_EQ(CKR_OK, k.verify(CardKit::RolePin(20), ds));
    }
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kDsPin));
    k.api().InvalidatePINByFID2(1, CardKit::RolePin(20));
    EXPECT_FALSE(k.card().state().isVerified(CnsLayout::kDsPin));
    EXPECT_EQ(CKR_FUNCTION_FAILED, Rv([&] { k.api().InvalidatePINByFID2(1, ShortFID(0x40)); }));
}

TEST(Pins, ABlockedSignaturePinIsRecorded)
{
    CardKit k(DemoContent);
    const std::string wrong = "00000";
    unsigned char tries = 0;
    {
        IBaseCardAPI::CSecureMessaging session(k.api());
        for (uint8_t left : {2, 1, 0}) {
            EXPECT_EQ(CKR_PIN_INCORRECT, k.verify(CardKit::RolePin(20), wrong));
            k.api().GetDSPINRemainingAttempts(tries);
            EXPECT_EQ(tries, left);
        }
        EXPECT_FALSE(k.api().IsDSPinBlocked());
        EXPECT_EQ(CKR_PIN_LOCKED, k.verify(CardKit::RolePin(20), wrong));
        EXPECT_TRUE(k.api().IsDSPinBlocked());
    }
    k.api().GetDSPUKRemainingAttempts(tries);
    EXPECT_EQ(tries, 5);
    k.api().GetDSPINRemainingAttemptsSecured(tries);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
}

TEST(Pins, ExternalAuthenticationAnswersTheCardsChallenge)
{
    CardKit k(DemoContent);
    const Bytes key = Pattern(16, 40);
    AddObject(k, [&](CardSim::SecurityObject& o) {
        o.id = 0x0030;
        o.kind = CardSim::SecurityObject::Kind::ChallengeKey;
        o.value = key;
        o.tryLimit = o.triesLeft = 3;
    });
    const BSOInCNSPathDFFID fid(CnsLayout::Path{CnsLayout::kTokenDF}, 0x30);
    for (bool right : {false, true}) {
        Bytes challenge(8), answer;
        k.api().GetRandom(8, challenge.data());
        ASSERT_TRUE(CardSim::CardCrypto::desEncrypt(key, challenge, answer));
        if (!right)
            answer[0] ^= 1;
        unsigned char ticket[8];
        unsigned long n = sizeof ticket;
        EXPECT_EQ(right ? CKR_OK : CKR_DEVICE_ERROR, Rv([&] {
                      k.api().ExternalAuthenticateAndGetTicket(answer.data(), answer.size(), ticket, &n, &fid);
                  }));
        EXPECT_EQ(k.card().state().isVerified(0x30), right);
    }
}

TEST(Pins, BiometricFingersTicketsAndCardType8)
{
    CardKit k(DemoContent);
    const Bytes ticket = Pattern(16, 5), pub4 = Pattern(40, 6);
    AddObject(k, [&](CardSim::SecurityObject& o) {
        o.id = CnsLayout::kBiometric;
        o.kind = CardSim::SecurityObject::Kind::Biometric;
        o.fingers[1].publicData = Pattern(30, 1);
        o.fingers[4].publicData = pub4;
        o.fingers[10].publicData = Pattern(10, 3);
        o.ticket = ticket;
    });
    bool fingers[10];
    k.api().GetFinger(fingers);
    const bool want[10] = {true, false, false, true, false, false, false, false, false, true};
    EXPECT_TRUE(std::equal(fingers, fingers + 10, want));
    unsigned char buf[64];
    unsigned int len = sizeof buf;
    k.api().GetBiometricKeyPublicData(4, buf, &len);
    EXPECT_EQ(Bytes(buf, buf + len), pub4);
    len = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Rv([&] { k.api().GetBiometricKeyPublicData(4, buf, &len); }));
    const bool remove[10] = {true, false, false, false, false, false, false, false, false, true};
    k.api().RemoveFingers(remove);
    k.api().GetFinger(fingers);
    const bool left[10] = {false, false, false, true, false, false, false, false, false, false};
    EXPECT_TRUE(std::equal(fingers, fingers + 10, left));
    k.api().VerifyBioTicket(CardKit::RolePin(24), ticket.data(), ticket.size());
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
    EXPECT_EQ(CKR_DEVICE_ERROR, Rv([&] { k.api().VerifyBioTicket(CardKit::RolePin(24), buf, 16); }));

    // A card of type 8 reports one try for both.
    CnsCardAPI type8(k.t(), CNSLib::CARD_TYPE_8);
    unsigned char tries[2] = {};
    k.take();
    type8.GetUserPINRemainingAttempts(tries, 2);
    EXPECT_EQ(tries[0], 1);
    EXPECT_EQ(tries[1], 1);
    EXPECT_TRUE(k.take().empty());
}

TEST(Pins, SecureMessagingKeysAreMadeOnTheCard)
{
    CardKit k(DemoContent);
    k.verifySo();
    k.api().GenerateSMKey();
    CardSim::CardFile* token = k.file({CnsLayout::kTokenDF});
    const CardSim::SecurityObject* enc = token->object(0x1000 | CnsLayout::kSmKeyEnc);
    const CardSim::SecurityObject* mac = token->object(0x1000 | CnsLayout::kSmKeyMac);
    ASSERT_TRUE(enc && mac);
    EXPECT_NE(enc->value, mac->value);
    EXPECT_EQ(enc->kind, CardSim::SecurityObject::Kind::SmKey);
}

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
