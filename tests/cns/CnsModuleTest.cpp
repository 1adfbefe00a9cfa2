// The module over a CNS card in a reader of this process: writes, signature keys, C_SetPIN2.
#include "WriteKit.h"

#include "Listing.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "cardsim/SimulatedPcsc.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/cryptoki.h"
#include "tests/support/Fields.h"
#include "tests/support/RowName.h"

namespace CnsTest {
namespace {

namespace CnsCard = CardSim::CnsCard;
using TestSupport::Fields;

CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

// The module over a personalised card in a reader of this process.
struct ModuleKit {
    ModuleKit()
    {
        card.loadPersonalisedContent();
        pcsc = std::make_unique<CardSim::InProcessReader>(card, "QOR CNS Module " + std::to_string(getpid()));
    }
    ~ModuleKit() { C_Finalize(nullptr); }
    // A fresh module: C_Initialize, the slot and a read-write session, the user logged in if asked.
    CK_RV Start(bool user = false)
    {
        C_Finalize(nullptr);
        CK_RV rv = C_Initialize(nullptr);
        CK_ULONG count = 1;
        if (rv == CKR_OK) rv = C_GetSlotList(CK_TRUE, &slot, &count);
        if (rv == CKR_OK) rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        return rv == CKR_OK && user ? Login(CKU_USER, CnsCard::UserPinValue) : rv;
    }
    CK_RV Login(CK_USER_TYPE who, const std::string& pin) { return C_Login(s, who, P(pin), pin.size()); }
    // A data object with that label.
    CK_RV CreateData(const std::string& label, CK_OBJECT_HANDLE* made = nullptr)
    {
        Template t = DataTemplate(label, 10);
        t.Bool(CKA_TOKEN, true);
        CK_OBJECT_HANDLE object = 0;
        return C_CreateObject(s, t.data(), t.size(), made != nullptr ? made : &object);
    }
    // An RSA pair: a decryption key, or a signature key (CKA_ID "DS\x01", always authenticated).
    CK_RV Generate(CK_ULONG bits, bool ds, CK_OBJECT_HANDLE* priv = nullptr)
    {
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        Template pub, prv;
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, bits).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        prv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, !ds);
        if (ds) {
            pub.Text(CKA_ID, "DS\x01");
            prv.Text(CKA_ID, "DS\x01").Bool(CKA_ALWAYS_AUTHENTICATE, true).Bool(CKA_SIGN, true);
        }
        CK_OBJECT_HANDLE hp = 0, hq = 0;
        return C_GenerateKeyPair(s, &mech, pub.data(), pub.size(), prv.data(), prv.size(), &hp, priv ? priv : &hq);
    }
    // An AES key of `size` bytes: generated (no value given, no key type named) or created from `value`.
    CK_RV Aes(CK_ULONG size, bool onToken, bool sensitive, const Bytes* value, CK_OBJECT_HANDLE* key)
    {
        CK_MECHANISM mech = {CKM_AES_KEY_GEN, nullptr, 0};
        Template t;
        t.Bool(CKA_TOKEN, onToken).Bool(CKA_SENSITIVE, sensitive);
        if (value == nullptr) t.ULong(CKA_VALUE_LEN, size);
        else t.Add(CKA_VALUE, *value).ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
        return value ? C_CreateObject(s, t.data(), t.size(), key) : C_GenerateKey(s, &mech, t.data(), t.size(), key);
    }
    // How many objects of the class (and sensitivity) a search finds, into `found`.
    CK_ULONG Find(CK_OBJECT_CLASS cls, const CK_BBOOL* sensitive = nullptr)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_SENSITIVE, const_cast<CK_BBOOL*>(sensitive), 1}};
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(s, t, sensitive != nullptr ? 2 : 1));
        EXPECT_EQ(CKR_OK, C_FindObjects(s, found, 8, &n));
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(s));
        return n;
    }
    // The private keys a search finds (in `found`), each with its modulus (always authenticated, as signature keys).
    std::vector<Bytes> PrivateModuli()
    {
        std::vector<Bytes> out(Find(CKO_PRIVATE_KEY), Bytes(512));
        for (size_t i = 0; i < out.size(); ++i) {
            CK_BBOOL always = CK_FALSE;
            CK_ATTRIBUTE a[] = {{CKA_MODULUS, out[i].data(), 512}, {CKA_ALWAYS_AUTHENTICATE, &always, 1}};
            EXPECT_EQ(CKR_OK, C_GetAttributeValue(s, found[i], a, 2));
            EXPECT_EQ(CK_TRUE, always);
            out[i].resize(a[0].ulValueLen);
        }
        return out;
    }
    // Whether a key's existence-map entry names it in use, key and companion file on the card.
    bool KeyInUse(size_t entry, uint8_t ref)
    {
        const CardSim::CardFile* map = card.state().find(CnsLayout::FullPath(*CnsLayout::FindRole(15)));
        const CardSim::CardFile* ds = card.state().find(CnsLayout::ScopeDir(6));
        return map->content[4 * entry + 1] == ref && map->content[4 * entry + 3] == 1 &&
               ds->object(uint16_t(0x2000 | ref)) != nullptr && ds->child(uint16_t(0x8600 | ref)) != nullptr;
    }
    Bytes MapEntry(size_t i)
    {
        const CardSim::CardFile* f = card.state().find(CnsLayout::FullPath(*CnsLayout::FindRole(15)));
        return Bytes(f->content.begin() + long(4 * i), f->content.begin() + long(4 * i + 4));
    }
    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessReader> pcsc;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE found[8] = {};
};

// A fresh personalised card, module and read-write session, the user logged in.
class ModuleOnCard : public ::testing::Test {
public:
    void SetUp() override { Restart(); }
    void Restart() { m.reset(), m = std::make_unique<ModuleKit>(); ASSERT_EQ(CKR_OK, m->Start(true)); }
    std::unique_ptr<ModuleKit> m;
};

// Refusals write nothing, not even the counter; a write looks at the counter again (another user may have written).
TEST_F(ModuleOnCard, RefusedChangeWritesNothing)
{
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(CKR_OK, m->CreateData("before", &object));
    CK_SESSION_HANDLE ro = 0;
    ASSERT_EQ(CKR_OK, C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
    using SetFn = CK_RV (*)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG);
    const struct { const char* name; bool readOnly; SetFn set; CK_RV expected; } rows[] = {
        {"went through", false, C_SetAttributeValue, CKR_OK},
        {"read-only session", true, C_SetAttributeValue, CKR_SESSION_READ_ONLY},
        {"read-only session, second form", true, &C_SetAttributeValue2, CKR_SESSION_READ_ONLY},
        {"nobody logged in", false, C_SetAttributeValue, CKR_USER_NOT_LOGGED_IN},
        {"nobody logged in, second form", false, &C_SetAttributeValue2, CKR_USER_NOT_LOGGED_IN},
    };
    for (const auto& row : rows) {
        if (row.expected == CKR_USER_NOT_LOGGED_IN) C_Logout(m->s);
        m->card.resetCounters();
        m->card.clearCommandLog();
        std::string label = row.expected == CKR_OK ? "after" : "refused";
        CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
        EXPECT_EQ(row.expected, row.set(row.readOnly ? ro : m->s, object, &change, 1)) << row.name;
        for (const auto& entry : m->card.fileCounters())
            EXPECT_TRUE(row.expected == CKR_OK || entry.second.update + entry.second.create + entry.second.remove == 0)
                << row.name;
        if (row.expected == CKR_OK) {
            EXPECT_EQ(4u, Listing::CheckCommands(m->card));  // the call's look, then the write's
        }
    }
    char read[16] = {};
    CK_ATTRIBUTE get{CKA_LABEL, read, sizeof read};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(ro, object, &get, 1));
    EXPECT_EQ(std::string("after"), std::string(read, get.ulValueLen));
}

// A private key found again by a fresh module: its label without the key itself (no MSE), its modulus when asked.
TEST_F(ModuleOnCard, PrivateKeyPartsAreReadWhenAskedFor)
{
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(CKR_OK, m->Generate(1024, false, &priv));
    Bytes modulus(128), again(128);
    CK_ATTRIBUTE a{CKA_MODULUS, modulus.data(), 128}, b{CKA_MODULUS, again.data(), 128}, l{CKA_LABEL, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, priv, &a, 1));
    ASSERT_EQ(CKR_OK, m->Start(true));
    m->card.clearCommandLog();
    ASSERT_EQ(1u, m->Find(CKO_PRIVATE_KEY));
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, m->found[0], &l, 1));
    for (const CardSim::LoggedCommand& c : m->card.commandLog()) EXPECT_NE(0x22, c.plain[1]);
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, m->found[0], &b, 1));
    EXPECT_EQ(modulus, again);
}

// Exactly the AES sizes C_GetMechanismInfo offers are made, in session or on token; others never reach the card.
TEST_F(ModuleOnCard, AesSizesAreTheOfferedOnes)
{
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(CKR_OK, C_GetMechanismInfo(m->slot, CKM_AES_KEY_GEN, &info));
    EXPECT_EQ(Fields(16, 32), Fields(info.ulMinKeySize, info.ulMaxKeySize));
    for (CK_ULONG size : {8, 15, 16, 20, 24, 32, 40})
        for (CK_BBOOL onToken : {CK_FALSE, CK_TRUE})
            for (bool create : {false, true}) {
                const bool offered = size >= info.ulMinKeySize && size <= info.ulMaxKeySize && size % 8 == 0;
                const Bytes value(size, 0x5A);
                CK_OBJECT_HANDLE key = 0;
                m->card.resetCounters();
                EXPECT_EQ(offered ? CKR_OK : CKR_KEY_SIZE_RANGE,
                          m->Aes(size, onToken, CK_FALSE, create ? &value : nullptr, &key))
                    << size << (onToken ? " token" : " session") << (create ? " created" : " generated");
                for (const auto& entry : m->card.fileCounters())
                    EXPECT_TRUE(offered || entry.second.update + entry.second.create == 0) << size;
            }
}

// Key values cross the link enciphered; a fresh module reads back an extractable one, not a sensitive or zeroed one.
TEST_F(ModuleOnCard, KeyValuesTravelEncipheredAndReadBack)
{
    m->card.clearCommandLog();
    CK_OBJECT_HANDLE session = 0, token = 0, sensitive = 0;
    ASSERT_EQ(CKR_OK, m->Aes(32, CK_FALSE, CK_FALSE, nullptr, &session));
    ASSERT_EQ(CKR_OK, m->Aes(32, CK_TRUE, CK_FALSE, nullptr, &token));
    ASSERT_EQ(CKR_OK, m->Aes(16, CK_TRUE, CK_TRUE, nullptr, &sensitive));
    std::vector<Bytes> values(2, Bytes(32));
    CK_ATTRIBUTE get[] = {{CKA_VALUE, values[0].data(), 32}, {CKA_VALUE, values[1].data(), 32}};
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, session, &get[0], 1));
    ASSERT_EQ(CKR_OK, C_GetAttributeValue(m->s, token, &get[1], 1));
    std::string label(300, 'L');  // outgrows its room: the image is written anew
    CK_ATTRIBUTE grow{CKA_LABEL, &label[0], label.size()};
    ASSERT_EQ(CKR_OK, C_SetAttributeValue(m->s, token, &grow, 1));
    // The module started again; the key of that sensitivity found, its value read into `again`.
    Bytes again(32);
    auto readAfresh = [&](CK_BBOOL isSensitive) {
        EXPECT_EQ(CKR_OK, m->Start(true));
        EXPECT_EQ(1u, m->Find(CKO_SECRET_KEY, &isSensitive));
        CK_ATTRIBUTE read{CKA_VALUE, again.data(), again.size()};
        return C_GetAttributeValue(m->s, m->found[0], &read, 1);
    };
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, readAfresh(CK_TRUE));
    EXPECT_EQ(CKR_OK, readAfresh(CK_FALSE));
    EXPECT_EQ(values[1], again);
    for (const auto& c : m->card.commandLog())
        for (const Bytes* wire : {&c.raw, &c.reply})
            for (const Bytes& value : values)
                for (size_t i = 0; i < value.size(); i += 8)
                    EXPECT_EQ(wire->end(), std::search(wire->begin(), wire->end(), value.begin() + long(i),
                                                       value.begin() + long(i) + 8))
                        << "in clear: " << c.command;
    std::function<void(CardSim::CardFile&)> zero = [&](CardSim::CardFile& f) {
        auto at = std::search(f.content.begin(), f.content.end(), values[1].begin(), values[1].end());
        if (at != f.content.end()) std::fill(at, at + 32, 0);
        for (auto& child : f.children) zero(*child);
    };
    zero(*m->card.state().mf);
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, readAfresh(CK_FALSE));
}

// Pulled after its k-th write, for each k: CKR_DEVICE_REMOVED (or OK), then no token.
TEST_F(ModuleOnCard, PulledCardAnswersDeviceRemovedThenNoToken)
{
    static std::string label(3000, 'L');
    static CK_ATTRIBUTE change{CKA_LABEL, &label[0], label.size()};
    const struct { const char* name; CK_RV (*call)(ModuleKit&, CK_OBJECT_HANDLE object); } rows[] = {
        {"C_CreateObject", [](ModuleKit& k, CK_OBJECT_HANDLE) { return k.CreateData("made"); }},
        {"C_SetAttributeValue", [](ModuleKit& k, auto o) { return C_SetAttributeValue(k.s, o, &change, 1); }},
        {"C_GenerateKeyPair", [](ModuleKit& k, CK_OBJECT_HANDLE) { return k.Generate(1024, false); }},
        {"C_DestroyObject", [](ModuleKit& k, CK_OBJECT_HANDLE object) { return C_DestroyObject(k.s, object); }},
    };
    const std::set<CK_RV> gone{CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID};
    CK_SESSION_HANDLE other = 0;
    CK_TOKEN_INFO info;
    for (const auto& row : rows) {
        unsigned removedAnswers = 0;
        bool pulled = true;
        for (unsigned k = 1; k < 40 && pulled; ++k) {
            SCOPED_TRACE(std::string(row.name) + " k=" + std::to_string(k));
            Restart();
            CK_OBJECT_HANDLE object = 0;
            ASSERT_EQ(CKR_OK, m->CreateData("object", &object));
            m->card.stopAfterWrites(k);
            const CK_RV rv = row.call(*m, object);
            pulled = m->card.pulled();
            if (!pulled) {
                EXPECT_EQ(CKR_OK, rv);
                break;
            }
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_REMOVED) << rv;
            removedAnswers += rv == CKR_DEVICE_REMOVED ? 1 : 0;
            EXPECT_EQ(1u, gone.count(m->CreateData("after")));
            EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, C_GetTokenInfo(m->slot, &info));
            EXPECT_EQ(1u, gone.count(m->Login(CKU_USER, CnsCard::UserPinValue)));
            EXPECT_EQ(1u, gone.count(C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other)));
        }
        EXPECT_FALSE(pulled) << row.name << ": never went through";
        EXPECT_GT(removedAnswers, 0u) << row.name;
    }
}

// signaturePin: a context-specific login first; entry: the existence-map entry taken (built card: ds_application_e2e).
struct Row { const char* name; CK_ULONG bits; bool signaturePin; CK_RV rv; size_t entry; uint8_t ref; };
const Row kRows[] = {{"PersonalisedCard", 1024, true, CKR_OK, 0, 0x01}, {"Bits2048", 2048, true, CKR_OK, 4, 0x21},
                     {"NoSignaturePin", 1024, false, CKR_USER_NOT_LOGGED_IN, 0, 0},
                     {"NoPlaceOfItsSize", 3072, true, CKR_DEVICE_MEMORY, 0, 0}};

class DsKeyTable : public ::testing::TestWithParam<Row> {};

TEST_P(DsKeyTable, MadeListedAndMadeAgain)
{
    const Row& r = GetParam();
    ModuleKit k;
    ASSERT_EQ(CKR_OK, k.Start(true));
    ASSERT_EQ(CKR_OK, r.signaturePin ? k.Login(CKU_CONTEXT_SPECIFIC, CnsCard::DsPinValue) : CKR_OK);
    const Bytes before = k.MapEntry(r.entry);
    ASSERT_EQ(r.rv, k.Generate(r.bits, true));
    if (r.rv != CKR_OK) {
        EXPECT_EQ(before, k.MapEntry(r.entry));
        EXPECT_TRUE(k.PrivateModuli().empty());
        return;
    }
    EXPECT_TRUE(k.KeyInUse(r.entry, r.ref));
    const std::vector<Bytes> listed = k.PrivateModuli();
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ(r.bits / 8, listed[0].size());
    // A fresh module lists it with the companion's modulus.
    ASSERT_EQ(CKR_OK, k.Start(true));
    ASSERT_EQ(listed, k.PrivateModuli());
    // Destroyed, its entry takes the next key at the same reference.
    ASSERT_EQ(CKR_OK, C_DestroyObject(k.s, k.found[0]));
    EXPECT_EQ(0, k.MapEntry(r.entry)[3]);
    EXPECT_TRUE(k.PrivateModuli().empty());
    ASSERT_EQ(CKR_OK, k.Login(CKU_CONTEXT_SPECIFIC, CnsCard::DsPinValue));
    ASSERT_EQ(CKR_OK, k.Generate(r.bits, true));
    EXPECT_TRUE(k.KeyInUse(r.entry, r.ref));
    const std::vector<Bytes> again = k.PrivateModuli();
    ASSERT_EQ(1u, again.size());
    EXPECT_NE(listed[0], again[0]);
}

INSTANTIATE_TEST_SUITE_P(Ds, DsKeyTable, ::testing::ValuesIn(kRows), TestSupport::RowName());

// changed: the PIN that takes the new value (0: none).
struct PinRow { const char* name; CK_USER_TYPE kind; const char* oldPin; CK_RV rv; uint8_t changed; };
const PinRow kPinRows[] = {{"SignaturePin", CKU_QOR_DS_PIN, CnsCard::DsPinValue, CKR_OK, CnsLayout::kDsPin},
                           {"SignaturePuk", CKU_QOR_DS_PUK, CnsCard::DsPukValue, CKR_OK, CnsLayout::kDsPuk},
                           {"UserPin", CKU_USER, CnsCard::UserPinValue, CKR_OK, CnsLayout::kUserPin},
                           {"WrongOldSignaturePin", CKU_QOR_DS_PIN, "99999", CKR_PIN_INCORRECT, 0},
                           {"ContextSpecific", CKU_CONTEXT_SPECIFIC, CnsCard::DsPinValue, CKR_USER_TYPE_INVALID, 0},
                           {"KindBeyondAByte", 0x103, CnsCard::DsPinValue, CKR_USER_TYPE_INVALID, 0}};

class SetPin2Table : public ::testing::TestWithParam<PinRow> {};

TEST_P(SetPin2Table, ChangesThePinItNames)
{
    const PinRow& r = GetParam();
    ModuleKit k;
    ASSERT_EQ(CKR_OK, k.Start());
    const std::string next = "86420864";
    ASSERT_EQ(r.rv, C_SetPIN2(k.s, P(r.oldPin), std::strlen(r.oldPin), P(next), next.size(), r.kind));
    const std::pair<uint8_t, const char*> pins[] = {{CnsLayout::kUserPin, CnsCard::UserPinValue},
                                                    {CnsLayout::kDsPin, CnsCard::DsPinValue},
                                                    {CnsLayout::kDsPuk, CnsCard::DsPukValue}};
    for (const auto& [ref, pin] : pins)
        EXPECT_EQ(CardSim::CardState::paddedPin(ref == r.changed ? next.c_str() : pin), k.card.state().pin(ref)->value);
    // Every PIN it verifies or changes goes wrapped, whatever its kind.
    for (const CardSim::LoggedCommand& c : k.card.commandLog())
        EXPECT_TRUE(c.plain.size() < 2 || (c.plain[1] != 0x20 && c.plain[1] != 0x24) || c.secureMessaging);
}

INSTANTIATE_TEST_SUITE_P(Ds, SetPin2Table, ::testing::ValuesIn(kPinRows), TestSupport::RowName());

// One counter look (two commands) per call, cold near the physical minimum, warm the looks alone or nothing at all.
TEST(Listing, CommandsOfTwentyObjects)
{
    CardSim::Card card;
    MakeListingCard(card, 20);
    for (bool memory : {false, true}) {
        const ListingCounts c = CountListing(card, memory);
        EXPECT_EQ(23u, c.objects);  // the demonstration card's certificate and key pair besides the 20
        EXPECT_EQ(2 * (c.objects + 2), c.coldChecks);  // C_Login, C_FindObjectsInit, each C_GetAttributeValue
        EXPECT_LE(c.cold - c.coldChecks, c.Minimum() + 22);
        EXPECT_LE(c.cold, 4 * 20 + 50u);
        EXPECT_EQ(memory ? 0 : 2 * (c.objects + 1), c.warm);
        EXPECT_EQ(c.warm, c.warmChecks);
    }
}

// A PIN shorter or longer than the token's range (4 to 16) is refused before the card hears of it.
TEST(PinLength, OutsideTheTokenRangeNeverReachesTheCard)
{
    ModuleKit k;
    ASSERT_EQ(CKR_OK, k.Start());
    const std::string user = CnsCard::UserPinValue;
    k.card.clearCommandLog();
    for (const std::string& bad : {std::string("123"), std::string(17, '1')}) {
        EXPECT_EQ(CKR_PIN_LEN_RANGE, k.Login(CKU_USER, bad));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, k.Login(CKU_SO, bad));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN(k.s, P(bad), bad.size(), P(user), user.size()));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN(k.s, P(user), user.size(), P(bad), bad.size()));
        EXPECT_EQ(CKR_PIN_LEN_RANGE, C_SetPIN2(k.s, P(bad), bad.size(), P(user), user.size(), CKU_QOR_DS_PIN));
    }
    EXPECT_TRUE(k.card.commandLog().empty());
    ASSERT_EQ(CKR_OK, k.Login(CKU_SO, CnsCard::SoPinValue));
    k.card.clearCommandLog();
    EXPECT_EQ(CKR_PIN_LEN_RANGE, C_InitPIN(k.s, P("123"), 3));
    EXPECT_TRUE(k.card.commandLog().empty());
}

}  // namespace
}  // namespace CnsTest
