// C_InitToken through the CNS token; key widening, default label, diversify data.
#include "tests/cns/WriteKit.h"

#include "cardsim/CardState.h"
#include "tests/support/Fields.h"
#include "tests/support/Hex.h"
#include "tests/support/RowName.h"
#include "token/storage/ByteOrder.h"

using namespace CnsTest;
using CardSim::CardFile;
using CardSim::CardState;
using TestSupport::Fields;
using TestSupport::SpacedHex;

namespace {

unsigned char* U(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

// C_InitToken with a label blank-padded to its 32 bytes.
CK_RV InitToken(CCnsToken& token, const char* so, const std::string& label = "Personalised here")
{
    std::string padded = label + std::string(32 - label.size(), ' ');
    return CodeOf([&] { token.Initialize(U(so), std::strlen(so), U(padded.c_str()), nullptr, nullptr); });
}

uint64_t Removals(CardSim::Card& card)
{
    uint64_t n = 0;
    for (const auto& f : card.fileCounters())
        n += f.second.remove + f.second.create;
    return n;
}

// The signature application C_InitToken makes: PIN and PUK the SO's, all tries full.
void ExpectDsApplication(CardState& s, const char* so)
{
    const CardFile* ds = s.find(CnsLayout::ScopeDir(6));
    ASSERT_NE(nullptr, ds);
    const CnsLayout::ObjectSmBlock sm = CnsLayout::DsPinSm();
    const struct { uint8_t ref; const char* value; uint8_t tries; } pins[] = {
        {CnsLayout::kDsPin, so, 3}, {CnsLayout::kDsPuk, so, 5},
        {CnsLayout::kDsActivatePin, "1111", 3}, {CnsLayout::kDsDeactivatePin, "2222", 3}};
    for (const auto& p : pins) {
        const CardSim::SecurityObject* o = ds->object(p.ref);
        ASSERT_NE(nullptr, o) << int(p.ref);
        EXPECT_EQ(CardState::paddedPin(p.value), o->value) << int(p.ref);
        EXPECT_EQ(p.tries, o->triesLeft) << int(p.ref);
        EXPECT_EQ(Bytes(sm.begin(), sm.end()), o->sm) << int(p.ref);  // verified and changed only wrapped
    }
    EXPECT_EQ(CnsLayout::kDsPuk, ds->object(CnsLayout::kDsPin)->unblockRef);
}

class LongModelToken : public CCnsToken {
public:
    using CCnsToken::CCnsToken;
    std::string GetModelName() override { return "QSIM CNS EXTENDED MODEL 2"; }
};

}  // namespace

// Every file role as on the simulated personalised card: presence, size, access, database.
TEST(Personalisation, BlankCardBecomesTheLayoutsPersonalisedCard)
{
    TokenKit blank(TokenKit::Content::Blank);
    const uint8_t versionBefore = blank.slot.SharedMemory().GetInitTokenVersion();
    ASSERT_EQ(CKR_OK, InitToken(*blank.token, "12345678"));
    EXPECT_EQ(uint8_t(versionBefore + 1), blank.slot.SharedMemory().GetInitTokenVersion());
    EXPECT_EQ(uint8_t(versionBefore + 1), blank.slot.InitTokenVersion());
    CardSim::Card reference;
    reference.loadPersonalisedContent();
    CardState& made = blank.card.state();
    CardState& want = reference.state();
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        if (r.kind == CnsLayout::Kind::Pin || r.kind == CnsLayout::Kind::Biometric)
            continue;
        SCOPED_TRACE("role " + std::to_string(r.role) + " " + r.what);
        const CardFile* a = made.find(CnsLayout::FullPath(r));
        const CardFile* b = want.find(CnsLayout::FullPath(r));
        ASSERT_EQ(b != nullptr, a != nullptr);
        if (a == nullptr)
            continue;
        EXPECT_EQ(Fields(b->descriptor, b->size), Fields(a->descriptor, a->size));
        EXPECT_TRUE((r.kind == CnsLayout::Kind::DF && r.role != 26) || b->ac == a->ac);
        EXPECT_TRUE(r.role != 5 || b->content == a->content);
    }
    // Freshness advanced; the counter of a card that had none moved to the next generation (no process holds it from
    // before); its backup gone; the history of 10 records of 20 bytes.
    const CardFile *counter = blank.RoleFile(16), *app = made.find({CnsLayout::kTokenDF});
    ASSERT_TRUE(counter != nullptr && blank.RoleFile(7) != nullptr && app != nullptr);
    EXPECT_EQ(Fields(1, 0x00010000u, 10 * 20),
              Fields(counter->content[3], storage::GetLE32(counter->content.data() + 4), blank.RoleFile(7)->size));
    EXPECT_EQ(nullptr, blank.RoleFile(17));
    // The user PIN and its unblocking PIN wait for C_InitPIN; the SO PIN is new.
    EXPECT_TRUE(app->object(CnsLayout::kUserPin) != nullptr && app->object(CnsLayout::kUserPuk) != nullptr);
    EXPECT_EQ(CardState::paddedPin("12345678"), made.pin(CnsLayout::kSoPin)->value);
    ExpectDsApplication(made, "12345678");
    EXPECT_TRUE(blank.token->IsDSSupported());
    CK_TOKEN_INFO info{};
    ASSERT_EQ(CKR_OK, CodeOf([&] { blank.token->ReadTokenInfo(info); }));
    EXPECT_EQ(std::string("Personalised here"), std::string(reinterpret_cast<char*>(info.label), 17));
    const CK_FLAGS pinFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_INITIALIZED;
    EXPECT_EQ(Fields(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED, 4, 16),
              Fields(info.flags & pinFlags, info.ulMinPinLen, info.ulMaxPinLen));
    EXPECT_TRUE(blank.token->Valid());
    // A listener on the link through C_InitToken and C_InitPIN: PIN values (the activation and deactivation PINs' also
    // in the policy, a file anyone may read) only in a VERIFY or a PIN change; a signature PIN's commands wrapped.
    using namespace CnsLayout;
    std::vector<std::pair<Bytes, bool>> values;  // a value, whether the policy holds it
    auto keep = [&] {
        for (uint8_t ref : {kSoPin, kUserPin, kUserPuk, kDsPin, kDsPuk, kDsActivatePin, kDsDeactivatePin}) {
            const Bytes& v = made.pin(ref)->value;
            values.emplace_back(Bytes(v.begin(), std::find(v.begin(), v.end(), 0xFF)), (ref | 1) == kDsDeactivatePin);
        }
    };
    keep();
    blank.LoggedInAs(IToken::kLoginSO);
    ASSERT_EQ(CKR_OK, blank.InitPIN("24685"));
    keep();
    size_t dsCommands = 0;
    for (const CardSim::LoggedCommand& c : blank.card.commandLog()) {
        const Bytes& p = c.plain;
        const bool pinCommand = p[1] == 0x20 || p[1] == 0x24 || p[1] == 0x2C;
        const uint8_t ref = pinCommand ? p[3] : p.size() > 10 && p[1] == 0xDA && p[7] == 0x83 ? p[10] : 0;
        const bool onDsPin = (ref & 0x7C) == kDsPin;  // 40-43, P2 of a PIN command with 80 or not
        dsCommands += onDsPin;
        EXPECT_TRUE(c.secureMessaging || !onDsPin) << SpacedHex(c.raw);
        for (const auto& [v, inPolicy] : values)
            EXPECT_TRUE(pinCommand || (inPolicy && p[1] == 0xD6) ||
                        std::search(c.raw.begin(), c.raw.end(), v.begin(), v.end()) == c.raw.end())
                << SpacedHex(c.raw);
    }
    EXPECT_EQ(4u, dsCommands);
}

// Made again: objects, user PIN and signature application go; the new SO PIN holds.
TEST(Personalisation, PersonalisedCardIsWipedAndRebuilt)
{
    TokenKit kit;
    kit.card.withState([](CardState& s) { s.pin(CnsLayout::kDsPin)->triesLeft = 0; });
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, CardSim::CnsCard::SoPinValue));
    CardState& s = kit.card.state();
    ExpectDsApplication(s, CardSim::CnsCard::SoPinValue);
    EXPECT_NE(CardState::paddedPin(CardSim::CnsCard::UserPinValue), s.pin(CnsLayout::kUserPin)->value);
    // Again: a signature PIN changed since is made anew.
    kit.card.withState([](CardState& st) { st.pin(CnsLayout::kDsPin)->value = CardState::paddedPin("97531"); });
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, CardSim::CnsCard::SoPinValue));
    ExpectDsApplication(kit.card.state(), CardSim::CnsCard::SoPinValue);
    EXPECT_TRUE(kit.token->IsDSSupported());
}

// Mend: a wrong SO PIN stops before anything is deleted.
TEST(Personalisation, WrongSoPinDeletesNothing)
{
    TokenKit kit;
    kit.card.resetCounters();
    EXPECT_EQ(CKR_PIN_INCORRECT, InitToken(*kit.token, "99999999"));
    EXPECT_EQ(0u, Removals(kit.card));
    EXPECT_NE(nullptr, kit.card.state().find(CnsLayout::ScopeDir(6)));
    EXPECT_NE(nullptr, kit.card.state().find({CnsLayout::kTokenDF, 0x1001}));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

// Mend: a build refused at any write (some are retried or may fail without harm) leaves no PIN verified.
TEST(Personalisation, RefusedBuildLeavesNoPinVerified)
{
    unsigned failed = 0;
    for (unsigned k = 1;; ++k) {
        ASSERT_LT(k, 200u) << "the build never ended";
        SCOPED_TRACE("write " + std::to_string(k) + " refused");
        TokenKit kit;
        kit.card.failWrite(k);
        failed += InitToken(*kit.token, CardSim::CnsCard::SoPinValue) != CKR_OK;
        EXPECT_TRUE(kit.NothingVerified());
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
        if (kit.card.writeFaultPending())
            break;
    }
    EXPECT_GT(failed, 20u);
}

TEST(Personalisation, OpenSessionRefusedWithNothingWritten)
{
    TokenKit kit(TokenKit::Content::Blank);
    auto* session = new TestSupport::TestSession();
    kit.token->AddSession(session, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    kit.card.resetCounters();
    EXPECT_EQ(CKR_SESSION_EXISTS, InitToken(*kit.token, "12345678"));
    EXPECT_EQ(0u, Removals(kit.card));
    EXPECT_EQ(0, kit.token->OpenCardTransactions());
}

TEST(Personalisation, BlankLabelGivesModelHashSerial)
{
    TokenKit kit(TokenKit::Content::Blank);
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, "12345678", ""));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->ReadTokenInfo(info); }));
    const std::string want = kit.token->GetModelName().substr(0, 14) + "#" +
                             std::string(reinterpret_cast<char*>(info.serialNumber), 16);
    std::string label(reinterpret_cast<char*>(info.label), 32);
    EXPECT_EQ(want, label.substr(0, want.size()));
    EXPECT_EQ(' ', label[31]);
}

struct WidenRow { const char* name; std::string key, wide; };

class WidenKey : public ::testing::TestWithParam<WidenRow> {};

TEST_P(WidenKey, KeyBecomesTripleDesLength)
{
    std::string key = GetParam().key;
    unsigned char buffer[24] = {}, *k = U(key.c_str());
    unsigned long len = key.size();
    CBaseToken::WidenKey(k, len, buffer);
    EXPECT_EQ(GetParam().wide, std::string(reinterpret_cast<char*>(k), len));
}

const WidenRow kWiden[] = {{"OneBlock", "AAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAA"},
                           {"TwoBlocks", "AAAAAAAABBBBBBBB", "AAAAAAAABBBBBBBBAAAAAAAA"},
                           {"ThreeBlocks", "AAAAAAAABBBBBBBBCCCCCCCC", "AAAAAAAABBBBBBBBCCCCCCCC"},
                           {"NoBlock", "12345", "12345"}};
INSTANTIATE_TEST_SUITE_P(Table, WidenKey, ::testing::ValuesIn(kWiden), TestSupport::RowName());

TEST(DiversifyData, SetCreatesTheFileAndReadsBack)
{
    TokenKit kit;
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The file is made by the security officer's authority.
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->LoginAsSO(CKU_SO, U(CardSim::CnsCard::SoPinValue), 8); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->SetDiversifyData(data, 8); }));
    EXPECT_NE(nullptr, kit.card.state().find(CnsLayout::FullPath(*CnsLayout::FindRole(8))));
    unsigned char out[8] = {};
    unsigned long len = 7;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { kit.token->GetDiversifyData(out, &len); }));
    ASSERT_EQ(CKR_OK, CodeOf([&] { kit.token->GetDiversifyData(out, &(len = 8)); }));
    EXPECT_EQ(0, std::memcmp(out, data, 8));
    EXPECT_EQ(CKR_DATA_LEN_RANGE, CodeOf([&] { kit.token->SetDiversifyData(data, 7); }));
}

// Mend: cut to 16 bytes in the model, 14 before '#' in a label whose last byte stays blank.
TEST(Personalisation, LongModelNameIsCutInModelAndLabel)
{
    TokenKit kit(TokenKit::Content::Blank);
    LongModelToken token(kit.slot, kit.Talker());
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.CheckValidity(); }));
    ASSERT_EQ(CKR_OK, InitToken(token, "12345678", ""));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, CodeOf([&] { token.ReadTokenInfo(info); }));
    EXPECT_EQ(std::string("QSIM CNS EXTENDE"), std::string(reinterpret_cast<char*>(info.model), 16));
    const std::string label(reinterpret_cast<char*>(info.label), 32);
    EXPECT_EQ("QSIM CNS EXTEN#" + std::string(reinterpret_cast<char*>(info.serialNumber), 16) + " ", label);
}

// Token application, signature application (also its former place), SO PIN, counter backup. A signature
// application an earlier build kept beside the token application goes; the new one has its access.
TEST(Personalisation, WipeDeletesInOrder)
{
    TokenKit kit;
    kit.card.withState([](CardState& s) {
        auto& from = s.find({CnsLayout::kTokenDF})->children;
        const auto it = std::find_if(from.begin(), from.end(), [](auto& f) { return f->fid == CnsLayout::kDsDF; });
        (*it)->parent = s.mf.get();
        s.mf->children.push_back(std::move(*it));
        from.erase(it);
    });
    ASSERT_NE(nullptr, kit.card.state().find({CnsLayout::kDsDF}));
    kit.card.clearCommandLog();
    ASSERT_EQ(CKR_OK, InitToken(*kit.token, CardSim::CnsCard::SoPinValue));
    std::vector<std::string> deletions;
    for (const auto& c : kit.card.commandLog())
        if (c.command.find("Delete") != std::string::npos && c.plain.size() >= 7)
            deletions.push_back(c.command.substr(0, c.command.find("Apdu")) + " " +
                                TestSupport::ToHex(c.plain.data() + c.plain.size() - 2, 2));
    EXPECT_EQ((std::vector<std::string>{"CNSCardDeleteFile 1100", "CNSCardDeleteFile 1500", "CNSCardDeleteBSO 0011",
                                        "CNSCardDeleteFile 1004"}),
              deletions);
    CardState& s = kit.card.state();
    EXPECT_EQ(nullptr, s.find({CnsLayout::kDsDF}));
    ExpectDsApplication(s, CardSim::CnsCard::SoPinValue);
    CardSim::Card reference;
    reference.loadPersonalisedContent();
    EXPECT_EQ(reference.state().find(CnsLayout::ScopeDir(6))->ac, s.find(CnsLayout::ScopeDir(6))->ac);
}
