// Object calls through the frame: argument checks, handle resolution, who may write what, readers racing a destroyer.
#include "CryptokiFixture.h"

#include <atomic>
#include <cstring>

#include "cryptoki/module/QorPkcs11Ext.h"

namespace CryptokiTest {
namespace {

CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// A data object whose label is also its value.
std::vector<CK_ATTRIBUTE> DataTemplate(const char* label, bool token = false)
{
    void* text = const_cast<char*>(label);
    return {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, token ? &kTrue : &kFalse, 1},
            {CKA_LABEL, text, std::strlen(label)}, {CKA_VALUE, text, std::strlen(label)}};
}

class Objects : public SessionOpen {
protected:
    CK_OBJECT_HANDLE Create(const char* label, bool token = false)
    {
        std::vector<CK_ATTRIBUTE> t = DataTemplate(label, token);
        CK_OBJECT_HANDLE o = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK) << label;
        return o;
    }
    std::string Label(CK_OBJECT_HANDLE o)
    {
        char buf[64];
        CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
        const CK_RV rv = p11->C_GetAttributeValue(h, o, &a, 1);
        return rv == CKR_OK ? std::string(buf, a.ulValueLen) : rv == CKR_OBJECT_HANDLE_INVALID ? "<gone>" : "<error>";
    }
    void Login() { ASSERT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4), CKR_OK); }
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> tmpl)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(p11->C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[2];
        CK_ULONG n = 0;
        do {
            EXPECT_EQ(p11->C_FindObjects(h, batch, 2, &n), CKR_OK);
            found.insert(found.end(), batch, batch + n);
        } while (n == 2);
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return found;
    }
};

// Handles naming no object are refused whatever their bits; a new object never gets a destroyed one's handle.
TEST_F(Objects, SessionObjectLifecycleAndUnknownHandles)
{
    CK_OBJECT_HANDLE gone = Create("gone");
    CK_ULONG size = 0;
    EXPECT_TRUE(Label(gone) == "gone" && p11->C_GetObjectSize(h, gone, &size) == CKR_OK && size > 0);
    EXPECT_EQ(p11->C_GetObjectSize(h, gone, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_DestroyObject(h, gone), CKR_OK);
    const CK_OBJECT_HANDLE live = Create("live");
    EXPECT_NE(live, gone);
    char buf[8];
    CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof buf};
    for (CK_OBJECT_HANDLE bad : {CK_OBJECT_HANDLE(0), gone, CK_OBJECT_HANDLE(h), live ^ 0xF0000000UL,
                                 CK_OBJECT_HANDLE(~0UL)}) {
        EXPECT_EQ(p11->C_GetAttributeValue(h, bad, &a, 1), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
        EXPECT_EQ(p11->C_SetAttributeValue(h, bad, &a, 1), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
        EXPECT_EQ(p11->C_GetObjectSize(h, bad, &size), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
        EXPECT_EQ(p11->C_DestroyObject(h, bad), CKR_OBJECT_HANDLE_INVALID) << std::hex << bad;
    }
    // An object handle is no session handle either.
    CK_SESSION_INFO info;
    EXPECT_EQ(p11->C_GetSessionInfo(live, &info), CKR_SESSION_HANDLE_INVALID);
    std::vector<CK_ATTRIBUTE> t = DataTemplate("x");
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_CreateObject(h, nullptr, 2, &gone), CKR_ARGUMENTS_BAD);
}

// Token objects need a read-write session and a login; the marker entry is caller data, read back as one byte.
TEST_F(Objects, TokenObjectRules)
{
    std::vector<CK_ATTRIBUTE> t = DataTemplate("card", true);
    CK_OBJECT_HANDLE o;
    EXPECT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_USER_NOT_LOGGED_IN);
    Login();
    CK_SESSION_HANDLE ro = Open(CKF_SERIAL_SESSION);
    EXPECT_EQ(p11->C_CreateObject(ro, t.data(), t.size(), &o), CKR_SESSION_READ_ONLY);
    unsigned char callerData[] = {1, 2, 3};
    t.insert(t.begin() + 2, CK_ATTRIBUTE{CKA_QOR_MARKER, callerData, sizeof callerData});
    ASSERT_EQ(p11->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
    EXPECT_EQ(Token(0)->CardObjectCount(), 1u);
    EXPECT_EQ(Label(o), "card");
    CK_BYTE marker = 0xEE;
    CK_ATTRIBUTE a = {CKA_QOR_MARKER, &marker, 1};
    EXPECT_EQ(p11->C_GetAttributeValue(h, o, &a, 1), CKR_OK);
    EXPECT_TRUE(a.ulValueLen == 1 && marker == 1) << a.ulValueLen;
    ASSERT_EQ(p11->C_DestroyObject(h, o), CKR_OK);
    EXPECT_TRUE(Token(0)->CardObjectCount() == 0 && Token(0)->OpenTransactions() == 0 && Token(0)->UnpairedEnds() == 0);
}

// Attributes set and read; session objects go with their session; a private one needs the login.
TEST_F(Objects, SetAttributeValue)
{
    CK_OBJECT_HANDLE o = Create("old");
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)"renamed", 7};
    ASSERT_EQ(p11->C_SetAttributeValue(h, o, &label, 1), CKR_OK);
    CK_ULONG unknown = 0x7777;
    CK_ATTRIBUTE bogus = {unknown, &unknown, sizeof unknown};
    EXPECT_EQ(C_SetAttributeValue2(h, o, &bogus, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(C_GetAttributeValue2(h, o, &bogus, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(h, o, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetAttributeValue(h, o, nullptr, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Label(o), "renamed");
    CK_SESSION_HANDLE other = Open();
    std::vector<CK_ATTRIBUTE> theirs = DataTemplate("theirs");
    ASSERT_EQ(p11->C_CreateObject(other, theirs.data(), theirs.size(), &o), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(other), CKR_OK);
    CK_ULONG size;
    EXPECT_EQ(p11->C_GetObjectSize(h, o, &size), CKR_OBJECT_HANDLE_INVALID);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_TOKEN, &kFalse, 1}, {CKA_PRIVATE, &kTrue, 1}};
    EXPECT_EQ(p11->C_CreateObject(h, t, 3, &o), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Objects, SearchScopeAndState)
{
    const CK_OBJECT_HANDLE a = Create("alpha"), b = Create("beta"), c = Create("gamma");
    EXPECT_EQ(Find({}), (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    EXPECT_EQ(Find({{CKA_LABEL, (void*)"beta", 4}}), (std::vector<CK_OBJECT_HANDLE>{b}));
    EXPECT_TRUE(Find({{CKA_TOKEN, &kTrue, 1}}).empty());
    CK_OBJECT_HANDLE out[4];
    CK_ULONG n = 9;
    EXPECT_EQ(p11->C_FindObjects(h, out, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjectsInit2(h, nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(p11->C_FindObjects(h, out, 4, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjects(h, nullptr, 4, &n), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_FindObjects(h, out, 2, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    // Destroying looks up the container map with a finder of its own: the application's search goes on where it was.
    ASSERT_EQ(p11->C_DestroyObject(h, a), CKR_OK);
    ASSERT_EQ(p11->C_FindObjects(h, out, 4, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], c);
    EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
}

TEST_F(Objects, KeyGeneration)
{
    CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0}, rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG len16 = 16, bits = 1024, size;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES;
    CK_ATTRIBUTE keyT[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aesType, sizeof aesType},
                           {CKA_TOKEN, &kFalse, 1}, {CKA_VALUE_LEN, &len16, sizeof len16}};
    CK_OBJECT_HANDLE key;
    EXPECT_EQ(p11->C_GenerateKey(h, nullptr, keyT, 4, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GenerateKey(h, &aes, keyT, 4, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GenerateKey(h, &aes, keyT, 4, &key), CKR_OK);
    EXPECT_EQ(p11->C_GetObjectSize(h, key, &size), CKR_OK);
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kTrue, 1}};
    CK_OBJECT_HANDLE pub, priv;
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
    Login();
    EXPECT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, nullptr, &priv), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_GenerateKeyPair(h, &rsa, pubT, 3, privT, 2, &pub, &priv), CKR_OK);
    EXPECT_NE(pub, priv);
    EXPECT_EQ(p11->C_GetObjectSize(h, priv, &size), CKR_OK);
}

// Two threads read an object a third destroys: each read answers the value or an invalid handle, nothing hangs.
TEST_F(Objects, ReadersRaceADestroyer)
{
    for (int round = 0; round < 20; ++round) {
        const CK_OBJECT_HANDLE o = Create("contested");
        std::atomic<bool> bad{false};
        auto reader = [&] {
            for (std::string label; (label = Label(o)) != "<gone>";)
                if (label != "contested") return void(bad = true);
        };
        ASSERT_TRUE(FinishesWithin(std::chrono::seconds(10), [&] {
            std::thread r1(reader), r2(reader);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(p11->C_DestroyObject(h, o), CKR_OK);
            r1.join();
            r2.join();
        }));
        EXPECT_FALSE(bad);
    }
}

}  // namespace
}  // namespace CryptokiTest
