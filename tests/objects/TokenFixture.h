// The object tests' kit: owning templates, attribute values, the validator as creation runs it, a token with a session.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cryptoki/handles/SuperCollection.h"
#include "objects/AttributeValueSet.h"
#include "objects/PKCSObject.h"
#include "objects/Validator.h"
#include "platform/ckExcept.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "objects/ObjectAccess.h"
#include "objects/ObjectFactory.h"
#include "platform/QorVendor.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestToken.h"

namespace objtest {

using TestSupport::CodeOf;
using TestSupport::Fail;
using TestSupport::RegistryScope;
using TestSupport::ValueSetScope;
using TestSupport::TestSession;
using TestSupport::TestSlot;
using TestSupport::TestToken;
using Bytes = std::vector<unsigned char>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes U(CK_ULONG v)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    return Bytes(p, p + sizeof v);
}
inline Bytes U4(std::uint32_t v)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    return Bytes(p, p + 4);
}
inline Bytes Bool(bool v) { return Bytes{static_cast<unsigned char>(v ? 1 : 0)}; }
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// Runs the validator over every attribute of obj, as object creation does, and answers the matched count.
inline CK_ULONG Validate(IPKCSObject& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG n, int mode)
{
    return std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(pTemplate, n, mode)).MatchedCount();
}

inline Bytes ValueOf(const CK_ATTRIBUTE* a)
{
    const unsigned char* p = a ? static_cast<const unsigned char*>(a->pValue) : nullptr;
    return p ? Bytes(p, p + a->ulValueLen) : Bytes();
}

// A template that owns its values: T()(CKA_LABEL, B("x"))(CKA_TOKEN, Bool(true)).
class T {
public:
    T&& operator()(CK_ATTRIBUTE_TYPE type, const Bytes& value) && { return std::move(Add(type, value)); }
    T& operator()(CK_ATTRIBUTE_TYPE type, const Bytes& value) & { return Add(type, value); }
    T&& NoValue(CK_ATTRIBUTE_TYPE type, CK_ULONG len) &&
    {
        m_attrs.push_back({type, nullptr, len});
        return std::move(*this);
    }
    CK_ATTRIBUTE* data() { return m_attrs.empty() ? nullptr : m_attrs.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(m_attrs.size()); }

private:
    T& Add(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        m_values.push_back(std::make_unique<Bytes>(value));
        m_attrs.push_back({type, m_values.back()->empty() ? nullptr : m_values.back()->data(),
                           static_cast<CK_ULONG>(value.size())});
        return *this;
    }

    std::vector<std::unique_ptr<Bytes>> m_values;
    std::vector<CK_ATTRIBUTE> m_attrs;
};

// An object on the card: class, token flag and privacy set from the scope.
inline TestToken::CardObject Card(IFileSystem::ObjectType_t type, unsigned n, IObjectId::ObjectScope_t scope,
                                  const std::string& label)
{
    TestToken::CardObject c;
    c.type = type;
    c.id = static_cast<unsigned short>(type | n);
    c.scope = scope;
    using F = IFileSystem;
    const std::map<F::ObjectType_t, CK_ULONG> classes = {
        {F::X509CertificateObject, CKO_CERTIFICATE}, {F::X509AttributeCertificateObject, CKO_CERTIFICATE},
        {F::PublicKeyObject, CKO_PUBLIC_KEY}, {F::PrivateKeyObject, CKO_PRIVATE_KEY},
        {F::SecretKeyObject, CKO_SECRET_KEY}};
    c.attributes[CKA_CLASS] = U(classes.count(type) ? classes.at(type) : CKO_DATA);
    c.attributes[CKA_TOKEN] = Bool(true);
    c.attributes[CKA_PRIVATE] = Bool(scope == IObjectId::ScopePrivate || scope == IObjectId::ScopeDS);
    c.attributes[CKA_LABEL] = B(label);
    if (type == IFileSystem::X509CertificateObject)
        c.attributes[CKA_CERTIFICATE_TYPE] = U(CKC_X_509);
    if (type == IFileSystem::PublicKeyObject || type == IFileSystem::PrivateKeyObject)
        c.attributes[CKA_KEY_TYPE] = U(CKK_RSA);
    if (scope == IObjectId::ScopeVeltra)
        c.attributes[CKA_QOR_PROTECTED] = Bool(true);
    if (scope == IObjectId::ScopeDS)
        c.attributes[CKA_ALWAYS_AUTHENTICATE] = Bool(true);
    return c;
}

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        token = std::make_unique<TestToken>(slot);
        session = new TestSession;
        token->AddSession(session, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    void TearDown() override { token.reset(); }

    void LogIn(bool in = true)
    {
        token->SetLoginUser(in ? TestToken::kLoginUser : TestToken::kLoginNobody);
        session->SetState(in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    }

    // Object creation from a template: the code it ends with; made is nulled first.
    CK_RV Create(T& tmpl, CPKCSObject*& made, CK_ULONG cls = CKO_QOR_ANY, CK_ULONG keyType = CKO_QOR_ANY,
                 const unsigned char* marker = nullptr, CK_ULONG markerLen = 0)
    {
        made = nullptr;
        return CodeOf([&] {
            CPKCSObject::CreateObject(token.get(), 0, &made, tmpl.data(), tmpl.size(), CPKCSObject::FunctionCreate, 0,
                                      cls, keyType, const_cast<unsigned char*>(marker), markerLen);
        });
    }
    CK_RV GenerateSecret(T& tmpl, CPKCSObject*& made, CK_MECHANISM_TYPE mechanism)
    {
        made = nullptr;
        return CodeOf(
            [&] { CPKCSObject::GenerateSecretKeyObject(token.get(), &made, tmpl.data(), tmpl.size(), mechanism); });
    }

    // A session object made from a template, added to the session.
    CK_OBJECT_HANDLE AddSessionObject(T tmpl)
    {
        CPKCSObject* raw = nullptr;
        EXPECT_EQ(CKR_OK, Create(tmpl, raw));
        CExclusiveLocker hold(session->ObjectCollection());
        return session->ObjectCollection().AddHandleElementNoLock(std::unique_ptr<CHandleObject>(raw));
    }

    std::string LabelOf(CK_OBJECT_HANDLE h)
    {
        CObjectHold o = CObjectHold::ForRead(h, false);
        const CAttribute* a = o->GetAttribute(CKA_LABEL);
        return a && a->pValue ? std::string(static_cast<char*>(a->pValue), a->ulValueLen) : std::string();
    }

    // The first object a search finds (0: none).
    CK_OBJECT_HANDLE FirstFound(T tmpl)
    {
        CFinder& f = session->Finder();
        f.Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
        const CK_OBJECT_HANDLE h = f.GetNextObjectHandle();
        f.Finish();
        return h;
    }

    // Runs a search and answers the labels found, in order.
    std::vector<std::string> Search(T tmpl, bool strict = false)
    {
        CFinder& f = session->Finder();
        f.Init(nullptr, 0, tmpl.data(), tmpl.size(), strict);
        std::vector<std::string> labels;
        for (CK_OBJECT_HANDLE h; (h = f.GetNextObjectHandle()) != 0;)
            labels.push_back(LabelOf(h));
        f.Finish();
        return labels;
    }

    // Transactions all ended, none ended without a begin, no hold left on the token's collections.
    void ExpectClean()
    {
        EXPECT_EQ(0, token->OpenTransactions());
        EXPECT_EQ(0u, token->UnpairedEnds());
        EXPECT_TRUE(TestSupport::CanTakeWithin(token->ObjectCollection(), true, std::chrono::seconds(10)));
        EXPECT_TRUE(TestSupport::CanTakeWithin(*token, true, std::chrono::seconds(10)));
    }

    RegistryScope registry;
    ValueSetScope values;
    TestSlot slot;
    std::unique_ptr<TestToken> token;
    TestSession* session = nullptr;  // owned by the token's session collection
};

}  // namespace objtest
