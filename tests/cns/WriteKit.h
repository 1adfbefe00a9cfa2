// A CNS token that writes objects to a simulated card, with the user
// "logged in" the way the card sees it: each token transaction that
// presents credentials verifies the user PIN on the card, and the
// signature PIN is presented for DS keys. Objects are made through the
// object layer (template checks, then the token) as C_CreateObject does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CnsKit.h"
#include "WriteToken.h"
#include "cardsim/CardCrypto.h"
#include "cardsim/CnsContent.h"
#include "cryptoki/SharedMemory.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/QorTalk.h"
#include "objects/AttributeValueSet.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "token/AdminFile.h"
#include "token/api/TokenTransaction.h"

namespace CnsTest {

using Bytes = std::vector<unsigned char>;


// A second talker and token over the same card (another instance, as a
// second application in the process would have).
struct TokenOnCard {
    TokenOnCard(CardSim::Card& card, ISlot& slot)
    {
        talker = std::make_unique<CardSim::InProcessTalker>(card);
        char name[] = "QOR Simulated Reader 00";
        talker->setReaderName(name);
        talker->open(2, 1, 1);
        token = std::make_unique<WriteToken>(slot, static_cast<CNSLib::IApduTalker*>(talker.get()));
        token->LogIn();
    }
    ~TokenOnCard()
    {
        token.reset();
        talker.reset();
    }
    std::unique_ptr<CardSim::InProcessTalker> talker;
    std::unique_ptr<WriteToken> token;
};

// Like the registry: a kit made while another lives shares its value set.
struct ValueSetScope {
    ValueSetScope() : own(IPKCSObject::ms_valueSet == nullptr)
    {
        if (own)
            IPKCSObject::ms_valueSet = new CAttributeValueSet();
    }
    ~ValueSetScope()
    {
        if (!own)
            return;
        delete IPKCSObject::ms_valueSet;
        IPKCSObject::ms_valueSet = nullptr;
    }
    const bool own;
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

// The value of an attribute as bytes (empty when missing).
inline Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr || attr->pValue == nullptr)
        return {};
    const unsigned char* p = static_cast<const unsigned char*>(attr->pValue);
    return Bytes(p, p + attr->ulValueLen);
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

inline Bytes BytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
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
    ~WriteKit() { token.reset(); }

    // Creates a token object from the template (CKA_TOKEN TRUE added);
    // answers the CK_RV and the object (null on failure).
    CK_RV Create(Template& t, std::unique_ptr<CPKCSObject>& out, CK_OBJECT_HANDLE hMapFile = 0)
    {
        t.Bool(CKA_TOKEN, true);
        CPKCSObject* raw = nullptr;
        const CK_RV rv = Rv([&] {
            CPKCSObject::CreateObject(token.get(), hMapFile, &raw, t.data(), t.size(), CPKCSObject::FunctionCreate,
                                      0, CKO_QOR_ANY, CKO_QOR_ANY, nullptr, 0);
        });
        out.reset(raw);
        return rv;
    }

    // Loads every object of a type and scope through another token.
    static std::vector<std::unique_ptr<CPKCSObject>> Load(WriteToken& reader, IFileSystem::ObjectType_t type,
                                                          IObjectId::ObjectScope_t scope, CK_ULONG keyType = CKK_RSA)
    {
        std::vector<std::unique_ptr<CPKCSObject>> objects;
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

    ValueSetScope values;
    CnsKit kit;
    std::unique_ptr<SharedSlot> shared;  // image kits only
    std::unique_ptr<WriteToken> token;
};

}  // namespace CnsTest
