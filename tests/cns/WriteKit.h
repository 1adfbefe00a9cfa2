// The token double logged in as after C_Login; objects made through the object layer as the Cryptoki calls do.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "WriteToken.h"
#include "cardsim/CardCrypto.h"
#include "cryptoki/SharedMemory.h"
#include "objects/ObjectFactory.h"
#include "platform/IpcKey.h"
#include "tests/support/TokenDouble.h"
#include "token/storage/SharedLayout.h"

namespace CnsTest {

using TestSupport::Bytes;
using TestSupport::CodeOf;
using TestSupport::TokenDouble;
using TestSupport::TokenKit;
using TestSupport::ValueOf;
using Objects = std::vector<std::unique_ptr<CPKCSObject>>;

inline std::string TextOf(const IPKCSObject& o, CK_ATTRIBUTE_TYPE t)
{
    const Bytes b = ValueOf(o, t);
    return {b.begin(), b.end()};
}

// The CK_RV of f run inside a token transaction (credentials presented unless not).
template <class F>
CK_RV InTransaction(TokenDouble& token, F&& f, bool present = true)
{
    return CodeOf([&] { CTokenTransaction transaction(token, nullptr, present); f(); transaction.End(); });
}

// What a cut left half done, finished or dropped as the next process does.
inline CK_RV Recover(TokenDouble& t)
{
    return InTransaction(t, [&] {
        t.RecoverVeltraObjectUpdating(), t.RecoverPrivateObjectUpdating(), t.RecoverPublicObjectUpdating();
    });
}

// A template under construction; values are kept alive by the builder.
class Template {
public:
    Template& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return Add(type, Bytes(Byte(&v), Byte(&v + 1))); }
    Template& Bool(CK_ATTRIBUTE_TYPE type, bool value) { return Add(type, Bytes{static_cast<unsigned char>(value)}); }
    Template& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) { return Add(type, TestSupport::Text(text)); }
    Template& Add(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_values.push_back(std::make_unique<Bytes>(value));
        m_attrs.push_back({type, m_values.back()->data(), static_cast<CK_ULONG>(value.size())});
        return *this;
    }
    CK_ATTRIBUTE* data() { return m_attrs.data(); }
    CK_ULONG size() const { return m_attrs.size(); }

private:
    static const unsigned char* Byte(const CK_ULONG* p) { return reinterpret_cast<const unsigned char*>(p); }
    std::vector<std::unique_ptr<Bytes>> m_values;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

// C_SetAttributeValue of one attribute on an object.
inline CK_RV SetAttr(CPKCSObject& object, CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    CK_ATTRIBUTE a{type, const_cast<unsigned char*>(value.data()), static_cast<CK_ULONG>(value.size())};
    return CodeOf([&] { object.SetAttributes(0, &a, 1); });
}
inline CK_RV Relabel(CPKCSObject& o, const std::string& text) { return SetAttr(o, CKA_LABEL, TestSupport::Text(text)); }

// One 1024-bit key for every test of the program, made on first use.
inline const CardSim::CardCrypto::RsaKey& Key1024()
{
    static CardSim::CardCrypto::RsaKey key;
    [[maybe_unused]] static const bool made = CardSim::CardCrypto::generateRsaKey(1024, {}, key);
    return key;
}

// A slot with the reader's real segment, whose lock keeps processes apart.
class SharedSlot : public TestSupport::DoubleSlot {
public:
    explicit SharedSlot(const std::string& name) : DoubleSlot(name), m_segment(name) {}
    ISharedMemory& SharedMemory() override { return m_segment; }

private:
    CSharedMemory m_segment;
};

// The reader segment's and shared area's locks and files outlive their processes.
inline void RemoveReaderIpc(const std::string& reader)
{
    const std::string area = std::string(storage::kSharedAreaTag) + reader;
    for (const std::string& lock : {CSharedMemory::LockName(reader), "CNSTokenLOCK2" + reader, area})
        qor_platform_detail::RemoveUsersIpc(lock, true);
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::SegmentName(reader), false);
    qor_platform_detail::RemoveUsersIpc(area, false);
}

// The public directory's EFs, the backup and journal left out.
inline std::vector<uint16_t> PublicFiles(CardSim::Card& card)
{
    std::vector<uint16_t> out;
    for (const auto& f : card.state().find(CnsLayout::ScopeDir(IObjectId::ScopePublic))->children)
        if (!f->isDF() && f->fid != CnsLayout::kObjectBackupEF && f->fid != CnsLayout::kUpdateJournalEF)
            out.push_back(f->fid);
    return out;
}

// The file id of an object on the card (0: none).
inline unsigned short IdOf(const IPKCSObject& object)
{
    const auto* id = dynamic_cast<const BaseObjectId*>(object.TokenId());
    return id != nullptr ? id->GetId() : 0;
}

inline Template DataTemplate(const std::string& label, size_t valueSize, unsigned char fill = 0x3C)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_APPLICATION, "qor").Add(CKA_VALUE, Bytes(valueSize, fill));
    t.Text(CKA_LABEL, label).Bool(CKA_PRIVATE, false);
    return t;
}

// A generated RSA pair's templates; id (if any) both halves' CKA_ID, the container's name.
struct PairTemplates {
    PairTemplates(const std::string& label, const std::string& id = "", CK_ULONG bits = 1024, bool pubOnToken = true,
                  bool decrypt = true)
    {
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, bits);
        pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, pubOnToken).Bool(CKA_PRIVATE, false);
        priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, decrypt);
        for (Template* t : {&pub, &priv}) {
            t->Text(CKA_LABEL, label);
            if (!id.empty()) t->Text(CKA_ID, id);
        }
    }
    Template pub, priv;
};

struct Pair { std::unique_ptr<CPKCSObject> pub, priv; };

// Loads every object of a type and scope through a token, whole; skipping: an id that does not load is passed by.
inline Objects Load(TokenDouble& reader, IFileSystem::ObjectType_t type, IObjectId::ObjectScope_t scope,
                    CK_ULONG keyType = CKK_RSA, bool skipping = false)
{
    Objects objects;
    std::vector<IObjectId*> ids;
    CTokenTransaction transaction(reader, nullptr, true);
    reader.GetObjectIds(type, ids, scope);
    for (IObjectId* id : ids) {
        std::unique_ptr<IObjectId> owned(id);
        std::unique_ptr<CPKCSObject> object = NewObjectOfType(type, true, &reader, keyType);
        const auto load = [&] {
            reader.InitializeObject(object.get(), type, *id, nullptr, true);
            reader.CompleteKeyParts(object.get());  // a private key's modulus and exponent too
        };
        if (!skipping) load();
        if (!skipping || CodeOf(load) == CKR_OK) objects.push_back(std::move(object));
    }
    transaction.End();
    return objects;
}

// The container map object's value as a reader finds it (empty: none).
inline Bytes MapOnCard(TokenDouble& reader)
{
    for (const auto& object : Load(reader, IFileSystem::DataObject, IObjectId::ScopeVeltra))
        if (reader.IsMapfile(*const_cast<IObjectId*>(object->TokenId()))) return ValueOf(*object, CKA_VALUE);
    return {};
}

// The kit, its token logged in; over a shared image file, through the real segment.
class WriteKit : public TokenKit {
public:
    WriteKit() { LogIn(*token); }
    WriteKit(const std::string& image, const std::string& reader)  // recognised over the shared slot, not the kit's
        : TokenKit([&] { Setup s; s.image = image, s.reader = reader, s.recognise = false; return s; }()),
          shared(std::make_unique<SharedSlot>(reader))
    {
        token = std::make_unique<TokenDouble>(*shared, Talker());
        token->CheckValidity();
        LogIn(*token);
    }
    ~WriteKit() { token.reset(); }
    // The token made again, or another over the same card, logged in as the next process has it.
    void Restart() { TokenKit::Restart(); LogIn(*token); }
    Other Next() { Other next = SecondToken(); LogIn(*next); return next; }
    // A token object from the template (CKA_TOKEN TRUE added); null on failure.
    CK_RV Create(Template t, std::unique_ptr<CPKCSObject>& out, CK_OBJECT_HANDLE map = 0)
    {
        CPKCSObject* raw = nullptr;
        t.Bool(CKA_TOKEN, true);
        const CK_RV rv = CodeOf([&] {
            CPKCSObject::CreateObject(token.get(), map, &raw, t.data(), t.size(), CPKCSObject::FunctionCreate, 0,
                                      CKO_QOR_ANY, CKO_QOR_ANY, nullptr, 0);
        });
        out.reset(raw);
        return rv;
    }
    CK_RV Generate(PairTemplates t, Pair& out, CK_OBJECT_HANDLE map = 0)
    {
        CPKCSObject *pub = nullptr, *priv = nullptr;
        const CK_RV rv = CodeOf([&] {
            CPKCSObject::GenerateKeyPairObjects(token.get(), map, &pub, &priv, t.pub.data(), t.pub.size(),
                                                t.priv.data(), t.priv.size(), CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
        });
        out.pub.reset(pub);
        out.priv.reset(priv);
        return rv;
    }
    CK_RV Delete(CPKCSObject& object, CK_OBJECT_HANDLE map = 0)
    {
        ObjectFactory factory;
        return InTransaction(*token, [&] { token->DeleteObject(map, factory, &object); });
    }
    std::unique_ptr<SharedSlot> shared;  // image kits only

private:
    static void LogIn(TokenDouble& t) { t.ActAs(IToken::kLoginUser, TokenKit::UserPin()); }
};

enum class Way {
    Data, LargeData, Certificate, RsaPublic, RsaPrivatePlain, RsaPrivateCrt, Aes, Des, Des3,
    GeneratedDes3, GeneratedPair, GeneratedPairSessionPublic, GeneratedPairPrivateId,  // CKA_ID on one half
    GeneratedSignaturePair, GeneratedPairProtectedPrivate,  // a signature-application key; halves in two directories
    ImportedSignatureKey  // RsaPrivateCrt's key into the signature application
};

// A way's object's label, CKA_ID (empty: none), protected scope, and map object.
struct MakeOptions {
    std::string label = "made", id;
    bool protect = false;
    CK_OBJECT_HANDLE map = 0;
    bool decrypt = true;  // a pair's private key: false makes it a signature key
};

inline Template TemplateOf(Way way, const std::string& l)
{
    Template t;
    const auto& k = Key1024();
    bool secretObject = true;
    const auto secret = [&](CK_ULONG type, size_t length) {
        t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, type).Add(CKA_VALUE, Bytes(length, 0x5C));
    };
    switch (way) {
    case Way::Data: return DataTemplate(l, 300);
    case Way::LargeData: return DataTemplate(l, 3100);
    case Way::ImportedSignatureKey: t.Bool(CKA_ALWAYS_AUTHENTICATE, true); [[fallthrough]];
    case Way::RsaPrivateCrt:  // Key1024's private half, with its CRT parts unless plain
        t.Add(CKA_PRIME_1, k.p).Add(CKA_PRIME_2, k.q).Add(CKA_EXPONENT_1, k.dp).Add(CKA_EXPONENT_2, k.dq);
        t.Add(CKA_COEFFICIENT, k.qinv);
        // fall through
    case Way::RsaPrivatePlain:
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
        t.Add(CKA_PUBLIC_EXPONENT, k.e).Add(CKA_PRIVATE_EXPONENT, k.d).Bool(CKA_DECRYPT, true);
        break;
    case Way::Certificate: {
        Bytes der;  // a real certificate of Key1024: the token reads its fields
        CardSim::CardCrypto::selfSignedCertificate(k, "Write test", der);
        t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, der);
        t.Add(CKA_SUBJECT, Bytes{0x30, 0x00});
        secretObject = false;
        break;
    }
    case Way::RsaPublic:
        t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Add(CKA_MODULUS, k.n);
        t.Add(CKA_PUBLIC_EXPONENT, k.e);
        secretObject = false;
        break;
    case Way::Aes: secret(CKK_AES, 16); break;
    case Way::Des: secret(CKK_DES, 8); break;
    case Way::Des3: secret(CKK_DES3, 24); break;
    default: break;  // generated: the mechanism gives the key type
    }
    t.Text(CKA_LABEL, l).Bool(CKA_PRIVATE, secretObject);
    return t;
}

// The objects of a way (a pair: both halves, a session public key left out).
inline CK_RV Make(WriteKit& w, Way way, Objects& out, const MakeOptions& o = {})
{
    const bool sessionPublic = way == Way::GeneratedPairSessionPublic, privateId = way == Way::GeneratedPairPrivateId;
    const bool signature = way == Way::GeneratedSignaturePair, split = way == Way::GeneratedPairProtectedPrivate;
    if (signature || way == Way::ImportedSignatureKey)
        w.token->Keep(TokenDouble::eCredSignaturePin, CardSim::CnsCard::DsPinValue);
    if (way == Way::GeneratedPair || sessionPublic || privateId || signature || split) {
        PairTemplates t(o.label, privateId ? "" : o.id, 1024, !sessionPublic, o.decrypt && !signature);
        if (signature || split) t.priv.Bool(signature ? CKA_ALWAYS_AUTHENTICATE : CKA_QOR_PROTECTED, true);
        for (Template* half : {&t.pub, &t.priv}) if (o.protect) half->Bool(CKA_QOR_PROTECTED, true);
        if (privateId) t.priv.Text(CKA_ID, o.id);
        Pair p;
        const CK_RV rv = w.Generate(std::move(t), p, o.map);
        for (auto* half : {&p.pub, &p.priv})
            if (*half != nullptr && (!sessionPublic || half == &p.priv)) out.push_back(std::move(*half));
        return rv;
    }
    Template t = TemplateOf(way, o.label);
    if (!o.id.empty()) t.Text(CKA_ID, o.id);
    if (o.protect) t.Bool(CKA_QOR_PROTECTED, true);
    std::unique_ptr<CPKCSObject> one;
    CPKCSObject* raw = nullptr;  // a DES3 key generated on the token
    const CK_RV rv = way != Way::GeneratedDes3 ? w.Create(std::move(t), one, o.map) : CodeOf([&] {
        t.Bool(CKA_TOKEN, true);
        CPKCSObject::GenerateSecretKeyObject(w.token.get(), &raw, t.data(), t.size(), CKM_DES3_KEY_GEN);
    });
    if (raw != nullptr) one.reset(raw);
    if (one != nullptr) out.push_back(std::move(one));
    return rv;
}

}  // namespace CnsTest
