// Objects that outgrow their card files, and the container map object that
// grows with the containers: rewritten into a file of the new size so that
// a card pulled after any write leaves the old or the new object, handles
// that keep working, and refusals for memory before anything is written.
#include "WriteKit.h"

#include "cns/layout/CnsLayout.h"
#include "token/storage/ObjectImage.h"

namespace CnsTest {
namespace {

struct Pair {
    std::unique_ptr<CPKCSObject> pub, priv;
};

CK_RV GeneratePair(WriteKit& w, const std::string& id, Pair& out, CK_ULONG bits = 1024, CK_OBJECT_HANDLE map = 0)
{
    Template pub, priv;
    pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, bits);
    pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Text(CKA_ID, id);
    priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_ID, id).Text(CKA_LABEL, id);
    CPKCSObject* rawPub = nullptr;
    CPKCSObject* rawPriv = nullptr;
    const CK_RV rv = Rv([&] {
        CPKCSObject::GenerateKeyPairObjects(w.token.get(), map, &rawPub, &rawPriv, pub.data(), pub.size(),
                                            priv.data(), priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
    });
    out.pub.reset(rawPub);
    out.priv.reset(rawPriv);
    return rv;
}

unsigned long FileSizeOf(WriteKit& w, const IPKCSObject& object)
{
    const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*object.TokenId());
    std::unique_ptr<IFID> file(w.token->GetFIDFromObjectId(id, id.GetId(), false));
    CTokenTransaction transaction(*w.token, nullptr, true);
    const unsigned long size = w.token->CardAPI()->GetFileSize(*file);
    transaction.End();
    return size;
}

// A key read again over its copy in memory (another process changed the
// card) lays out the image its file holds, so that a change knows whether
// it still fits; each label change then works through the same object.
TEST(WriteGrowth, KeysReadAgainKeepTheirFileSize)
{
    WriteKit w;
    Pair p;
    ASSERT_EQ(CKR_OK, GeneratePair(w, "first", p));
    for (CPKCSObject* key : {p.pub.get(), p.priv.get()}) {
        EXPECT_EQ(FileSizeOf(w, *key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        CTokenTransaction transaction(*w.token, nullptr, true);
        w.token->InitializeObjectNoTokenVersionChange(key, key->TokenType(), *key->TokenId(), nullptr);
        transaction.End();
        EXPECT_EQ(FileSizeOf(w, *key), w.token->CalcWEFObjectSize(key) + storage::kImageOverhead);
        for (const std::string& label : std::vector<std::string>{"x", std::string(100, 'y'), "z"}) {
            CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
            EXPECT_EQ(CKR_OK, Rv([&] { key->SetAttributes(0, &a, 1); })) << label.size();
            EXPECT_EQ(BytesOf(label), ValueOf(*key, CKA_LABEL));
        }
    }
}

}  // namespace
}  // namespace CnsTest
