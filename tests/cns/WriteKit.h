// A CNS token that writes objects to a simulated card, with the user
// "logged in" the way the card sees it (see WriteToken.h). Objects are made
// through the object layer (template checks, then the token) as
// C_CreateObject, C_GenerateKeyPair and C_GenerateKey do; the templates of
// every kind of object the write tests make are here, once.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CnsKit.h"
#include "WriteToken.h"
#include "cardsim/CardCrypto.h"
#include "cryptoki/SharedMemory.h"
#include "platform/IpcKey.h"
#include "token/storage/SharedLayout.h"
#include "objects/ObjectFactory.h"
#include "token/api/TokenTransaction.h"

namespace CnsTest {

using Objects = std::vector<std::unique_ptr<CPKCSObject>>;

// A second talker and token over the same card (another instance, as a
// second application in the process, or the next process, would have).
struct TokenOnCard {
    TokenOnCard(CardSim::Card& card, ISlot& slot) : talker(TestSupport::TokenKit::NewTalker(card))
    {
        token = std::make_unique<WriteToken>(slot, static_cast<CNSLib::IApduTalker*>(talker.get()));
        token->LogIn();
    }
    WriteToken* operator->() { return token.get(); }
    // What a cut left half done in each scope, finished or dropped as the
    // next process to update the scope does.
    void Recover()
    {
        CTokenTransaction transaction(*token, nullptr, true);
        token->RecoverVeltraObjectUpdating();
        token->RecoverPrivateObjectUpdating();
        token->RecoverPublicObjectUpdating();
        transaction.End();
    }
    std::unique_ptr<CardSim::InProcessTalker> talker;
    std::unique_ptr<WriteToken> token;
};

// A template under construction; values are kept alive by the builder.
class Template {
public:
    Template& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        Bytes b(sizeof value);
        std::memcpy(b.data(), &value, sizeof value);
        return Add(type, b);
    }
    Template& Bool(CK_ATTRIBUTE_TYPE type, bool value) { return Add(type, Bytes{static_cast<unsigned char>(value)}); }
    Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) { return Add(type, Bytes(text.begin(), text.end())); }
    Template& Add(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_values.push_back(std::make_unique<Bytes>(value));
        m_attrs.push_back({type, m_values.back()->data(), static_cast<CK_ULONG>(value.size())});
        return *this;
    }
    CK_ATTRIBUTE* data() { return m_attrs.data(); }
    CK_ULONG size() const { return m_attrs.size(); }

private:
    std::vector<std::unique_ptr<Bytes>> m_values;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

// C_SetAttributeValue of one attribute on an object.
inline CK_RV SetAttr(CPKCSObject& object, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CK_ATTRIBUTE a{type, const_cast<unsigned char*>(value.data()), static_cast<CK_ULONG>(value.size())};
    return Rv([&] { object.SetAttributes(0, &a, 1); });
}

inline CK_RV Relabel(CPKCSObject& object, const std::string& label)
{
    return SetAttr(object, CKA_LABEL, BytesOf(label));
}

// One 1024-bit key for every test of the program, made on first use.
inline const CardSim::CardCrypto::RsaKey& Key1024()
{
    static CardSim::CardCrypto::RsaKey key = [] {
        CardSim::CardCrypto::RsaKey k;
        CardSim::CardCrypto::generateRsaKey(1024, {}, k);
        return k;
    }();
    return key;
}

// Whether the card carried out a command of that instruction (a pulled
// card logs the commands it drops without a reply).
inline bool Served(const std::vector<CardSim::LoggedCommand>& log, unsigned char ins)
{
    for (const auto& c : log)
        if (c.plain.size() > 1 && c.plain[1] == ins && !c.reply.empty())
            return true;
    return false;
}

// A slot whose reader segment is the real one, shared by every process
// that names the same reader: its lock keeps them apart.
class SharedSlot : public KitSlot {
public:
    explicit SharedSlot(const std::string& name) : KitSlot(name), m_segment(name) {}
    ISharedMemory& SharedMemory() override { return m_segment; }

private:
    CSharedMemory m_segment;
};

// A personalised card kept in a new image file /tmp/qor-<tag>-<pid>, for
// processes that share the card; answers the file's path.
inline std::string NewCardImage(const std::string& tag)
{
    const std::string image = "/tmp/qor-" + tag + "-" + std::to_string(getpid());
    std::remove(image.c_str());
    CardSim::Card card;
    card.loadPersonalisedContent();
    EXPECT_FALSE(card.useImage(image));
    return image;
}

// The reader segment's and shared area's locks and files outlive the
// processes that used them.
inline void RemoveReaderIpc(const std::string& reader)
{
    const std::string area = std::string(storage::kSharedAreaTag) + reader;
    for (const std::string& lock : {CSharedMemory::LockName(reader), "CNSTokenLOCK2" + reader, area})
        qor_platform_detail::RemoveUsersIpc(lock, true);
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::SegmentName(reader), false);
    qor_platform_detail::RemoveUsersIpc(area, false);
}

// The ids of the EFs of a DF of the card, the backup and journal left out.
inline std::vector<uint16_t> FilesIn(CardSim::Card& card, const std::vector<uint16_t>& dir)
{
    std::vector<uint16_t> out;
    card.withState([&](CardSim::CardState& s) {
        const CardSim::CardFile* df = s.mf.get();
        for (uint16_t step : dir)
            df = df != nullptr ? df->child(step) : nullptr;
        for (size_t i = 0; df != nullptr && i < df->children.size(); ++i) {
            const CardSim::CardFile& f = *df->children[i];
            if (!f.isDF() && f.fid != CnsLayout::kObjectBackupEF && f.fid != CnsLayout::kUpdateJournalEF)
                out.push_back(f.fid);
        }
    });
    return out;
}
const std::vector<uint16_t> kPublicDir{CnsLayout::kTokenDF, CnsLayout::kPublicDF};
const std::vector<uint16_t> kProtectedDir{CnsLayout::kTokenDF, CnsLayout::kProtectedDF};

inline bool Has(const std::vector<uint16_t>& files, uint16_t fid)
{
    return std::find(files.begin(), files.end(), fid) != files.end();
}

// The file id of an object on the card (0: none).
inline unsigned short IdOf(const IPKCSObject& object)
{
    const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(object.TokenId());
    return id != nullptr ? id->GetId() : 0;
}

// ---- templates ------------------------------------------------------------------

inline Template DataTemplate(const std::string& label, size_t valueSize, unsigned char fill = 0x3C)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Add(CKA_VALUE, Bytes(valueSize, fill));
    t.Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false);
    return t;
}

// A certificate of Key1024 (real: the token reads its fields).
inline Template CertTemplate(const std::string& label)
{
    Bytes der;
    CardSim::CardCrypto::selfSignedCertificate(Key1024(), "Write test", der);
    Template t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, der);
    t.Bool(CKA_PRIVATE, false).Text(CKA_LABEL, label).Add(CKA_SUBJECT, Bytes{0x30, 0x00});
    return t;
}

inline Template PublicKeyTemplate(const std::string& label)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, Key1024().n);
    t.Add(CKA_PUBLIC_EXPONENT, Key1024().e).Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false);
    return t;
}

// Key1024's private half, with its CRT parts unless plain.
inline Template PrivateKeyTemplate(const std::string& label, bool crt = true)
{
    const auto& k = Key1024();
    Template t;
    t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
    t.Add(CKA_PUBLIC_EXPONENT, k.e).Add(CKA_PRIVATE_EXPONENT, k.d).Text(CKA_LABEL, label).Bool(CKA_DECRYPT, true);
    t.Bool(CKA_PRIVATE, true);
    if (crt) {
        t.Add(CKA_PRIME_1, k.p).Add(CKA_PRIME_2, k.q).Add(CKA_EXPONENT_1, k.dp).Add(CKA_EXPONENT_2, k.dq);
        t.Add(CKA_COEFFICIENT, k.qinv);
    }
    return t;
}

inline Template SecretTemplate(const std::string& label, CK_ULONG keyType, size_t length)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType).Add(CKA_VALUE, Bytes(length, 0x5C));
    t.Text(CKA_LABEL, label).Bool(CKA_PRIVATE, true);
    return t;
}

// The two templates of a generated RSA pair; id (when not empty) is both
// halves' CKA_ID, and so the container's name.
struct PairTemplates {
    PairTemplates(const std::string& label, const std::string& id = "", CK_ULONG bits = 1024, bool pubOnToken = true)
    {
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, bits);
        pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, pubOnToken).Bool(CKA_PRIVATE, false);
        priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true);
        for (Template* t : {&pub, &priv}) {
            t->Text(CKA_LABEL, label);
            if (!id.empty())
                t->Text(CKA_ID, id);
        }
    }
    Template pub, priv;
};

struct Pair {
    std::unique_ptr<CPKCSObject> pub, priv;
};

// A token with a personalised card, the user logged in, and the registries
// the object layer needs.
class WriteKit {
public:
    WriteKit() : kit(CnsKit::Content::Personalised)
    {
        token = std::make_unique<WriteToken>(kit.slot, kit.Talker());
        token->LogIn();
    }
    // Over a card kept in an image file that other processes share.
    explicit WriteKit(const std::string& image, const std::string& readerName)
        : kit(CnsKit::Content::Test, readerName), shared(std::make_unique<SharedSlot>(readerName))
    {
        kit.card.useImage(image);
        token = std::make_unique<WriteToken>(*shared, kit.Talker());
        token->LogIn();
    }
    CardSim::Card& Card() { return kit.card; }
    TokenOnCard Other() { return TokenOnCard(kit.card, kit.slot); }

    // Creates a token object from the template (CKA_TOKEN TRUE added);
    // answers the CK_RV and the object (null on failure).
    CK_RV Create(Template& t, std::unique_ptr<CPKCSObject>& out, CK_OBJECT_HANDLE hMapFile = 0)
    {
        return Create(*token, t, out, hMapFile);
    }
    static CK_RV Create(WriteToken& on, Template& t, std::unique_ptr<CPKCSObject>& out, CK_OBJECT_HANDLE map = 0)
    {
        t.Bool(CKA_TOKEN, true);
        CPKCSObject* raw = nullptr;
        const CK_RV rv = Rv([&] {
            CPKCSObject::CreateObject(&on, map, &raw, t.data(), t.size(), CPKCSObject::FunctionCreate, 0,
                                      CKO_QOR_ANY, CKO_QOR_ANY, nullptr, 0);
        });
        out.reset(raw);
        return rv;
    }
    CK_RV Generate(PairTemplates& t, Pair& out, CK_OBJECT_HANDLE map = 0) { return Generate(*token, t, out, map); }
    static CK_RV Generate(WriteToken& on, PairTemplates& t, Pair& out, CK_OBJECT_HANDLE map = 0)
    {
        CPKCSObject* pub = nullptr;
        CPKCSObject* priv = nullptr;
        const CK_RV rv = Rv([&] {
            CPKCSObject::GenerateKeyPairObjects(&on, map, &pub, &priv, t.pub.data(), t.pub.size(), t.priv.data(),
                                                t.priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
        });
        out.pub.reset(pub);
        out.priv.reset(priv);
        return rv;
    }
    // A DES3 key generated on the token (CKA_TOKEN TRUE added).
    CK_RV GenerateSecret(Template& t, std::unique_ptr<CPKCSObject>& out)
    {
        t.Bool(CKA_TOKEN, true);
        CPKCSObject* raw = nullptr;
        const CK_RV rv = Rv([&] {
            CPKCSObject::GenerateSecretKeyObject(token.get(), &raw, t.data(), t.size(), CKM_DES3_KEY_GEN);
        });
        out.reset(raw);
        return rv;
    }
    CK_RV Delete(CPKCSObject& object)
    {
        ObjectFactory factory;
        return Rv([&] {
            CTokenTransaction transaction(*token, nullptr, true);
            token->DeleteObject(0, factory, &object);
            transaction.End();
        });
    }

    // Loads every object of a type and scope through another token.
    static Objects Load(WriteToken& reader, IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                        CK_ULONG keyType = CKK_RSA)
    {
        Objects objects;
        std::vector<IObjectId*> ids;
        CTokenTransaction transaction(reader, nullptr, true);
        reader.GetObjectIds(type, ids, scope);
        for (IObjectId* id : ids) {
            std::unique_ptr<CPKCSObject> object = NewObjectOfType(type, true, &reader, keyType);
            reader.InitializeObject(object.get(), type, *id, nullptr, true);
            objects.push_back(std::move(object));
            delete id;
        }
        transaction.End();
        return objects;
    }
    // The container map object's value as a reader finds it (empty: none).
    static Bytes MapOnCard(WriteToken& reader)
    {
        for (const auto& object : Load(reader, IFileSystem::DataObject, IObjectId::ScopeVeltra))
            if (reader.IsMapfile(*const_cast<IObjectId*>(object->TokenId())))
                return ValueOf(*object, CKA_VALUE);
        return {};
    }

    TestSupport::ValueSetScope values;
    CnsKit kit;
    std::unique_ptr<SharedSlot> shared;  // image kits only
    std::unique_ptr<WriteToken> token;
};

// ---- every way an object reaches the card ------------------------------------------

enum class Way {
    Data, LargeData, Certificate, RsaPublic, RsaPrivatePlain, RsaPrivateCrt, Aes, Des, Des3,
    GeneratedDes3, GeneratedPair, GeneratedPairSessionPublic
};

// How a way's object is made: its label, CKA_ID (empty: none), whether it
// is of the protected scope, and the container map object it goes through.
struct MakeOptions {
    MakeOptions(std::string l = "made", std::string i = "", bool p = false, CK_OBJECT_HANDLE m = 0)
        : label(std::move(l)), id(std::move(i)), protect(p), map(m)
    {
    }
    std::string label, id;
    bool protect;
    CK_OBJECT_HANDLE map;
};
inline Template TemplateOf(Way way, const std::string& l)
{
    switch (way) {
    case Way::Data: return DataTemplate(l, 300);
    case Way::LargeData: return DataTemplate(l, 3100);
    case Way::Certificate: return CertTemplate(l);
    case Way::RsaPublic: return PublicKeyTemplate(l);
    case Way::RsaPrivatePlain: return PrivateKeyTemplate(l, false);
    case Way::RsaPrivateCrt: return PrivateKeyTemplate(l);
    case Way::Aes: return SecretTemplate(l, CKK_AES, 16);
    case Way::Des: return SecretTemplate(l, CKK_DES, 8);
    case Way::Des3: return SecretTemplate(l, CKK_DES3, 24);
    default: break;
    }
    Template t;  // generated: the mechanism gives the key type
    t.Text(CKA_LABEL, l).Bool(CKA_PRIVATE, true);
    return t;
}

// Makes the objects of a way (a generated pair: both halves, the session
// public key left out); answers the call's CK_RV.
inline CK_RV Make(WriteKit& w, Way way, Objects& out, const MakeOptions& o = {})
{
    const std::string& l = o.label;
    std::unique_ptr<CPKCSObject> one;
    CK_RV rv = CKR_OK;
    if (way == Way::GeneratedPair || way == Way::GeneratedPairSessionPublic) {
        PairTemplates t(l, "", 1024, way == Way::GeneratedPair);
        if (!o.id.empty())
            t.priv.Text(CKA_ID, o.id);
        for (Template* half : {&t.pub, &t.priv})
            if (o.protect)
                half->Bool(CKA_QOR_PROTECTED, true);
        Pair p;
        rv = w.Generate(t, p, o.map);
        for (auto* half : {&p.pub, &p.priv})
            if (*half != nullptr && (way == Way::GeneratedPair || half == &p.priv))
                out.push_back(std::move(*half));
        return rv;
    }
    Template t = TemplateOf(way, l);
    if (!o.id.empty())
        t.Text(CKA_ID, o.id);
    if (o.protect)
        t.Bool(CKA_QOR_PROTECTED, true);
    rv = way == Way::GeneratedDes3 ? w.GenerateSecret(t, one) : w.Create(t, one, o.map);
    if (one != nullptr)
        out.push_back(std::move(one));
    return rv;
}

}  // namespace CnsTest
