// The blank and the personalised CNS card against the layout table: every
// role where the table puts it, with its size and access block; the
// counter, token-information and token-database files as the token reads
// them; every PIN with its documented value and try counter, through
// commands built by the module's factory.
#include "tests/support/CardKit.h"

#include "cardsim/CnsContent.h"
#include "cns/layout/CnsLayout.h"
#include "platform/cryptoki.h"
#include "token/storage/PinPolicyRecords.h"
#include "token/storage/SharedLayout.h"
#include "token/storage/TokenDatabase.h"

#include <algorithm>
#include <cstring>

using CardSim::Bytes;
using CardSim::CardFile;
using CardSim::CardState;
using CardSim::SecurityObject;
using namespace TestSupport;
namespace CnsCard = CardSim::CnsCard;

namespace {

const CardFile* fileAt(const CardState& s, const CnsLayout::Path& path)
{
    return s.find(path);
}

uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

class PersonalisedCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        k.card().loadPersonalisedContent();
        k.card().withState([&](CardState& s) { state = &s; });
    }
    CardKit k;
    const CardState* state = nullptr;  // read while no command runs
};

TEST_F(PersonalisedCard, EveryRoleOfTheLayoutIsWhereTheTableSays)
{
    for (const CnsLayout::Role& r : CnsLayout::Roles()) {
        SCOPED_TRACE(std::to_string(r.role) + " " + r.what);
        const CardFile* dir = fileAt(*state, r.dir);
        ASSERT_NE(dir, nullptr);
        switch (r.kind) {
        case CnsLayout::Kind::DF: {
            const CardFile* df = dir->child(r.id);
            ASSERT_NE(df, nullptr);
            EXPECT_TRUE(df->isDF());
            break;
        }
        case CnsLayout::Kind::Binary: {
            const CardFile* ef = dir->child(r.id);
            // Gone when personalisation ends, or made when first set.
            if (r.role == 17 || r.role == 8) {
                EXPECT_EQ(ef, nullptr);
                break;
            }
            ASSERT_NE(ef, nullptr);
            EXPECT_EQ(ef->kind, CardFile::Kind::Transparent);
            const bool database = r.role == 9 || r.role == 11 || r.role == 13;
            if (database) {
                EXPECT_LE(ef->content.size(), storage::kSharedImageSize);  // shared whole
            } else {
                EXPECT_EQ(ef->content.size(), r.size);
            }
            const CnsLayout::AccessBlock want = CnsLayout::EFAccess(r.acType);
            EXPECT_EQ(Bytes(ef->ac.begin(), ef->ac.end()), Bytes(want.begin(), want.end()));
            break;
        }
        case CnsLayout::Kind::CyclicRecord: {
            const CardFile* ef = dir->child(r.id);
            ASSERT_NE(ef, nullptr);
            EXPECT_TRUE(ef->cyclic());
            EXPECT_EQ(ef->recordLength, r.recordLength);
            EXPECT_EQ(ef->size, size_t(r.size) * r.recordLength);
            EXPECT_TRUE(ef->records.empty());
            break;
        }
        case CnsLayout::Kind::Pin: {
            const SecurityObject* pin = dir->object(r.id);
            ASSERT_NE(pin, nullptr);
            EXPECT_EQ(pin->kind, SecurityObject::Kind::Pin);
            EXPECT_GT(pin->tryLimit, 0);
            EXPECT_EQ(pin->triesLeft, pin->tryLimit);
            break;
        }
        case CnsLayout::Kind::Biometric:
            EXPECT_EQ(dir->object(r.id), nullptr);  // only on a biometric card
            break;
        }
    }
    const CardFile* app = fileAt(*state, {CnsLayout::kTokenDF});
    EXPECT_EQ(std::string(app->name.begin(), app->name.end()), CnsLayout::kTokenDFName);
    const CardFile* ds = fileAt(*state, {CnsLayout::kDsDF});
    EXPECT_EQ(std::string(ds->name.begin(), ds->name.end()), CnsLayout::kDsDFName);
    for (int scope : {1, 2, 3})
        EXPECT_TRUE(fileAt(*state, CnsLayout::ScopeDir(scope))->children.empty()) << scope;
}

TEST_F(PersonalisedCard, CounterFileHoldsTheFirstCounterLeastSignificantByteFirst)
{
    const CardFile* f = fileAt(*state, CnsLayout::FullPath(*CnsLayout::FindRole(16)));
    EXPECT_EQ(SpacedHex(f->content), SpacedHex(Hex("000000 01 01000100")));
    EXPECT_EQ(le32(f->content, 4), CnsCard::CacheCounter);
}

TEST_F(PersonalisedCard, TokenInformationSaysInitialisedWithTheUserPinSet)
{
    namespace T = CnsLayout::TokenInfoFile;
    const Bytes& b = fileAt(*state, CnsLayout::FullPath(*CnsLayout::FindRole(6)))->content;
    ASSERT_EQ(b.size(), T::kSize);
    std::string label(b.begin(), b.begin() + 32);
    EXPECT_EQ(label, std::string(CnsCard::Label) + std::string(32 - std::strlen(CnsCard::Label), ' '));
    EXPECT_EQ(std::string(b.begin() + T::kSerial, b.begin() + T::kSerial + 16),
              CnsCard::SerialNumberText);
    EXPECT_EQ(le32(b, T::kFlags), uint32_t(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                                           CKF_TOKEN_INITIALIZED));
    EXPECT_EQ(le32(b, T::kMinPinLen), 4u);
    EXPECT_EQ(le32(b, T::kMaxPinLen), 16u);
    EXPECT_EQ(b[T::kCardType], 0);

    CnsCard::PersonalisedOptions o;
    o.userMustChange = true;
    o.biometric = true;
    const Bytes changed = CnsCard::personalisedTokenInfo(o);
    EXPECT_TRUE(le32(changed, T::kFlags) & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_TRUE(le32(changed, T::kFlags) & CKF_PROTECTED_AUTHENTICATION_PATH);
}

TEST_F(PersonalisedCard, TokenDatabaseReadsBackWithTheTokensOwnCodec)
{
    auto content = [&](int role) {
        return fileAt(*state, CnsLayout::FullPath(*CnsLayout::FindRole(role)))->content;
    };
    Bytes eeed = content(9), eeee = content(11), eeef = content(13);
    std::uint16_t nd = uint16_t(eeed.size()), ne = uint16_t(eeee.size()), nf = uint16_t(eeef.size());
    storage::TagBuffer d(eeed.data(), eeed.size(), &nd), e(eeee.data(), eeee.size(), &ne),
        f(eeef.data(), eeef.size(), &nf);

    EXPECT_EQ(storage::CardTypeOf(e), 0);
    EXPECT_EQ(storage::UserKeyTypeOf(e), 1);
    const storage::CPinsRestrictions user = storage::UserPinRestrictionsOf(e);
    EXPECT_EQ(user.minLength, 4);
    EXPECT_EQ(user.maxLength, 16);
    EXPECT_TRUE(storage::SoPinHistoryCountOf(e) == false);
    EXPECT_TRUE(storage::IsDSSupportedIn(e));
    unsigned char value[16], len = sizeof value;
    storage::DSActivationPinOf(e, false, value, &len);
    EXPECT_EQ(std::string(value, value + len), CnsCard::DsActivatePinValue);
    len = sizeof value;
    storage::DSActivationPinOf(e, true, value, &len);
    EXPECT_EQ(std::string(value, value + len), CnsCard::DsDeactivatePinValue);
    EXPECT_EQ(storage::DefaultFingerOf(d), 100);
    EXPECT_EQ(f.GetUnsignedChar(storage::kTagUserPinChangeState), 0);  // no change asked

    PINsComplexityStruct back;
    std::memset(&back, 0, sizeof back);
    storage::ReadPinComplexityRecords(storage::DbBuffers{&d, &e, &f}, back);
    EXPECT_EQ(back.userPinHistory, CnsCard::PinHistoryRecords);
    EXPECT_EQ(back.userRetryLimit, CnsCard::UserPinTries);
    EXPECT_EQ(back.soRetryLimit, CnsCard::SoPinTries);

    // The history file has as many records as the database asks for.
    const CnsLayout::Role& history = *CnsLayout::FindRole(7);
    EXPECT_EQ(fileAt(*state, CnsLayout::FullPath(history))->size,
              size_t(back.userPinHistory) * history.recordLength);
}

// Every PIN of the card with its documented value: a wrong value costs one
// try, the right one is accepted and gives them back.
TEST_F(PersonalisedCard, EveryPinTakesItsDocumentedValue)
{
    struct Row {
        uint16_t dir;  // 0: the MF
        uint8_t ref;
        const char* value;
        uint8_t tries;
    } rows[] = {
        {0, CnsLayout::kSoPin, CnsCard::SoPinValue, CnsCard::SoPinTries},
        {0, CnsLayout::kTransportKey, CnsLayout::kTransportKeyValue, CnsCard::TransportKeyTries},
        {0, CnsLayout::kTransportKey2, CnsLayout::kTransportKey2Value, CnsCard::TransportKeyTries},
        {CnsLayout::kTokenDF, CnsLayout::kUserPin, CnsCard::UserPinValue, CnsCard::UserPinTries},
        {CnsLayout::kTokenDF, CnsLayout::kUserPuk, CnsCard::UserPukValue, CnsCard::PukTries},
        {CnsLayout::kDsDF, CnsLayout::kDsPin, CnsCard::DsPinValue, CnsCard::UserPinTries},
        {CnsLayout::kDsDF, CnsLayout::kDsPuk, CnsCard::DsPukValue, CnsCard::PukTries},
        {CnsLayout::kDsDF, CnsLayout::kDsActivatePin, CnsCard::DsActivatePinValue, 3},
        {CnsLayout::kDsDF, CnsLayout::kDsDeactivatePin, CnsCard::DsDeactivatePinValue, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ref);
        // The signature application's PINs take their values only wrapped:
        // in plain they are refused without costing a try.
        const bool wrapped = r.dir == CnsLayout::kDsDF;
        ASSERT_EQ(k.select(r.dir ? r.dir : 0x3F00), 0x9000);
        if (wrapped) {
            EXPECT_EQ(k.verify(r.ref, r.value), 0x6987);
            ASSERT_EQ(k.openSession(), 0x9000);
            ASSERT_EQ(k.select(r.dir), 0x9000);
        }
        auto verify = [&](const std::string& v) { return wrapped ? k.verifyWrapped(r.ref, v) : k.verify(r.ref, v); };
        EXPECT_EQ(verify("9999"), 0x63C0 | (r.tries - 1));
        EXPECT_EQ(verify(r.value), 0x9000);
        EXPECT_EQ(k.sw(Factory().getCNSCardVerifyPINApdu(r.ref, nullptr, 0, false)), 0x9000);
    }
}

TEST_F(PersonalisedCard, TheUserPinBlocksAndTheSoOrThePukUnblocksIt)
{
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    for (int i = 0; i < CnsCard::UserPinTries; ++i)
        k.verify(CnsLayout::kUserPin, "0000");
    EXPECT_EQ(k.verify(CnsLayout::kUserPin, CnsCard::UserPinValue), 0x6983);
    // The SO resets the counter (its PIN lives in the MF, above).
    EXPECT_EQ(k.sw(Factory().getCNSCardUnlockKeyApdu(CnsLayout::kUserPin)), 0x6982);
    ASSERT_EQ(k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUnlockKeyApdu(CnsLayout::kUserPin)), 0x9000);
    EXPECT_EQ(k.verify(CnsLayout::kUserPin, CnsCard::UserPinValue), 0x9000);
    // Nothing stays verified once the status is cleared.
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    k.card().withState([](CardState& s) { EXPECT_TRUE(s.verified.empty()); });
}

TEST(CnsContent, AnObjectDirectoryTakesObjectsAfterTheUserPinOnly)
{
    CardKit k;
    k.card().loadPersonalisedContent();
    const CnsLayout::Path priv = CnsLayout::ScopeDir(1);
    ASSERT_EQ(k.select(priv[0]), 0x9000);
    ASSERT_EQ(k.select(priv[1]), 0x9000);
    Bytes ac = AcAll(0x00), sm(24, 0);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x0401, 16, 1, sm.data(), ac.data())), 0x6982);
    ASSERT_EQ(k.verify(CnsLayout::kUserPin, CnsCard::UserPinValue), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x0401, 16, 1, sm.data(), ac.data())), 0x9000);
}

// A key in an object directory whose reference is the user PIN's must not
// stand in for the PIN when the directory's conditions are checked.
TEST(CnsContent, AKeySharingThePinsReferenceDoesNotShadowThePin)
{
    CardKit k;
    k.card().loadPersonalisedContent();
    const CnsLayout::Path priv = CnsLayout::ScopeDir(1);
    k.card().withState([&](CardState& s) {
        auto key = std::make_unique<SecurityObject>();
        key->id = uint16_t(0x2000 | CnsLayout::kUserPin);
        key->kind = SecurityObject::Kind::RsaModulus;
        key->value = Bytes(128, 0xA5);
        s.find(priv)->addObject(std::move(key));
    });
    ASSERT_EQ(k.select(priv[0]), 0x9000);
    ASSERT_EQ(k.select(priv[1]), 0x9000);
    ASSERT_EQ(k.verify(CnsLayout::kUserPin, CnsCard::UserPinValue), 0x9000);
    Bytes ac = AcAll(0x00), sm(24, 0);
    EXPECT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x0402, 16, 1, sm.data(), ac.data())), 0x9000);
}

TEST(CnsContent, TheSignatureApplicationTakesKeysAfterItsOwnPin)
{
    CardKit k;
    k.card().loadPersonalisedContent();
    ASSERT_EQ(k.select(CnsLayout::kDsDF), 0x9000);
    Bytes ac = AcAll(0x00), sm(24, 0);
    auto create = [&] {
        return k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x8601, 16, 1, sm.data(), ac.data()));
    };
    ASSERT_EQ(k.verify(CnsLayout::kSoPin, CnsCard::SoPinValue), 0x9000);
    EXPECT_EQ(create(), 0x6982);
    ASSERT_EQ(k.openSession(), 0x9000);
    ASSERT_EQ(k.select(CnsLayout::kDsDF), 0x9000);
    ASSERT_EQ(k.verifyWrapped(CnsLayout::kDsPin, CnsCard::DsPinValue), 0x9000);
    EXPECT_EQ(create(), 0x9000);
}

TEST(CnsContent, TheBiometricCardHasItsReferenceWithOneFinger)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    k.card().withState([](CardState& s) {
        const CardFile* app = s.find({CnsLayout::kTokenDF});
        const SecurityObject* bio = app->object(CnsLayout::kBiometric);
        ASSERT_NE(bio, nullptr);
        EXPECT_EQ(bio->kind, SecurityObject::Kind::Biometric);
        EXPECT_EQ(bio->fingers.count(1), 1u);
        EXPECT_EQ(bio->triesLeft, CnsCard::UserPinTries);
    });
    const Bytes eeee = CnsCard::personalisedDatabase([] {
                           CnsCard::PersonalisedOptions o;
                           o.biometric = true;
                           return o;
                       }()).eeee;
    Bytes copy = eeee;
    std::uint16_t n = uint16_t(copy.size());
    storage::TagBuffer e(copy.data(), copy.size(), &n);
    EXPECT_EQ(storage::UserKeyTypeOf(e), 4);
}

// The biometric card's finger: a wrong sample costs a try, the right one
// gives a ticket that a later session presents instead.
TEST(CnsContent, TheBiometricCardsFingerGivesATicket)
{
    CardKit k;
    k.card().loadContent("personalised-bio");
    ASSERT_EQ(k.select(CnsLayout::kTokenDF), 0x9000);
    Bytes sample(CnsCard::FingerSample, CnsCard::FingerSample + std::strlen(CnsCard::FingerSample));
    Bytes wrong(8, 0x30);
    EXPECT_EQ(k.sw(Factory().getCNSCardVerifyBiometricWithTicketApdu(CnsLayout::kBiometric, 1, wrong.data(),
                                                               unsigned(wrong.size()))),
              0x63C2);
    const CardAnswer issued = k.send(Factory().getCNSCardVerifyBiometricWithTicketApdu(
        CnsLayout::kBiometric, 1, sample.data(), unsigned(sample.size())));
    ASSERT_EQ(issued.sw, 0x9000);
    ASSERT_EQ(issued.data.size(), 21u);  // a leading byte, then the 20-byte ticket
    Bytes ticket(issued.data.begin() + 1, issued.data.end());
    ASSERT_EQ(k.sw(Factory().getCNSCardClearSecurityStatusApdu(0, nullptr, 0)), 0x9000);
    EXPECT_EQ(k.sw(Factory().getCNSCardUseBiometricTicketApdu(CnsLayout::kBiometric, ticket.data(),
                                                        unsigned(ticket.size()))),
              0x9000);
    k.card().withState([](CardState& s) { EXPECT_TRUE(s.isVerified(CnsLayout::kBiometric)); });
}

// The factory card: the administrator PIN and the transport keys in the
// MF, nothing of the token yet; the MF takes a DF only after the first
// transport key.
TEST(CnsContent, TheBlankCardHoldsOnlyWhatPersonalisationStartsFrom)
{
    CardKit k;
    k.card().loadBlankContent();
    k.card().withState([](CardState& s) {
        EXPECT_TRUE(s.mf->children.empty());
        // The administrator PIN, the two transport keys and the two parts of
        // the key-transport key.
        ASSERT_EQ(s.mf->objects.size(), 5u);
        const SecurityObject* transport = s.mf->object(0x2000 | CnsLayout::kKeyTransportKey);
        ASSERT_NE(transport, nullptr);
        EXPECT_EQ(transport->value.size(), CnsLayout::kKeyTransportBits / 8);
        const SecurityObject* admin = s.mf->object(CnsLayout::kSoPin);
        ASSERT_NE(admin, nullptr);
        EXPECT_EQ(admin->value, CardState::paddedPin(CnsLayout::kDefaultAdminPinValue));
        EXPECT_NE(s.mf->object(CnsLayout::kTransportKey), nullptr);
        EXPECT_NE(s.mf->object(CnsLayout::kTransportKey2), nullptr);
        EXPECT_EQ(s.dataObjects.at(0x0181), Bytes(CnsCard::SerialNumber,
                                                  CnsCard::SerialNumber + 8));
    });
    Bytes name(CnsLayout::kTokenDFName, CnsLayout::kTokenDFName + 13), ac = AcAll(0x00), sm(24, 0);
    auto createApp = [&] {
        return k.sw(Factory().getCNSCardCreateDFApdu(CnsLayout::kTokenDF, 4096, 1, name.data(),
                                              unsigned(name.size()), sm.data(), ac.data()));
    };
    EXPECT_EQ(createApp(), 0x6982);
    ASSERT_EQ(k.verify(CnsLayout::kSoPin, CnsLayout::kDefaultAdminPinValue), 0x9000);
    EXPECT_EQ(createApp(), 0x6982);  // the administrator alone is not enough
    ASSERT_EQ(k.verify(CnsLayout::kTransportKey, CnsLayout::kTransportKeyValue), 0x9000);
    EXPECT_EQ(createApp(), 0x9000);
}

TEST(CnsContent, ContentsByNameAndABuilderOfOurOwn)
{
    const auto names = CardSim::Card::contents();
    for (const char* n : {"test", "demo", "blank", "personalised", "personalised-bio"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                                [&](const std::pair<std::string, std::string>& c) {
                                    return c.first == n && !c.second.empty();
                                }))
            << n;
    // A builder that starts from a personalised card and writes through the
    // card's own commands, as a program driving the module would.
    CardSim::Card::registerContent("cardsim-test-written", "a personalised card with a label",
                                   [](CardSim::Card& c) {
                                       c.loadPersonalisedContent();
                                       c.transmit(Hex("00A4080004 1100 1001"));
                                       c.transmit(Hex("0020009108 3132333435363738"));
                                       c.transmit(Hex("00D6000004 4E455721"));
                                   });
    CardKit k;
    k.card().loadContent("cardsim-test-written");
    k.card().withState([](CardState& s) {
        const Bytes& info = s.find({0x1100, 0x1001})->content;
        EXPECT_EQ(std::string(info.begin(), info.begin() + 4), "NEW!");
    });
    EXPECT_THROW(k.card().loadContent("no-such-content"), std::invalid_argument);
}

}  // namespace
