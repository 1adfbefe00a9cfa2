// PINs, secure-messaging sessions and keys through the card API, checked against the card's state.
#include "tests/support/CardKit.h"

#include "cardsim/CardCrypto.h"
#include "token/storage/DsKeyFile.h"

#include <map>
#include <set>

using namespace TestSupport;
using CardSim::Bytes;
using CardSim::SecurityObject;

namespace {

// The demonstration card with the user PIN verified.
struct UserKit : CardKit {
    // Every test built on this kit starts with the user PIN already verified, and on the extended
    // personality unless another one is passed.
    explicit UserKit(const CardSim::Personality& p = CardSim::Personality::extended()) : CardKit(p, DemoContent)
    {
        verifyUser();
    }
};

// A security object put in the token DF before the test.
void AddObject(CardKit& k, std::function<void(SecurityObject&)> make)
{
    // The caller's lambda fills in a fresh object. The object is then moved into the token DF's
    // object list inside withState, so the card state owns it and o is left empty.
    auto o = std::make_unique<SecurityObject>();
    make(*o);
    k.card().withState([&](CardSim::CardState& s) { s.find({CnsLayout::kTokenDF})->addObject(std::move(o)); });
}

// The user PIN starts with three tries. The first three wrong PINs step the counter down to 2, 1
// and 0, each with its own flag. After that, even the right PIN is answered as locked.
TEST(Pins, VerificationWalksTheTryCounterToTheBlock)
{
    CardKit k(DemoContent);
    // "3": the card answers 63C0, then 6983; a right PIN restoring the tries: UserLogin.WrongPinsCountDownToLocked.
    const struct { const char* pin; CK_RV want; uint8_t triesAfter; CK_FLAGS flags; } steps[] = {
        {"1", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW}, {"2", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_FINAL_TRY},
        {"3", CKR_PIN_INCORRECT, 0, CKF_USER_PIN_LOCKED}, {"12345", CKR_PIN_LOCKED, 0, CKF_USER_PIN_LOCKED}};
    for (const auto& [pin, want, triesAfter, flags] : steps) {
        SCOPED_TRACE(pin);
        EXPECT_EQ(want, k.verify(CardKit::UserPin(), pin));
        EXPECT_EQ(k.card().state().pin(CnsLayout::kUserPin)->triesLeft, triesAfter);
        // Both bytes are pre-filled with 0xEE, so a byte the call leaves unwritten makes the check
        // below fail.
        unsigned char tries[2] = {0xEE, 0xEE};
        k.api().GetUserPINRemainingAttempts(tries, 2);
        // Each of the two bytes carries the same count, so the 16-bit value is triesAfter times
        // 257. For example, 2 tries left gives 0x0202, which is 514.
        EXPECT_EQ(tries[0] * 256 + tries[1], triesAfter * 257);
        // GetPINRemainingAttempts answers with token flags rather than a number: count-low,
        // final-try or locked, one for each step.
        EXPECT_EQ(k.api().GetPINRemainingAttempts(CKU_USER, false), flags);
    }
}

TEST(Pins, OtherVerdictsAndIdentifierKinds)
{
    CardKit k(DemoContent);
    const std::string pin = "12345";
    // A BSO in the token DF with id 0x33 and a bare BSOFID(0x10) are rejected with two different
    // codes. The PIN value is the same for both.
    EXPECT_EQ(CKR_PIN_INVALID, k.verify(BSOInCNSPathDFFID(CnsLayout::Path{CnsLayout::kTokenDF}, 0x33), pin));
    EXPECT_EQ(CKR_FUNCTION_FAILED, k.verify(BSOFID(0x10), pin));
    // This 24-byte buffer is reused as the output of several calls below. It starts zeroed.
    unsigned char ticket[24] = {};
    k.api().GetSOPINRemainingAttempts(ticket, 1, false);
    EXPECT_EQ(ticket[0], 3);
    // With all three SO tries left, no low, final or locked flag is raised, so the answer is 0.
    EXPECT_EQ(k.api().GetPINRemainingAttempts(CKU_SO, false), 0u);
    EXPECT_TRUE(k.api().CanBeUnlocked(CardKit::UserPin()));
    EXPECT_FALSE(k.api().CanBeUnlocked(CardKit::SoPin()));
    EXPECT_FALSE(k.api().IsSOPINChalResp());
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, CodeOf([&] { k.api().VerifyTicket(CardKit::UserPin(), U(pin), 4); }));
    // The two ticket calls take their length through different pointer types, so each gets its own
    // variable of the matching width.
    unsigned long tlen = sizeof ticket;
    unsigned int ulen = sizeof ticket;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, CodeOf([&] {
                  k.api().ExternalAuthenticateAndDeriveTicket(CardKit::SoPin(), U(pin), 5, ticket, &tlen, 0);
              }));
    // Tickets of CNS cards: a plain verification, the ticket left empty; a verified PIN still reports its tries.
    k.api().VerifyPINAndGetTicket(CardKit::UserPin(), U(pin), pin.size(), ticket, &ulen);
    // On this card a ticket call only verifies the PIN. The reported length comes back as 0 and
    // nothing is written.
    EXPECT_EQ(ulen, 0u);
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kUserPin));
    k.api().GetUserPINRemainingAttempts(ticket, 1);
    EXPECT_EQ(ticket[0], 3);
}

// The user PIN's change: SetPin2Table; its invalidation after a login: UserLogin.WrongPinsCountDownToLocked.
TEST(Pins, ChangeAndInvalidate)
{
    UserKit k;
    // The SO PIN is verified on top of the user PIN, so the test can show that invalidating one
    // leaves the other in place.
    k.verifySo();
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().InvalidatePIN(CKU_SO); }));
    EXPECT_FALSE(k.card().state().isVerified(CnsLayout::kSoPin));
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kUserPin));
    const std::string ds = CardSim::DemoCard::DsPinValue;
    // The signature PIN in plain: refused by the card, no try spent.
    EXPECT_EQ(CKR_FUNCTION_FAILED, k.verify(CardKit::RolePin(20), ds));
    EXPECT_EQ(k.card().state().pin(CnsLayout::kDsPin)->triesLeft, 3);
    {
        // The scope opens a secure-messaging session, and its destructor ends the session at the
        // closing brace. The verified state set inside survives that end, as the check after the
        // block shows.
        IBaseCardAPI::CSecureMessaging session(k.api());
        EXPECT_EQ(CKR_OK, k.verify(CardKit::RolePin(20), ds));
    }
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kDsPin));
    // The signature PIN is invalidated through the role FID with a first argument of 1. The same
    // call with ShortFID(0x40) fails, as the line after shows.
    EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().InvalidatePINByFID2(1, CardKit::RolePin(20)); }));
    EXPECT_FALSE(k.card().state().isVerified(CnsLayout::kDsPin));
    EXPECT_EQ(CKR_FUNCTION_FAILED, CodeOf([&] { k.api().InvalidatePINByFID2(1, ShortFID(0x40)); }));
}

TEST(Pins, ABlockedSignaturePinIsRecorded)
{
    CardKit k(DemoContent);
    const std::string wrong = "00000";
    unsigned char tries = 0;
    {
        // The whole sequence runs in a session, because the signature PIN is refused when sent in
        // plain, as ChangeAndInvalidate shows.
        IBaseCardAPI::CSecureMessaging session(k.api());
        // Three wrong PINs bring the counter from 3 down to 2, 1 and 0, read back after each
        // attempt.
        for (uint8_t left : {2, 1, 0}) {
            EXPECT_EQ(CKR_PIN_INCORRECT, k.verify(CardKit::RolePin(20), wrong));
            k.api().GetDSPINRemainingAttempts(tries);
            EXPECT_EQ(tries, left);
        }
        // A counter at 0 is not yet recorded as blocked. Only the card's locked answer to the
        // fourth attempt sets the blocked state.
        EXPECT_FALSE(k.api().IsDSPinBlocked());
        EXPECT_EQ(CKR_PIN_LOCKED, k.verify(CardKit::RolePin(20), wrong));
        EXPECT_TRUE(k.api().IsDSPinBlocked());
    }
    // The PUK is never presented, so it keeps its five tries.
    k.api().GetDSPUKRemainingAttempts(tries);
    EXPECT_EQ(tries, 5);
    // This read is made after the session has ended, and it still reports 0 for the blocked PIN.
    k.api().GetDSPINRemainingAttemptsSecured(tries);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
}

TEST(Pins, ExternalAuthenticationAnswersTheCardsChallenge)
{
    CardKit k(DemoContent);
    // The 16-byte key is stored in the object below and also used locally to compute the expected
    // answer.
    const Bytes key = Pattern(16, 40);
    AddObject(k, [&](SecurityObject& o) {
        o.id = 0x0030, o.kind = SecurityObject::Kind::ChallengeKey, o.value = key;
        // The object allows three tries, so the single wrong answer in the loop leaves room for
        // the right one.
        o.tryLimit = o.triesLeft = 3;
    });
    const BSOInCNSPathDFFID fid(CnsLayout::Path{CnsLayout::kTokenDF}, 0x30);
    // The wrong answer runs first. This checks that a failure leaves the object unverified and
    // still lets a later right answer pass.
    for (bool right : {false, true}) {
        Bytes challenge(8), answer;
        // The random bytes come from the card, which holds them as its challenge. The answer is
        // that challenge DES-encrypted with the object's key.
        k.api().GetRandom(8, challenge.data());
        ASSERT_TRUE(CardSim::CardCrypto::desEncrypt(key, challenge, answer));
        // The !right term is 1 only in the wrong round, so the answer is altered in exactly one
        // bit of its first byte.
        answer[0] ^= !right;
        unsigned char ticket[8];
        unsigned long n = sizeof ticket;
        // A wrong cryptogram comes back as a device error, not as a PIN verdict.
        EXPECT_EQ(right ? CKR_OK : CKR_DEVICE_ERROR, CodeOf([&] {
                      k.api().ExternalAuthenticateAndGetTicket(answer.data(), answer.size(), ticket, &n, &fid);
                  }));
        EXPECT_EQ(k.card().state().isVerified(0x30), right);
    }
}

TEST(Pins, BiometricFingersTicketsAndCardType8)
{
    CardKit k(DemoContent);
    const Bytes ticket = Pattern(16, 5), pub4 = Pattern(40, 6);
    AddObject(k, [&](SecurityObject& o) {
        o.id = CnsLayout::kBiometric, o.kind = SecurityObject::Kind::Biometric, o.ticket = ticket;
        // Fingers are numbered 1 to 10, and GetFinger reports them in slots 0 to 9. Fingers 1, 4
        // and 10 therefore show up in slots 0, 3 and 9.
        o.fingers[1].publicData = Pattern(30, 1), o.fingers[4].publicData = pub4;
        o.fingers[10].publicData = Pattern(10, 3);
    });
    bool fingers[10];
    // The bool flags are copied into a string of 0 and 1 characters, so the whole array can be
    // compared in one go.
    const auto have = [&] { k.api().GetFinger(fingers); return std::string(fingers, fingers + 10); };
    EXPECT_EQ(have(), std::string({1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    unsigned char buf[64];
    unsigned int len = sizeof buf;
    // Finger 4's public data is 40 bytes long and fits in the 64-byte buffer. On return, len is
    // set to 40.
    k.api().GetBiometricKeyPublicData(4, buf, &len);
    EXPECT_EQ(Bytes(buf, buf + len), pub4);
    // A 10-byte buffer is smaller than the 40 bytes held for finger 4, so the call fails with
    // buffer-too-small.
    len = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { k.api().GetBiometricKeyPublicData(4, buf, &len); }));
    // Slots 0 and 9 are marked for removal, which takes away fingers 1 and 10 and leaves only
    // finger 4.
    const bool remove[10] = {true, false, false, false, false, false, false, false, false, true};
    k.api().RemoveFingers(remove);
    EXPECT_EQ(have(), std::string({0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // The ticket stored in the biometric object is presented, and the object becomes verified.
    k.api().VerifyBioTicket(CardKit::RolePin(24), ticket.data(), ticket.size());
    EXPECT_TRUE(k.card().state().isVerified(CnsLayout::kBiometric));
    // Sixteen bytes from the working buffer, not the stored ticket, are presented here. The card
    // answers with a device error.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().VerifyBioTicket(CardKit::RolePin(24), buf, 16); }));
    // A card of type 8 reports one try for both.
    CnsCardAPI type8(k.t(), CNSLib::CARD_TYPE_8);
    // The log is drained first, so the emptiness check below covers only the type-8 query.
    k.take();
    type8.GetUserPINRemainingAttempts(buf, 2);
    // Both bytes come back as 1, giving 1 × 257.
    EXPECT_EQ(buf[0] * 256 + buf[1], 257);
    // An empty log shows the type-8 count is answered without sending any command to the card.
    EXPECT_TRUE(k.take().empty());
}

TEST(Pins, SecureMessagingKeysAreMadeOnTheCard)
{
    CardKit k(DemoContent);
    // The SO PIN is verified before the secure-messaging keys are generated, and the log is
    // cleared so only the generation's commands are inspected.
    k.verifySo();
    k.take();
    k.api().GenerateSMKey();
    for (const auto& c : k.take())  // the key values go wrapped
        EXPECT_TRUE(c.secureMessaging || c.plain[1] != 0xDA) << SpacedHex(c.raw);
    CardSim::CardFile* token = k.file({CnsLayout::kTokenDF});
    // The new keys are looked up under their layout ids with 0x1000 set.
    const SecurityObject* enc = token->object(0x1000 | CnsLayout::kSmKeyEnc);
    const SecurityObject* mac = token->object(0x1000 | CnsLayout::kSmKeyMac);
    ASSERT_TRUE(enc && mac);
    EXPECT_NE(enc->value, mac->value);
    EXPECT_EQ(enc->kind, SecurityObject::Kind::SmKey);
}

// A session's trace in the card's log: session-key commands with and without a cryptogram, key reads, early wraps.
struct Tally { size_t cryptograms = 0, ends = 0, keyReads = 0, wrappedEarly = 0; };

// Each logged command is classified by its plain bytes. The counts are later compared with a row's
// expected numbers.
Tally Count(const std::vector<CardSim::LoggedCommand>& log)
{
    Tally t;
    for (const auto& c : log) {
        const Bytes& p = c.plain;
        // A command with these instruction and parameter bytes is a session-key command. If it is
        // longer than 8 bytes it carries a cryptogram, otherwise it counts as an end.
        if (p.size() >= 4 && p[1] == 0x2A && p[2] == 0xB8 && p[3] == 0x86) {
            (p.size() > 8 ? t.cryptograms : t.ends)++;
            EXPECT_FALSE(c.secureMessaging) << "the session-key command travels in plain";
        }
        // The 0xFE mask counts parameter bytes 0x8A and 0x8B alike as key reads. The comparison
        // adds 1 or 0.
        t.keyReads += p.size() >= 3 && p[1] == 0x2A && (p[2] & 0xFE) == 0x8A;
        // A wrapped command logged before any cryptogram counts as wrapped early. Each table row
        // expects 0 of these.
        t.wrappedEarly += c.secureMessaging && t.cryptograms == 0;
    }
    return t;
}

CK_RV Random(CnsCardAPI& api, unsigned long n = 16)
{
    // The bytes are discarded. Only the status code of fetching n random bytes is returned.
    Bytes b(n);
    return CodeOf([&] { api.GetRandom(n, b.data()); });
}

// A user-PIN verification inside a session scope (pin null: refused before anything is sent); inside, it goes wrapped.
CK_RV InScope(CardKit& k, const char* pin)
{
    // A null pin becomes an empty string so v is always valid. The verify call still passes a null
    // pointer with length 4 in that case, which gets an argument refusal.
    const std::string v = pin ? pin : "";
    return CodeOf([&] {
        IBaseCardAPI::CSecureMessaging s(k.api());
        EXPECT_GE(k.api().SecureMessagingDepth(), 1);
        // The PIN is verified while the scope's session is open, so the command should go out
        // wrapped.
        k.api().VerifyPIN(CardKit::UserPin(), pin ? U(v) : nullptr, pin ? v.size() : 4);
        // Any logged command with instruction byte 0x20 must have gone out wrapped. Entries
        // shorter than 2 bytes are skipped.
        for (const auto& c : k.card().commandLog())
            EXPECT_TRUE(c.plain.size() < 2 || c.plain[1] != 0x20 || c.secureMessaging);
    });
}

TEST(Session, OpensClosesAndFailsAsDecided)
{
    // Each row has a body to run on a fresh card, plus the number of cryptogram, end and key-read
    // commands its log must show.
    struct Row { const char* name; std::function<void(CardKit&)> body; size_t cryptograms, ends, keyReads; };
    const Row rows[] = {
        {"start, command, end", [](CardKit& k) {
             // StartSecureMessaging without a scope opens a session at depth 1. The card then
             // holds session keys and takes its IV from the challenge.
             ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 1);
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_TRUE(k.card().state().sm.ivFromChallenge);
             EXPECT_EQ(CKR_OK, Random(k.api()));
             k.api().EndSecureMessaging();
             EXPECT_EQ(CKR_OK, Random(k.api()));  // CommandsOfASessionAreWrapped: plain again after it
             EXPECT_FALSE(k.card().commandLog().back().secureMessaging);
             // The talker's keys are wiped: what it wraps now carries the MAC of all-zero keys.
             Bytes challenge(8, 0x5A), verify = Hex("00 20 00 81"), reply(2);
             unsigned long n = 2;
             k.talker().CNSSetSecureMessagingChallenge(challenge.data(), 8);
             k.talker().CNSStartSecureMessaging(0x02, false);
             k.talker().transmit(verify.data(), 4, reply.data(), &n, nullptr, nullptr);
             // The expected MAC is a retail MAC under a 16-byte all-zero key, over the challenge
             // followed by the padded header with class 0C.
             const Bytes mac = CardSim::SmCrypto::retailMac(Bytes(16, 0), {challenge, Hex("0C 20 00 81 00 00 00 00")});
             // The wrapped APDU is expected to be the header, a length of 0A, then tag 8E with
             // length 08 followed by that MAC.
             EXPECT_EQ("0C 20 00 81 00 00 0A 8E 08 " + SpacedHex(mac), SpacedHex(k.card().commandLog().back().raw));
         }, 1, 1, 2},
        {"nested scopes share one cryptogram", [](CardKit& k) {
             // An outer and an inner scope raise the depth to 2. When the inner one closes, the
             // depth drops back to 1 and the session stays open. Only one cryptogram and one end
             // go out.
             IBaseCardAPI::CSecureMessaging outer(k.api());
             {
                 IBaseCardAPI::CSecureMessaging inner(k.api());
                 EXPECT_EQ(k.api().SecureMessagingDepth(), 2);
                 EXPECT_EQ(CKR_OK, Random(k.api()));
             }
             EXPECT_EQ(k.api().SecureMessagingDepth(), 1);
             EXPECT_EQ(CKR_OK, Random(k.api()));  // still wrapped: the session goes on
         }, 1, 1, 2},
        {"the transport key is read once per card, the session keys drawn anew", [](CardKit& k) {
             // Three sessions one after another each add their two session keys to the set. Six
             // distinct entries show the keys are new each time, while the key-read count stays at
             // 2 for the whole row.
             std::set<Bytes> keys;
             for (int i = 0; i < 3; ++i) {
                 IBaseCardAPI::CSecureMessaging s(k.api());
                 EXPECT_EQ(CKR_OK, Random(k.api()));
                 keys.insert({k.card().state().sm.keys[0], k.card().state().sm.keys[1]});
             }
             EXPECT_EQ(6u, keys.size());
         }, 3, 3, 2},
        {"a refused cryptogram", [](CardKit& k) {
             // A warm-up scope opens and closes a session, reading the key on the way. Its
             // commands are then drained, so the row's counts start after it.
             ASSERT_EQ(CKR_OK, CodeOf([&] { IBaseCardAPI::CSecureMessaging warm(k.api()); }));  // the key is read
             k.take();
             // The next command with instruction 0x2A is answered with this status word. The
             // refused cryptogram still counts, with no end after it, and the later session adds
             // the second cryptogram and the one end.
             k.card().injectFault(CardSim::Fault::statusWord(0x6A80, 0x2A));
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().StartSecureMessaging(); }));
             // A refused start leaves the depth at 0, so the following random fetch goes in plain.
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
             EXPECT_EQ(CKR_OK, Random(k.api()));  // plain again
             for (const auto& c : k.card().commandLog()) EXPECT_FALSE(c.secureMessaging);
             // The next session reads the key again and opens.
             IBaseCardAPI::CSecureMessaging again(k.api());
             EXPECT_TRUE(k.card().state().sm.sessionKeys);
             EXPECT_EQ(CKR_OK, Random(k.api()));
         }, 2, 1, 2},
        {"a lost answer to the cryptogram: the card is told the session is over", [](CardKit& k) {
             // The key is already read and its commands drained. The row therefore expects no key
             // read, just the cryptogram whose reply is lost and the end that follows it.
             ASSERT_EQ(CKR_OK, CodeOf([&] { IBaseCardAPI::CSecureMessaging warm(k.api()); }));
             k.take();
             k.card().injectFault(CardSim::Fault::lostReply(0x2A));
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().StartSecureMessaging(); }));
         }, 1, 1, 0},
        {"a card without the transport key", [](CardKit& k) {
             // Every transport-key object is removed from the MF. Each is passed to forget before
             // erase destroys it. Nothing then goes out at all, as the row's zero counts show.
             k.card().withState([](CardSim::CardState& s) {
                 auto& objects = s.mf->objects;
                 auto transport = [](const auto& o) { return o->ref() == CnsLayout::kKeyTransportKey; };
                 for (const auto& o : objects) if (transport(o)) s.forget(o.get());
                 objects.erase(std::remove_if(objects.begin(), objects.end(), transport), objects.end());
             });
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().StartSecureMessaging(); }));
             EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
         }, 0, 0, 0},
        {"a bad MAC in a reply", [](CardKit& k) {
             IBaseCardAPI::CSecureMessaging s(k.api());
             Bytes b(8);
             unsigned short len = 8;
             auto read = [&] { k.api().ReadBinary(CardKit::RoleFile(16), 0, &len, b.data()); };
             // The next reply to instruction 0xB0 comes back with a bad MAC, which fails the read.
             // The session stays open, and the repeated read passes.
             k.card().injectFault(CardSim::Fault::badReplyMac(0xB0));
             EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf(read));
             EXPECT_EQ(CKR_OK, CodeOf(read));  // the next exchange checks out
         }, 1, 1, 2},
        {"a reset in a session, then a new session", [](CardKit& k) {
             {
                 IBaseCardAPI::CSecureMessaging s(k.api());
                 // After the reset the card no longer has the session keys, but the API still
                 // wraps. Leaving the scope still sends an end, and the fresh session sends the
                 // second cryptogram and end.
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
        {"BalancedOnEveryWayOut: nested, thrown inside", [](CardKit& k) {
             EXPECT_EQ(CKR_PIN_INCORRECT, CodeOf([&] {
                           IBaseCardAPI::CSecureMessaging outer(k.api());
                           // The result of InScope is dropped, and the outer scope is left by the
                           // exception thrown next. The row still expects one cryptogram and one
                           // end in total.
                           InScope(k, "00000");
                           throw ckePinIncorrect();
                       }));
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: a session inside an operation", [](CardKit& k) {
             unsigned char t[24];
             unsigned long n = sizeof t;
             EXPECT_EQ(CKR_PIN_INCORRECT, CodeOf([&] {
                           IBaseCardAPI::CSecureMessaging s(k.api());
                           // A ticket operation run inside a session scope. The wrong PIN's
                           // exception leaves both the operation and the scope.
                           k.api().SecureVerifyPINAndGetTicket(CardKit::UserPin(), U("00000"), 5, t, &n);
                       }));
         }, 1, 1, 2},
        {"BalancedOnEveryWayOut: the card pulled inside", [](CardKit& k) {
             // The connection drops on the verify command. That is why this row expects no end:
             // nothing more reaches the card.
             k.card().injectFault(CardSim::Fault::dropConnection(0x20));
             EXPECT_EQ(CKR_DEVICE_ERROR, InScope(k, CardSim::DemoCard::UserPinValue));
         }, 1, 0, 2},
        // The card API goes with its talker.
        {"BalancedOnEveryWayOut: left open, ended with the card API",
         [](CardKit& k) { k.api().StartSecureMessaging(), k.connect(); }, 1, 1, 2},
        {"BalancedOnEveryWayOut: an end without a start", [](CardKit& k) { k.api().EndSecureMessaging(); }, 0, 0, 0},
    };
    // Each row runs on a fresh card with an empty log. Afterwards the depth must be 0, the card
    // must hold no session keys, and no wrapped command may come before a cryptogram.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CardKit k(DemoContent);
        k.take();
        r.body(k);
        EXPECT_EQ(k.api().SecureMessagingDepth(), 0);
        EXPECT_FALSE(k.card().state().sm.sessionKeys);
        const Tally t = Count(k.take());
        EXPECT_EQ(std::vector<size_t>({t.cryptograms, t.ends, t.keyReads, t.wrappedEarly}),
                  std::vector<size_t>({r.cryptograms, r.ends, r.keyReads, 0}));
    }
}

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
const CnsLayout::Path kPublic{CnsLayout::kTokenDF, CnsLayout::kPublicDF};
// The companion file is FID 0x8603 in the private DF, the same file the HPKC tests create.
const CnsLayout::Path kCompanion{CnsLayout::kTokenDF, CnsLayout::kPrivateDF, 0x8603};

CardSim::CardCrypto::RsaKey TestKey(unsigned bits = 1024)
{
    // Keys are cached per bit size across tests, so each size is generated only once unless a
    // cached part is short.
    static std::map<unsigned, CardSim::CardCrypto::RsaKey> keys;
    CardSim::CardCrypto::RsaKey& k = keys[bits];
    // Every CRT part at its full length, so that they join without padding.
    const size_t half = bits / 16;
    while (k.p.size() != half || k.q.size() != half || k.dp.size() != half || k.dq.size() != half ||
           k.qinv.size() != half)
        EXPECT_TRUE(CardSim::CardCrypto::generateRsaKey(bits, {}, k));
    // d modulo (p-1)(q-1), as the card derives it from the parts (OpenSSL's larger keys have it modulo the lcm).
    k.d.clear();
    EXPECT_TRUE(CardSim::CardCrypto::completeRsaKey(k));
    return k;
}

TEST(Keys, KeyReferenceOfEveryFileClassAndBitPair)
{
    // public keys: n | 40; secret keys: n | 50; private keys by bits 20 and 40 (neither, 40, 20, both); others none.
    const std::pair<unsigned short, unsigned char> rows[] = {{0x0100, 0x41}, {0x0105, 0x46}, {0x011F, 0x60},
        {0x0160, 0x41}, {0x8100, 0x41}, {0x0300, 0x51}, {0x030A, 0x5B}, {0x031F, 0x70}, {0x0200, 0x21}, {0x0203, 0x24},
        {0x0240, 0x01}, {0x0243, 0x04}, {0x0220, 0x31}, {0x0223, 0x34}, {0x0260, 0x11}, {0x0263, 0x14}, {0x821F, 0x20},
        {0x825F, 0x20}, {0x0000, 0x00}, {0x0400, 0x00}, {0x0500, 0x00}, {0x0600, 0x00}, {0x7F00, 0x00}, {0x8600, 0x00}};
    // For public keys, the low five bits plus one are ORed with 0x40, so 0x0105 gives 0x46 and
    // 0x011F gives 0x60. The top bit of the first byte is ignored: 0x8100 maps like 0x0100.
    for (const auto& r : rows) EXPECT_EQ(r.second, CnsCardAPI::WEF2IEF(r.first)) << std::hex << r.first;
}

TEST(Keys, RandomBytesComeIn128BytePieces)
{
    CardKit k(DemoContent);
    // 300 bytes need three pieces of at most 128 bytes each: 128, 128 and 44.
    const struct { unsigned long length; size_t challenges; } rows[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {300, 3}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.length);
        k.take();
        // The buffer has one extra byte holding 0x5A. Writing past the requested length would
        // change it.
        Bytes buf(r.length + 1, 0);
        buf[r.length] = 0x5A;
        // A zero length is passed with a null buffer and must send nothing.
        k.api().GetRandom(r.length, r.length ? buf.data() : nullptr);
        // Commands with instruction byte 0x84 are counted, one for each piece.
        EXPECT_EQ(k.count(0x84), r.challenges);
        EXPECT_EQ(k.take().size(), r.challenges);  // nothing else goes out
        EXPECT_EQ(buf[r.length], 0x5A);
        // From 128 bytes up, a buffer that is still all zero would mean nothing was written.
        EXPECT_TRUE(r.length < 128 || std::count(buf.begin(), buf.end() - 1, 0) != long(r.length));
    }
}

// Inside a session each piece goes protected, even after a PIN verification left the talker's chain behind.
TEST(Keys, RandomBytesInsideASession)
{
    CardKit k(DemoContent);
    IBaseCardAPI::CSecureMessaging session(k.api());
    // The user PIN is verified inside the open session, just before the random bytes are fetched.
    k.verifyUser();
    k.take();
    ASSERT_EQ(CKR_OK, Random(k.api(), 300));
    const auto log = k.take();
    auto wrapped = [](const CardSim::LoggedCommand& c) { return c.secureMessaging && c.plain[1] == 0x84; };
    // Each of the three pieces of the 300 bytes must go out wrapped.
    EXPECT_EQ(3, std::count_if(log.begin(), log.end(), wrapped));
}

TEST(Keys, PublicAndPlainPrivateKeysAreCreatedAndReadBack)
{
    UserKit k;
    const auto key = TestKey();
    // From the mapping table, these give 0x41 for the public key and 0x21 for the private key.
    const BSOInCNSPathDFFID pub(kPrivate, CnsCardAPI::WEF2IEF(0x0100)), priv(kPrivate, CnsCardAPI::WEF2IEF(0x0200));
    const CIEFAccessCondition pubAc(CnsLayout::KeyAccess(0)), privAc(CnsLayout::KeyAccess(1));
    ASSERT_EQ(CKR_OK, CodeOf([&] {
                  k.api().CreatePublicRSAKey(pub, key.n.data(), key.n.size(), key.e.data(), key.e.size(), &pubAc);
                  k.api().CreatePrivateRSAKey2(priv, key.n.data(), key.n.size(), key.e.data(), key.e.size(),
                                              key.d.data(), key.d.size(), nullptr, 0, &privAc, false, nullptr, 0);
              }));
    CardSim::CardFile* dir = k.file(kPrivate);
    // Each key is stored as two objects: 0x20xx holds the modulus, and 0x21xx holds the exponent
    // for the public key or d for the private key.
    EXPECT_EQ(std::vector<Bytes>({dir->object(0x2041)->value, dir->object(0x2141)->value, dir->object(0x2021)->value,
                                  dir->object(0x2121)->value}), std::vector<Bytes>({key.n, key.e, key.n, key.d}));
    EXPECT_TRUE(dir->object(0x2021)->privateKey);
    // The nine access-condition bytes passed in must be the first nine stored on the private
    // modulus object.
    EXPECT_TRUE(std::equal(privAc.GetAC(), privAc.GetAC() + 9, dir->object(0x2021)->ac.begin()));
    Bytes mod(600), exp(16);
    unsigned long modLen = mod.size(), expLen = exp.size();
    ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().GetRSAModulusAndPubExp(pub, mod.data(), &modLen, exp.data(), &expLen); }));
    EXPECT_EQ(Bytes(mod.begin(), mod.begin() + modLen), key.n);
    EXPECT_EQ(Bytes(exp.begin(), exp.begin() + expLen), key.e);
    expLen = exp.size();
    ASSERT_EQ(CKR_OK, CodeOf([&] { k.api().GetRSAPubExp(priv, exp.data(), &expLen); }));  // found from its key
    EXPECT_EQ(Bytes(exp.begin(), exp.begin() + expLen), key.e);
    // A 10-byte buffer cannot hold a 128-byte modulus.
    modLen = 10;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, CodeOf([&] { k.api().GetRSAModulus(priv, mod.data(), &modLen); }));
}

// A 2048-bit key's parts reach a short-APDU card chained; its signature and protected modulus come back whole.
TEST(Keys, CrtKeyIsCreatedFromItsParts)
{
    for (const auto& [bits, card] : {std::pair(1024u, CardSim::Personality::extended()),
                                     std::pair(2048u, CardSim::Personality::shortOnly())}) {
        SCOPED_TRACE(bits);
        UserKit k(card);
        const auto key = TestKey(bits);
        // pq is p followed by q, and crt is dp, dq, then qinv. TestKey makes every part the same
        // length, so the card can split them evenly.
        Bytes pq = key.p, crt = key.dp;
        pq.insert(pq.end(), key.q.begin(), key.q.end());
        crt.insert(crt.end(), key.dq.begin(), key.dq.end());
        crt.insert(crt.end(), key.qinv.begin(), key.qinv.end());
        // Id 0x24 becomes objects 0x2024, holding the modulus and the CRT parts, and 0x2124,
        // holding d.
        const BSOInCNSPathDFFID priv(kPrivate, 0x24);
        auto create = [&] {
            k.api().CreatePrivateCRTRSAKey(priv, key.e.data(), key.e.size(), key.n.data(), key.n.size(),
                                          pq.data(), pq.size(), crt.data(), crt.size(), nullptr, 0,
                                          nullptr, false);
        };
        // The parts of a private key reach the card only wrapped: in plain the card refuses them and holds nothing.
        EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf(create));
        EXPECT_EQ(k.file(kPrivate)->object(0x2024), nullptr);
        {
            IBaseCardAPI::CSecureMessaging session(k.api());
            EXPECT_EQ(CKR_OK, CodeOf(create));
        }
        const SecurityObject* mod = k.file(kPrivate)->object(0x2024);
        ASSERT_NE(mod, nullptr);
        const Bytes& d = k.file(kPrivate)->object(0x2124)->value;
        EXPECT_EQ(std::vector<Bytes>({mod->value, mod->rsaP, mod->rsaQ, mod->rsaQInv, d}),
                  std::vector<Bytes>({key.n, key.p, key.q, key.qinv, key.d}));
        // The DigestInfo prefix is followed by 32 bytes of 0x5A, then signed locally. The card's
        // signature over the same data must match.
        Bytes info = CardSim::CardCrypto::digestInfoPrefix(4), signature, n(512);
        info.resize(info.size() + 32, 0x5A);
        ASSERT_TRUE(CardSim::CardCrypto::rsaSign(key, info, signature));
        // The key with id 0x24 is selected for signing before the sign command is sent.
        ASSERT_EQ(k.sw(Factory().getCNSCardSetSEKeyApdu(0x24, 0xB684)), 0x9000);
        EXPECT_EQ(k.send(Factory().getCNSCardRSASignApdu(0, info.data(), unsigned(info.size()))).data, signature);
        // The modulus is read inside a session and must come back whole.
        IBaseCardAPI::CSecureMessaging session(k.api());
        unsigned long length = n.size();
        EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().GetRSAModulus(priv, n.data(), &length); }));
        EXPECT_EQ(Bytes(n.begin(), n.begin() + length), key.n);
    }
}

// The modulus read back through the token: Sizes/WriteKeyPair.IsGeneratedOnTheCard.
TEST(Keys, KeyPairsAreGeneratedOnTheCard)
{
    UserKit k;
    const BSOInCNSPathDFFID pub(kPrivate, 0x41), priv(kPrivate, 0x21), priv2(kPrivate, 0x22), pub2(kPublic, 0x42);
    auto generate = [&](const IFID& p, const IFID& q) {
        return CodeOf([&] { k.api().GenerateRSAKeyPair(p, q, 128, nullptr, 0, nullptr, 0, nullptr, nullptr); });
    };
    ASSERT_EQ(CKR_OK, generate(pub, priv));
    CardSim::CardFile* dir = k.file(kPrivate);
    // The card stores the same modulus for both halves of the generated pair. The exponent it uses
    // is 65537.
    EXPECT_EQ(dir->object(0x2041)->value, dir->object(0x2021)->value);
    EXPECT_EQ(dir->object(0x2141)->value, (Bytes{0x01, 0x00, 0x01}));
    // A public key in another DF: the card keeps no public half.
    ASSERT_EQ(CKR_OK, generate(pub2, priv2));
    // With the public key in another DF, only the private key is stored. No public object appears
    // in either DF.
    EXPECT_NE(dir->object(0x2022), nullptr);
    EXPECT_EQ(k.file(kPublic)->object(0x2042), nullptr);
    EXPECT_EQ(dir->object(0x2042), nullptr);
    // A bare BSOFID without a path is refused before anything reaches the card.
    EXPECT_EQ(CKR_FUNCTION_FAILED, generate(BSOFID(0x41), priv));
    // The key exists already: the card refuses, nothing is half made.
    EXPECT_EQ(CKR_DEVICE_ERROR, generate(pub, priv));
}

TEST(Keys, SecretKeys)
{
    UserKit k;
    const Bytes des = Pattern(16, 1), aes = Pattern(24, 2);
    // 0x0301 and 0x0302 map to 0x52 and 0x53, which are stored as objects 0x2052 and 0x2053.
    const BSOInCNSPathDFFID d(kPrivate, CnsCardAPI::WEF2IEF(0x0301)), a(kPrivate, CnsCardAPI::WEF2IEF(0x0302));
    // A secret key's value reaches the card only wrapped.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { k.api().CreateAESKey(a, aes.data(), aes.size(), false); }));
    EXPECT_EQ(k.file(kPrivate)->object(0x2053), nullptr);
    {
        IBaseCardAPI::CSecureMessaging session(k.api());
        EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().CreateDESKey(d, des.data(), des.size(), false); }));
        EXPECT_EQ(CKR_OK, CodeOf([&] { k.api().CreateAESKey(a, aes.data(), aes.size(), false); }));
    }
    EXPECT_EQ(k.file(kPrivate)->object(0x2052)->value, des);
    EXPECT_EQ(k.file(kPrivate)->object(0x2053)->value, aes);
    // 16 and 24 bytes combine as 16 × 100 + 24 = 1624.
    EXPECT_EQ(k.api().GetSymmetricKeyLen(d) * 100 + k.api().GetSymmetricKeyLen(a), 1624u);
}

// The companion file as the token's loader reads it (from offset 0, as much as the file holds), parsed.
storage::DsKeyFileContents ReadCompanion(CardKit& k, const IFID& file)
{
    // 0xFFFF asks for the whole file, and the amount read must equal the size the API reports.
    const Bytes data = k.read(file, 0xFFFF);
    EXPECT_EQ(data.size(), k.api().GetFileSize(file));
    return storage::ParseDsKeyFile(data.data(), data.size());
}

// Written and rewritten in place as the token loads it; whatever came first, a rewrite takes a 40/64-byte id/label.
TEST(Keys, PublicKeyCompanionFileLoadsAfterCreateAndUpdate)
{
    const auto key = TestKey();
    // 256 bytes with the top bit of the first byte set, so the modulus has a full 2048 bits.
    Bytes n2048 = Pattern(256, 3);
    n2048[0] |= 0x80;
    const std::string id40(40, 'I'), label64(64, 'L');
    const struct { const char* what; std::string id, label, id2, label2; Bytes modulus, exponent; } rows[] = {
        {"1024-bit", "key-03", "signing key", "key-03", "a longer signing key label", key.n, key.e},
        {"2048-bit", "k", "", "k", "relabelled", n2048, Bytes{0x01, 0x00, 0x01}},
        {"empty id and label", "", "", "", "", key.n, key.e},
        {"empty, then the largest", "", "", id40, label64, key.n, key.e},
        {"one byte each, then the largest", "k", "l", id40, label64, key.n, key.e},
        {"largest already", std::string(40, 'i'), std::string(64, 'l'), id40, label64, key.n, key.e},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        CardKit k(DemoContent);
        k.verifyUser();
        const FidInCNSPathDFFID file(kPrivate, 0x8603);
        // The file is created with cache counter 0x01020304, which the parser must find stored in
        // the file.
        k.api().CreateHPKC(file, 0x01020304, U(r.id), r.id.size(), U(r.label), r.label.size(),
                          r.modulus.data(), r.modulus.size(), r.exponent.data(), r.exponent.size(),
                          CEFAccessCondition(CnsLayout::EFAccess(3)), true);
        const Bytes& on = k.file(kCompanion)->content;
        // The file's first four bytes are checked as they lie in the card's content, before any
        // parsing.
        EXPECT_EQ(Bytes(on.begin(), on.begin() + 4), (Bytes{0x00, 0x86, 0x86, 0x03}));
        storage::DsKeyFileContents c = ReadCompanion(k, file);
        auto fields = [](const auto& f) { return std::vector<Bytes>{f.id, f.label, f.modulus, f.publicExponent}; };
        auto want = [&](const std::string& id, const std::string& label) {
            return std::vector<Bytes>{Bytes(id.begin(), id.end()), Bytes(label.begin(), label.end()), r.modulus,
                                      r.exponent};
        };
        EXPECT_EQ(fields(c), want(r.id, r.label));
        EXPECT_TRUE(c.counterInFile);
        EXPECT_EQ(c.cacheCounter, 0x01020304u);
        // The size after creation is recorded. An update must keep it, however long or short the
        // new id and label are.
        const size_t size = on.size();
        EXPECT_EQ(CKR_OK, CodeOf([&] {
                      k.api().UpdateHPKCAtomically(file, 7, U(r.id2), r.id2.size(), U(r.label2), r.label2.size(),
                                                  r.modulus.data(), r.modulus.size(), r.exponent.data(),
                                                  r.exponent.size(), nullptr, true);
                  }));
        EXPECT_EQ(on.size(), size);  // the file keeps its size and slack
        c = ReadCompanion(k, file);
        EXPECT_EQ(fields(c), want(r.id2, r.label2));
        // The rewrite replaces the counter with 7, along with the new id and label.
        EXPECT_EQ(c.cacheCounter, 7u);
    }
}

// A rewrite that no longer fits the file is refused and leaves it as it was.
TEST(Keys, PublicKeyCompanionRewriteTooLongIsRefused)
{
    UserKit k;
    const auto key = TestKey();
    const FidInCNSPathDFFID file(kPrivate, 0x8603);
    // A 200-byte label is far more than the file made for a short label can hold.
    const std::string id = "key-03", label = "signing key", huge(200, 'x');
    k.api().CreateHPKC(file, 5, U(id), id.size(), U(label), label.size(), key.n.data(), key.n.size(), key.e.data(),
                      key.e.size(), CEFAccessCondition(CnsLayout::EFAccess(3)), true);
    const Bytes before = k.file(kCompanion)->content;
    // The oversized rewrite is refused with a memory error, and the file content must stay byte
    // for byte as it was.
    EXPECT_EQ(CKR_DEVICE_MEMORY, CodeOf([&] {
                  k.api().UpdateHPKCAtomically(file, 7, U(id), id.size(), U(huge), huge.size(), key.n.data(),
                                              key.n.size(), key.e.data(), key.e.size(), nullptr, true);
              }));
    EXPECT_EQ(k.file(kCompanion)->content, before);
    // The parsed label is still the original one, which shows the failed update left the file
    // unchanged.
    EXPECT_EQ(ReadCompanion(k, file).label, Bytes(label.begin(), label.end()));
}

}  // namespace
