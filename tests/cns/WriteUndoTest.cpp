// A creation or generation that the card refuses half way leaves the card
// as it was: the card refuses the k-th write of the call, for every k the
// call makes, and after each failure the card holds the same files, keys
// and container-map entries as before, every object on it loads, and the
// same token goes on to the next attempt.
#include "WriteKit.h"

#include <map>

#include "cardsim/CardCrypto.h"
#include "cns/layout/CnsLayout.h"

namespace CnsTest {
namespace {

// What the card holds, by path: EF contents and record lists, key and PIN
// values. Left out: the cache counter and its backup (every attempt
// advances them), the DFs' update journals (kept idle for the next
// rewrite) and the container map object, whose image ends with the counter
// it was written at (compared by its entries instead).
using Snapshot = std::map<std::string, Bytes>;

bool LeftOut(const CardSim::CardFile& f, uint16_t mapFid)
{
    return f.fid == 0x1003 || f.fid == 0x1004 || f.fid == CnsLayout::kUpdateJournalEF || f.fid == mapFid;
}

void Walk(const CardSim::CardFile& df, const std::string& path, uint16_t mapFid, Snapshot& out)
{
    for (const auto& o : df.objects) {
        char name[16];
        std::snprintf(name, sizeof name, "/key%04X", o->id);
        out[path + name] = o->value;
    }
    for (const auto& f : df.children) {
        char name[8];
        std::snprintf(name, sizeof name, "/%04X", f->fid);
        if (f->isDF()) {
            Walk(*f, path + name, mapFid, out);
        } else if (!LeftOut(*f, mapFid)) {
            Bytes all = f->content;
            for (const Bytes& r : f->records)
                all.insert(all.end(), r.begin(), r.end());
            out[path + name] = all;
        }
    }
}

Snapshot Take(CardSim::Card& card, uint16_t mapFid)
{
    Snapshot s;
    card.withState([&](CardSim::CardState& state) { Walk(*state.mf, "", mapFid, s); });
    return s;
}

// The valid records of a container map image, by position.
std::map<size_t, Bytes> Containers(const Bytes& map)
{
    std::map<size_t, Bytes> out;
    for (size_t i = 0; i + 90 <= map.size(); i += 90)
        if (map[i + 80] & 0x01)
            out[i / 90] = Bytes(map.begin() + i, map.begin() + i + 90);
    return out;
}

// Every object a fresh token loads, as (type, id, label); loading fails
// the test for an object that does not load.
std::vector<std::string> Listing(CardSim::Card& card, ISlot& slot, Bytes& mapValue)
{
    std::vector<std::string> out;
    TokenOnCard fresh(card, slot);
    const struct {
        IFileSystem::ObjectType_t type;
        CK_ULONG keyType;
    } kinds[] = {{IFileSystem::DataObject, 0},
                 {IFileSystem::X509CertificateObject, 0},
                 {IFileSystem::PublicKeyObject, CKK_RSA},
                 {IFileSystem::PrivateKeyObject, CKK_RSA},
                 {IFileSystem::SecretKeyObject, CKK_DES3}};
    for (const auto& kind : kinds) {
        for (IObjectId::ObjectScope_t scope : {IObjectId::ScopePublic, IObjectId::ScopePrivate}) {
            std::vector<std::unique_ptr<CPKCSObject>> found;
            EXPECT_EQ(CKR_OK, Rv([&] { found = WriteKit::Load(*fresh.token, kind.type, scope, kind.keyType); }));
            for (const auto& object : found) {
                const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(object->TokenId());
                const Bytes label = ValueOf(*object, CKA_LABEL);
                char head[32];
                std::snprintf(head, sizeof head, "%03lX %04X ", static_cast<unsigned long>(kind.type),
                              id ? id->GetId() : 0);
                out.push_back(head + std::string(label.begin(), label.end()));
                if (label == BytesOf("cmapfile"))
                    mapValue = ValueOf(*object, CKA_VALUE);
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

Template PairPublic(const std::string& label)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, 1024);
    t.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, label);
    return t;
}

Template PairPrivate(const std::string& label, const std::string& id)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    t.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Text(CKA_LABEL, label).Text(CKA_ID, id);
    return t;
}

CK_RV Generate(WriteKit& w, CK_OBJECT_HANDLE map, Template& pub, Template& priv)
{
    CPKCSObject* rawPub = nullptr;
    CPKCSObject* rawPriv = nullptr;
    const CK_RV rv = Rv([&] {
        CPKCSObject::GenerateKeyPairObjects(w.token.get(), map, &rawPub, &rawPriv, pub.data(), pub.size(), priv.data(),
                                            priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
    });
    delete rawPub;
    delete rawPriv;
    return rv;
}

CK_RV CreateFrom(WriteKit& w, CK_OBJECT_HANDLE map, Template& t)
{
    std::unique_ptr<CPKCSObject> object;
    return w.Create(t, object, map);
}

struct Call {
    const char* name;
    CK_RV (*run)(WriteKit&, CK_OBJECT_HANDLE map);
};

const Call kCalls[] = {
    {"CreateData",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         Template t;
         t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Add(CKA_VALUE, Bytes(300, 0x3C));
         t.Text(CKA_LABEL, "new data").Bool(CKA_PRIVATE, false);
         return CreateFrom(w, map, t);
     }},
    {"CreateCertificate",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         Bytes der;
         CardSim::CardCrypto::selfSignedCertificate(Key1024(), "Undo", der);
         Template t;
         t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, der);
         t.Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "new cert").Add(CKA_SUBJECT, Bytes{0x30, 0x00});
         t.Text(CKA_ID, "new container");
         return CreateFrom(w, map, t);
     }},
    {"CreatePublicKey",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         Template t;
         t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, Key1024().n);
         t.Add(CKA_PUBLIC_EXPONENT, Key1024().e).Text(CKA_LABEL, "new public").Bool(CKA_PRIVATE, false);
         return CreateFrom(w, map, t);
     }},
    {"CreatePrivateKey",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         const auto& k = Key1024();
         Template t;
         t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
         t.Add(CKA_PUBLIC_EXPONENT, k.e).Add(CKA_PRIVATE_EXPONENT, k.d).Text(CKA_LABEL, "new private");
         t.Bool(CKA_DECRYPT, true).Bool(CKA_PRIVATE, true).Text(CKA_ID, "new container");
         t.Add(CKA_PRIME_1, k.p).Add(CKA_PRIME_2, k.q).Add(CKA_EXPONENT_1, k.dp).Add(CKA_EXPONENT_2, k.dq);
         t.Add(CKA_COEFFICIENT, k.qinv);
         return CreateFrom(w, map, t);
     }},
    {"CreateSecretKey",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         Template t;
         t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3).Add(CKA_VALUE, Bytes(24, 0x5C));
         t.Text(CKA_LABEL, "new secret").Bool(CKA_PRIVATE, true);
         return CreateFrom(w, map, t);
     }},
    {"GenerateKeyPair",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         Template pub = PairPublic("new pair");
         pub.Bool(CKA_TOKEN, true);
         Template priv = PairPrivate("new pair", "new container");
         return Generate(w, map, pub, priv);
     }},
    {"GenerateKeyPairSessionPublicKey",
     [](WriteKit& w, CK_OBJECT_HANDLE map) {
         Template pub = PairPublic("new pair");
         pub.Bool(CKA_TOKEN, false);
         Template priv = PairPrivate("new pair", "new container");
         return Generate(w, map, pub, priv);
     }},
    {"GenerateSecretKey",
     [](WriteKit& w, CK_OBJECT_HANDLE) {
         Template t;
         t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "new secret").Bool(CKA_PRIVATE, true);
         CPKCSObject* raw = nullptr;
         const CK_RV rv = Rv([&] {
             CPKCSObject::GenerateSecretKeyObject(w.token.get(), &raw, t.data(), t.size(), CKM_DES3_KEY_GEN);
         });
         delete raw;
         return rv;
     }},
};

// A card in use: a container map object, and a key pair with its
// certificate in one container of it. Answers the map object's handle and
// file id.
CK_OBJECT_HANDLE PrepareCard(WriteKit& w, uint16_t& mapFid)
{
    // Room for two containers, so that the map keeps its size.
    Template mapTemplate;
    mapTemplate.ULong(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, Bytes(180, 0)).Text(CKA_LABEL, "cmapfile");
    mapTemplate.Bool(CKA_PRIVATE, false);
    std::unique_ptr<CPKCSObject> made;
    EXPECT_EQ(CKR_OK, w.Create(mapTemplate, made));
    if (!made)
        return 0;
    mapFid = dynamic_cast<const BaseObjectId&>(*made->TokenId()).GetId();
    const CK_OBJECT_HANDLE map = w.token->ObjectCollection().AddHandleElementNoLock(std::move(made));
    const auto& k = Key1024();
    Template priv;
    priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
    priv.Add(CKA_PUBLIC_EXPONENT, k.e).Add(CKA_PRIVATE_EXPONENT, k.d).Text(CKA_LABEL, "old private");
    priv.Bool(CKA_DECRYPT, true).Bool(CKA_PRIVATE, true).Text(CKA_ID, "old container");
    EXPECT_EQ(CKR_OK, CreateFrom(w, map, priv));
    Template pub;
    pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
    pub.Add(CKA_PUBLIC_EXPONENT, k.e).Text(CKA_LABEL, "old public").Bool(CKA_PRIVATE, false);
    EXPECT_EQ(CKR_OK, CreateFrom(w, map, pub));
    Bytes der;
    CardSim::CardCrypto::selfSignedCertificate(k, "Old", der);
    Template cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, der);
    cert.Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "old cert").Add(CKA_SUBJECT, Bytes{0x30, 0x00});
    cert.Text(CKA_ID, "old container");
    EXPECT_EQ(CKR_OK, CreateFrom(w, map, cert));
    return map;
}

class WriteUndo : public ::testing::TestWithParam<Call> {};

// For every k, on a card prepared afresh: the k-th write of the call is
// refused; a call that fails leaves the card as it was and every object
// on it loadable. The run ends with the first k the call does not reach.
TEST_P(WriteUndo, RefusedWriteLeavesTheCardAsItWas)
{
    const Call& call = GetParam();
    unsigned failures = 0;
    bool reachedEnd = false;
    for (unsigned k = 1; k < 100 && !reachedEnd; ++k) {
        WriteKit w;
        uint16_t mapFid = 0;
        const CK_OBJECT_HANDLE map = PrepareCard(w, mapFid);
        ASSERT_NE(0u, map);
        Bytes mapBefore;
        const std::vector<std::string> before = Listing(w.kit.card, w.kit.slot, mapBefore);
        ASSERT_EQ(1u, Containers(mapBefore).size());
        const Snapshot cardBefore = Take(w.kit.card, mapFid);

        w.kit.card.failWrite(k);
        const CK_RV rv = call.run(w, map);
        reachedEnd = w.kit.card.writeFaultPending();
        w.kit.card.clearFaults();
        if (rv == CKR_OK)
            continue;
        ++failures;
        EXPECT_FALSE(reachedEnd) << call.name << " failed without a refused write";
        EXPECT_NE(CKR_GENERAL_ERROR, rv) << call.name << " k=" << k;
        Bytes mapNow;
        EXPECT_EQ(before, Listing(w.kit.card, w.kit.slot, mapNow)) << call.name << " k=" << k;
        EXPECT_EQ(Containers(mapBefore), Containers(mapNow)) << call.name << " k=" << k;
        const Snapshot cardNow = Take(w.kit.card, mapFid);
        for (const auto& entry : cardNow)
            EXPECT_TRUE(cardBefore.count(entry.first) && cardBefore.at(entry.first) == entry.second)
                << call.name << " k=" << k << ": " << entry.first << " left behind or changed";
        for (const auto& entry : cardBefore)
            EXPECT_TRUE(cardNow.count(entry.first)) << call.name << " k=" << k << ": " << entry.first << " lost";
        // The same token makes the object once the card takes the writes.
        EXPECT_EQ(CKR_OK, call.run(w, map)) << call.name << " k=" << k;
        Bytes mapAfter;
        EXPECT_LT(before.size(), Listing(w.kit.card, w.kit.slot, mapAfter).size()) << call.name << " k=" << k;
    }
    EXPECT_TRUE(reachedEnd) << call.name;
    EXPECT_GT(failures, 1u) << call.name;
}

INSTANTIATE_TEST_SUITE_P(Calls, WriteUndo, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

// A private key as C_CreateObject takes it, in a new container.
Template ImportedPrivate(const std::string& container)
{
    const auto& k = Key1024();
    Template t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
    t.Add(CKA_PUBLIC_EXPONENT, k.e).Add(CKA_PRIVATE_EXPONENT, k.d).Text(CKA_LABEL, container);
    t.Bool(CKA_DECRYPT, true).Bool(CKA_PRIVATE, true).Text(CKA_ID, container);
    t.Add(CKA_PRIME_1, k.p).Add(CKA_PRIME_2, k.q).Add(CKA_EXPONENT_1, k.dp).Add(CKA_EXPONENT_2, k.dq);
    t.Add(CKA_COEFFICIENT, k.qinv);
    return t;
}

// A private key made by C_CreateObject, the card pulled once the key is on
// the card and before the container map names it, at each write in
// between: the key's files stay in a container the map gives out again.
// The next process makes the key again there; the card then lists what it
// listed before and that key once, in two containers.
TEST(WriteUndoCut, ImportedKeyCutBeforeMapLeavesNoBlockedContainer)
{
    unsigned cuts = 0;
    for (unsigned k = 1; k < 60; ++k) {
        WriteKit w;
        std::unique_ptr<CPKCSObject> first, cut;
        Template firstTemplate = ImportedPrivate("first");
        ASSERT_EQ(CKR_OK, w.Create(firstTemplate, first));
        const CK_OBJECT_HANDLE map = w.token->MapHandle();
        ASSERT_NE(0u, map);
        Bytes mapBefore;
        const std::vector<std::string> before = Listing(w.kit.card, w.kit.slot, mapBefore);
        w.kit.card.clearCommandLog();
        w.kit.card.stopAfterWrites(k);
        Template cutTemplate = ImportedPrivate("cut");
        const CK_RV rv = w.Create(cutTemplate, cut, map);
        w.kit.card.clearFaults();
        if (rv == CKR_OK)
            break;
        // Only a cut after the card has made the key is the case here.
        if (!Served(w.kit.card.commandLog(), 0xDA))
            continue;
        ++cuts;
        {
            TokenOnCard next(w.kit.card, w.kit.slot);
            Template again = ImportedPrivate("cut");
            again.Bool(CKA_TOKEN, true);
            CPKCSObject* raw = nullptr;
            EXPECT_EQ(CKR_OK, Rv([&] {
                          CPKCSObject::CreateObject(next.token.get(), next.token->MapHandle(), &raw, again.data(),
                                                    again.size(), CPKCSObject::FunctionCreate, 0, CKO_QOR_ANY,
                                                    CKO_QOR_ANY, nullptr, 0);
                      }))
                << "k=" << k;
            std::unique_ptr<CPKCSObject> made(raw);
            Bytes mapAfter;
            for (const auto& object : WriteKit::Load(*next.token, IFileSystem::DataObject, IObjectId::ScopeVeltra))
                if (next.token->IsMapfile(*const_cast<IObjectId*>(object->TokenId())))
                    mapAfter = ValueOf(*object, CKA_VALUE);
            EXPECT_EQ(2u, Containers(mapAfter).size()) << "k=" << k;
        }
        Bytes unused;
        const std::vector<std::string> after = Listing(w.kit.card, w.kit.slot, unused);
        EXPECT_EQ(before.size() + 1, after.size()) << "k=" << k;
        for (const std::string& entry : before)
            EXPECT_EQ(1, std::count(after.begin(), after.end(), entry)) << "k=" << k << ": " << entry;
    }
    EXPECT_GT(cuts, 0u) << "no write lies between the key and the map update";
}

}  // namespace
}  // namespace CnsTest
