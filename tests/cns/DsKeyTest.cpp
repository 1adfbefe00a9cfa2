// Keys of the digital-signature application through the module, in a
// reader of the process's own PC/SC: on the personalised card and on a card
// that C_InitToken built, a key pair meant for the application is made after
// the signature PIN, lands at a reference of its existence map with its
// companion file, is listed again by a fresh module, and its entry serves
// the next key once it is destroyed. C_SetPIN2 changes the PIN it names.
#include "WriteKit.h"

#include <cstring>
#include <string>
#include <vector>

#include "cardsim/CardState.h"
#include "cardsim/SimulatedPcsc.h"
#include "cns/layout/CnsLayout.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/cryptoki.h"

namespace CnsTest {
namespace {

// Casts away const because the PKCS#11 calls take non-const pointers. The string has to outlive
// the call that uses the pointer.
CK_UTF8CHAR_PTR P(const std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.data())); }

using Bytes = std::vector<unsigned char>;

// Owns a simulated card and an in-process reader over it, and drives the module through the C API
// against that reader.
class DsKeys {
public:
    DsKeys(bool blank, const std::string& reader)
    {
        if (blank)
            card.loadBlankContent();
        else
            card.loadPersonalisedContent();
        // The pid is appended to the reader name so that concurrent test processes use distinct
        // readers.
        pcsc = std::make_unique<CardSim::InProcessReader>(card, reader + std::to_string(getpid()));
    }
    // Finalizing here also runs when an ASSERT leaves the test early.
    ~DsKeys() { C_Finalize(nullptr); }

    // Lists at most one slot that has a token. A blank card passes session=false because
    // C_InitToken runs with no session open, and Personalise opens its own session afterwards.
    CK_RV Start(bool session = true)
    {
        CK_RV rv = C_Initialize(nullptr);
        CK_ULONG count = 1;
        if (rv == CKR_OK)
            rv = C_GetSlotList(CK_TRUE, &slot, &count);
        if (rv != CKR_OK || !session)
            return rv;
        return C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    }
    // C_InitToken, the SO's C_InitPIN: the signature PIN is the SO PIN.
    CK_RV Personalise(const std::string& so, const std::string& user)
    {
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        CK_RV rv = C_InitToken(slot, P(so), so.size(), label);
        if (rv == CKR_OK)
            rv = C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (rv == CKR_OK)
            rv = C_Login(s, CKU_SO, P(so), so.size());
        if (rv == CKR_OK)
            rv = C_InitPIN(s, P(user), user.size());
        // The SO is logged out at the end so that the caller can then log in as the user.
        return rv != CKR_OK ? rv : C_Logout(s);
    }
    // The counts 4 and 6 passed to C_GenerateKeyPair must match the two template arrays. Both
    // halves share the member id, and the public handle is thrown away.
    CK_RV Generate(CK_ULONG bits, CK_OBJECT_HANDLE* priv)
    {
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BYTE e[] = {1, 0, 1};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_ID, id, sizeof id}};
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},          {CKA_PRIVATE, &yes, 1},
                              {CKA_ALWAYS_AUTHENTICATE, &yes, 1}, {CKA_ID, id, sizeof id},
                              {CKA_SIGN, &yes, 1},           {CKA_DECRYPT, &no, 1}};
        CK_OBJECT_HANDLE hp = 0;
        return C_GenerateKeyPair(s, &mech, pub, 4, prv, 6, &hp, priv);
    }
    // The private keys a search finds, each with its modulus.
    std::vector<Bytes> PrivateModuli()
    {
        // At most 8 keys are read. Each modulus buffer holds 512 bytes, enough for 4096 bits, and
        // is shrunk to the returned length. Every key found must report CKA_ALWAYS_AUTHENTICATE as
        // true. A failed search start yields an empty list.
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        std::vector<Bytes> out;
        if (C_FindObjectsInit(s, t, 1) != CKR_OK)
            return out;
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        C_FindObjects(s, h, 8, &n);
        C_FindObjectsFinal(s);
        for (CK_ULONG i = 0; i < n; ++i) {
            Bytes modulus(512);
            CK_BBOOL always = CK_FALSE;
            CK_ATTRIBUTE a[] = {{CKA_MODULUS, modulus.data(), modulus.size()}, {CKA_ALWAYS_AUTHENTICATE, &always, 1}};
            EXPECT_EQ(CKR_OK, C_GetAttributeValue(s, h[i], a, 2));
            EXPECT_EQ(CK_TRUE, always);
            modulus.resize(a[0].ulValueLen);
            out.push_back(modulus);
        }
        return out;
    }
    // Entry i is the 4 bytes at offset 4*i of the role-15 file. The tests read byte 1 as the key
    // reference and byte 3 as the in-use flag. The file is dereferenced without a check.
    Bytes MapEntry(size_t i)
    {
        Bytes out;
        card.withState([&](CardSim::CardState& st) {
            const CardSim::CardFile* f = st.find(CnsLayout::FullPath(*CnsLayout::FindRole(15)));
            out.assign(f->content.begin() + long(4 * i), f->content.begin() + long(4 * i + 4));
        });
        return out;
    }
    // Both must be present in scope directory 6: the object numbered 0x2000|ref and the child file
    // 0x8600|ref. For example, ref 0x21 needs 0x2021 and 0x8621.
    bool KeyOnCard(uint8_t ref)
    {
        bool found = false;
        card.withState([&](CardSim::CardState& st) {
            const CardSim::CardFile* ds = st.find(CnsLayout::ScopeDir(6));
            found = ds != nullptr && ds->object(uint16_t(0x2000 | ref)) != nullptr &&
                    ds->child(uint16_t(0x8600 | ref)) != nullptr;
        });
        return found;
    }

    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessReader> pcsc;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    CK_BYTE id[3] = {0x44, 0x53, 0x01};
};

struct Row {
    const char* name;
    bool blank;             // C_InitToken builds the card first
    CK_ULONG bits;
    bool signaturePin;      // a context-specific login before the generation
    CK_RV rv;
    size_t entry;           // the existence-map entry the key takes
    uint8_t ref;
};

// The failing rows expect ref and entry 0. For them, the test checks only that entry 0 is
// unchanged and that no key was listed.
const Row kRows[] = {
    {"PersonalisedCard", false, 1024, true, CKR_OK, 0, 0x01},
    {"Bits2048", false, 2048, true, CKR_OK, 4, 0x21},
    {"CardOfInitToken", true, 1024, true, CKR_OK, 0, 0x01},
    {"NoSignaturePin", false, 1024, false, CKR_USER_NOT_LOGGED_IN, 0, 0},
    {"NoPlaceOfItsSize", false, 3072, true, CKR_DEVICE_MEMORY, 0, 0},
};

class DsKeyTable : public ::testing::TestWithParam<Row> {};

TEST_P(DsKeyTable, MadeListedAndMadeAgain)
{
    const Row& r = GetParam();
    DsKeys k(r.blank, "QOR DS Keys ");
    // On a blank card, Personalise makes the SO PIN serve as the signature PIN, so ds equals so.
    const std::string so = r.blank ? "87654321" : CardSim::CnsCard::SoPinValue;
    const std::string user = r.blank ? "24601" : CardSim::CnsCard::UserPinValue;
    const std::string ds = r.blank ? so : CardSim::CnsCard::DsPinValue;
    ASSERT_EQ(CKR_OK, k.Start(!r.blank));
    if (r.blank) {
        ASSERT_EQ(CKR_OK, k.Personalise(so, user));
    }
    ASSERT_EQ(CKR_OK, C_Login(k.s, CKU_USER, P(user), user.size()));
    if (r.signaturePin) {
        ASSERT_EQ(CKR_OK, C_Login(k.s, CKU_CONTEXT_SPECIFIC, P(ds), ds.size()));
    }
    // The entry is captured before generation so that a failed generation can be shown to leave it
    // untouched.
    const Bytes before = k.MapEntry(r.entry);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(r.rv, k.Generate(r.bits, &key));
    if (r.rv != CKR_OK) {
        EXPECT_EQ(before, k.MapEntry(r.entry));
        EXPECT_TRUE(k.PrivateModuli().empty());
        return;
    }
    // The entry names its key, in use; the key and its companion file are
    // in the application.
    EXPECT_EQ(r.ref, k.MapEntry(r.entry)[1]);
    EXPECT_EQ(1, k.MapEntry(r.entry)[3]);
    EXPECT_TRUE(k.KeyOnCard(r.ref));
    const std::vector<Bytes> listed = k.PrivateModuli();
    ASSERT_EQ(1u, listed.size());
    // The modulus length in bytes is bits/8; for example, 1024 bits give 128 bytes.
    EXPECT_EQ(r.bits / 8, listed[0].size());

    // A fresh module lists it with the companion's modulus.
    C_Finalize(nullptr);
    ASSERT_EQ(CKR_OK, k.Start());
    ASSERT_EQ(CKR_OK, C_Login(k.s, CKU_USER, P(user), user.size()));
    ASSERT_EQ(listed, k.PrivateModuli());

    // Destroyed, its entry takes the next key at the same reference.
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(k.s, t, 1));
    ASSERT_EQ(CKR_OK, C_FindObjects(k.s, &key, 1, &n));
    ASSERT_EQ(CKR_OK, C_FindObjectsFinal(k.s));
    ASSERT_EQ(CKR_OK, C_DestroyObject(k.s, key));
    // Destroying the key clears the entry's in-use byte, while its reference stays for reuse.
    EXPECT_EQ(0, k.MapEntry(r.entry)[3]);
    EXPECT_TRUE(k.PrivateModuli().empty());
    // The signature PIN is entered again because each generation in these rows follows its own
    // context-specific login.
    ASSERT_EQ(CKR_OK, C_Login(k.s, CKU_CONTEXT_SPECIFIC, P(ds), ds.size()));
    ASSERT_EQ(CKR_OK, k.Generate(r.bits, &key));
    EXPECT_EQ(r.ref, k.MapEntry(r.entry)[1]);
    EXPECT_EQ(1, k.MapEntry(r.entry)[3]);
    const std::vector<Bytes> again = k.PrivateModuli();
    ASSERT_EQ(1u, again.size());
    // A different modulus at the same reference shows that a new key took the entry.
    EXPECT_NE(listed[0], again[0]);
}

INSTANTIATE_TEST_SUITE_P(Ds, DsKeyTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

struct PinRow {
    const char* name;
    CK_USER_TYPE kind;
    const char* oldPin;
    CK_RV rv;
    uint8_t changed;  // the PIN that takes the new value (0: none)
};

const PinRow kPinRows[] = {
    {"SignaturePin", CKU_QOR_DS_PIN, CardSim::CnsCard::DsPinValue, CKR_OK, CnsLayout::kDsPin},
    {"SignaturePuk", CKU_QOR_DS_PUK, CardSim::CnsCard::DsPukValue, CKR_OK, CnsLayout::kDsPuk},
    {"UserPin", CKU_USER, CardSim::CnsCard::UserPinValue, CKR_OK, CnsLayout::kUserPin},
    {"WrongOldSignaturePin", CKU_QOR_DS_PIN, "99999", CKR_PIN_INCORRECT, 0},
    {"ContextSpecific", CKU_CONTEXT_SPECIFIC, CardSim::CnsCard::DsPinValue, CKR_USER_TYPE_INVALID, 0},
    {"KindBeyondAByte", 0x103, CardSim::CnsCard::DsPinValue, CKR_USER_TYPE_INVALID, 0},
};

class SetPin2Table : public ::testing::TestWithParam<PinRow> {};

// The test uses a fresh session with no login. After C_SetPIN2, all three PINs on the card are
// compared: only the named one holds the padded new value, and the others keep their personalised
// values.
TEST_P(SetPin2Table, ChangesThePinItNames)
{
    const PinRow& r = GetParam();
    DsKeys k(false, "QOR DS Pins ");
    ASSERT_EQ(CKR_OK, k.Start());
    const std::string next = "86420864";
    // The old PIN's length comes from strlen, since the rows hold C strings.
    ASSERT_EQ(r.rv, C_SetPIN2(k.s, P(r.oldPin), std::strlen(r.oldPin), P(next), next.size(), r.kind));
    const struct { uint8_t ref; const char* value; } pins[] = {
        {CnsLayout::kUserPin, CardSim::CnsCard::UserPinValue},
        {CnsLayout::kDsPin, CardSim::CnsCard::DsPinValue},
        {CnsLayout::kDsPuk, CardSim::CnsCard::DsPukValue}};
    k.card.withState([&](CardSim::CardState& st) {
        for (const auto& p : pins)
            EXPECT_EQ(CardSim::CardState::paddedPin(p.ref == r.changed ? next.c_str() : p.value), st.pin(p.ref)->value)
                << int(p.ref);
    });
}

INSTANTIATE_TEST_SUITE_P(Ds, SetPin2Table, ::testing::ValuesIn(kPinRows),
                         [](const ::testing::TestParamInfo<PinRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace CnsTest
