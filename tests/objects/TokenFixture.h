// The object tests' kit: owning templates, attribute values, the validator as creation runs it, a token with a session.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "objects/AttributeValueSet.h"
#include "objects/ObjectAccess.h"
#include "objects/ObjectClasses.h"
#include "objects/ObjectFactory.h"
#include "objects/Validator.h"
#include "platform/QorVendor.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestToken.h"

namespace objtest {

using namespace TestSupport;
using Bytes = std::vector<unsigned char>;
using Labels = std::vector<std::string>;
using Values = std::vector<long>;
using Codes = std::vector<CK_RV>;

// Bytes of the string without a terminating NUL, so B("abc") is three bytes and B("") is empty.
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The CK_ULONG's own bytes in memory order, sizeof(CK_ULONG) of them; CKA_CLASS, CKA_KEY_TYPE and
// the like are given in this form.
inline Bytes U(CK_ULONG v) { auto* p = reinterpret_cast<unsigned char*>(&v); return Bytes(p, p + sizeof v); }
// Always exactly four bytes of the value, so a table can offer a length that differs from
// CK_ULONG's: a four-byte class is refused while a four-byte key or certificate type is taken.
inline Bytes U4(std::uint32_t v) { auto* p = reinterpret_cast<unsigned char*>(&v); return Bytes(p, p + 4); }
// One byte, 1 or 0, laid out as a CK_BBOOL.
inline Bytes Bool(bool v) { return Bytes{static_cast<unsigned char>(v ? 1 : 0)}; }
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
// Points at the caller's storage without copying it; the cast only fits CK_ATTRIBUTE's non-const
// pValue, and p must outlive every use of the result.
inline CK_ATTRIBUTE A(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG len) { return {t, const_cast<void*>(p), len}; }
// Whether the object's attribute holds that value.
template <class V> bool Is(const IPKCSObject* o, CK_ATTRIBUTE_TYPE t, V v) { return ValueEqual(o->GetAttribute(t), v); }

// Runs the validator over every attribute of obj, as object creation does, and answers the matched count.
inline CK_ULONG Validate(IPKCSObject& obj, const CK_ATTRIBUTE* pTemplate, CK_ULONG n, int mode)
{
    // std::for_each hands back its copy of the functor after visiting each attribute, so the count
    // is read from that copy and not from the temporary passed in.
    return std::for_each(obj.begin(), obj.end(), CValidatorAndInitiator(pTemplate, n, mode)).MatchedCount();
}

inline Bytes ValueOf(const CK_ATTRIBUTE* a)
{
    const unsigned char* p = a ? static_cast<const unsigned char*>(a->pValue) : nullptr;
    // A null attribute and an attribute with a null value both give an empty vector; otherwise
    // exactly ulValueLen bytes are copied.
    return p ? Bytes(p, p + a->ulValueLen) : Bytes();
}

// A template that owns its values, copied with them: T()(CKA_LABEL, B("x")).NoValue(CKA_ID, 4).
class T {
public:
    // The reported length is the byte count, so T()(CKA_LABEL, B("x")) gives length 1.
    T operator()(CK_ATTRIBUTE_TYPE type, const Bytes& value) const { return With(type, value, value.size()); }
    // No bytes but a stated length: data() then hands out pValue null with ulValueLen len, the
    // form the tables use for "without value" rows.
    T NoValue(CK_ATTRIBUTE_TYPE type, CK_ULONG len) const { return With(type, {}, len); }
    // Rebuilt on each call so every pointer refers to this object's current byte vectors; the
    // array stays usable only while this T is neither changed nor destroyed.
    CK_ATTRIBUTE* data()
    {
        m_attrs.clear();
        for (auto& [type, value, len] : m_entries)
            m_attrs.push_back({type, value.empty() ? nullptr : value.data(), len});
        // An empty template gives a null pointer together with size() 0.
        return m_attrs.empty() ? nullptr : m_attrs.data();
    }
    // Counts entries, which always matches the length of the array data() builds.
    CK_ULONG size() const { return CK_ULONG(m_entries.size()); }

private:
    // Appends to a copy and leaves this one as it was, so a base such as Cls(CKO_DATA) or a const
    // table row can be extended without being changed.
    T With(CK_ATTRIBUTE_TYPE type, Bytes value, CK_ULONG len) const
    {
        T t = *this;
        // The comma operator appends first, then returns the extended copy.
        return t.m_entries.emplace_back(type, std::move(value), len), t;
    }
    // Per entry: attribute type, the bytes owned by this template, and the length to report.
    std::vector<std::tuple<CK_ATTRIBUTE_TYPE, Bytes, CK_ULONG>> m_entries;
    // Scratch array that data() refills; copies of T carry it along, but it is rebuilt before use.
    std::vector<CK_ATTRIBUTE> m_attrs;
};

inline T Cls(CK_ULONG cls) { return T()(CKA_CLASS, U(cls)); }

// An object on the card: class, token flag and privacy set from the scope.
inline TestToken::CardObject Card(IFileSystem::ObjectType_t type, unsigned n, IObjectId::ObjectScope_t scope,
                                  const std::string& label)
{
    using F = IFileSystem;
    using I = IObjectId;
    TestToken::CardObject c;
    // The card id combines the type with n, the same form BaseObjectId and AccessTest::LastId use;
    // each test keeps n distinct per type.
    c.type = type, c.id = static_cast<unsigned short>(type | n), c.scope = scope;
    // Any type not listed falls through to a certificate class.
    const CK_ULONG cls = type == F::PublicKeyObject    ? CKO_PUBLIC_KEY
                         : type == F::PrivateKeyObject ? CKO_PRIVATE_KEY
                         : type == F::SecretKeyObject  ? CKO_SECRET_KEY
                         : type == F::DataObject       ? CKO_DATA
                                                       : CKO_CERTIFICATE;
    // CKA_PRIVATE is true only for the private and DS scopes; public and Veltra objects stay
    // readable without a login.
    c.attributes = {{CKA_CLASS, U(cls)}, {CKA_TOKEN, Bool(true)}, {CKA_LABEL, B(label)},
                    {CKA_PRIVATE, Bool(scope == I::ScopePrivate || scope == I::ScopeDS)}};
    if (type == F::X509CertificateObject) c.attributes[CKA_CERTIFICATE_TYPE] = U(CKC_X_509);
    if (type == F::PublicKeyObject || type == F::PrivateKeyObject) c.attributes[CKA_KEY_TYPE] = U(CKK_RSA);
    // Veltra scope marks the object CKA_QOR_PROTECTED and DS scope marks it
    // CKA_ALWAYS_AUTHENTICATE, the two flags the finder tables search by.
    if (scope == I::ScopeVeltra || scope == I::ScopeDS)
        c.attributes[scope == I::ScopeDS ? CKA_ALWAYS_AUTHENTICATE : CKA_QOR_PROTECTED] = Bool(true);
    return c;
}

class TokenTest : public ::testing::Test {
protected:
    // Each test starts with one serial read-write session on the token; the token then owns it.
    void SetUp() override { token->AddSession(session, CKF_SERIAL_SESSION | CKF_RW_SESSION); }
    // Destroys the token, and the session it owns, while the slot and both scopes are still alive.
    void TearDown() override { token.reset(); }

    // Sets the token's login user and the session state together, so they never disagree;
    // LogIn(false) goes back to a public session.
    void LogIn(bool in = true)
    {
        token->SetLoginUser(in ? TestToken::kLoginUser : TestToken::kLoginNobody);
        session->SetState(in ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    }

    // Object creation from a template: the code it ends with; made is nulled first.
    CK_RV Create(T tmpl, CPKCSObject*& made, CK_ULONG cls = CKO_QOR_ANY, CK_ULONG keyType = CKO_QOR_ANY,
                 const unsigned char* marker = nullptr, CK_ULONG markerLen = 0)
    {
        // Nulled first, so a creation that throws leaves nothing to adopt.
        made = nullptr;
        return CodeOf([&] {
            // The template was taken by value, so the pointers from tmpl.data() stay valid for the
            // whole call.
            CPKCSObject::CreateObject(token.get(), 0, &made, tmpl.data(), tmpl.size(), CPKCSObject::FunctionCreate, 0,
                                      cls, keyType, const_cast<unsigned char*>(marker), markerLen);
        });
    }
    CK_RV GenerateSecret(T tmpl, CPKCSObject*& made, CK_MECHANISM_TYPE m)
    {
        made = nullptr;
        return CodeOf([&] { CPKCSObject::GenerateSecretKeyObject(token.get(), &made, tmpl.data(), tmpl.size(), m); });
    }

    // A session object made from a template, added to the session.
    CK_OBJECT_HANDLE AddSessionObject(T tmpl)
    {
        CPKCSObject* raw = nullptr;
        EXPECT_EQ(CKR_OK, Create(tmpl, raw));
        // The collection is held exclusively while the object is added, as the NoLock call
        // expects; from here on the collection owns the object.
        CExclusiveLocker hold(session->ObjectCollection());
        return session->ObjectCollection().AddHandleElementNoLock(std::unique_ptr<CHandleObject>(raw));
    }

    std::string LabelOf(CK_OBJECT_HANDLE h)
    {
        // Read without the card check, so this shows the object as last loaded, not as the card
        // may now hold it; a missing label gives "".
        const CAttribute* a = CObjectHold::ForRead(h, false)->GetAttribute(CKA_LABEL);
        return a && a->pValue ? std::string(static_cast<char*>(a->pValue), a->ulValueLen) : std::string();
    }

    // A search's handles in order, or the labels of what it finds; the first found (0: none).
    std::vector<CK_OBJECT_HANDLE> Handles(T tmpl)
    {
        CFinder& f = session->Finder();
        // Uses the session's single finder, so these helpers must not run while a test keeps its
        // own search open on it; a failing Init throws out of the helper.
        f.Init(nullptr, 0, tmpl.data(), tmpl.size(), false);
        std::vector<CK_OBJECT_HANDLE> found;
        // Handle 0 marks the end of the search.
        for (CK_OBJECT_HANDLE h; (h = f.GetNextObjectHandle()) != 0;) found.push_back(h);
        f.Finish();
        return found;
    }
    Labels Search(T tmpl)
    {
        Labels labels;
        for (CK_OBJECT_HANDLE h : Handles(std::move(tmpl))) labels.push_back(LabelOf(h));
        return labels;
    }
    // at(0) throws std::out_of_range when the search finds nothing.
    CK_OBJECT_HANDLE FirstFound(T tmpl) { return Handles(std::move(tmpl)).at(0); }

    // Transactions all ended, none ended without a begin, no hold left on the token's collections.
    void ExpectTransactionsPaired()
    {
        // Both counts are compared in one check so a failure shows them side by side.
        EXPECT_EQ(Values({token->OpenTransactions(), long(token->UnpairedEnds())}), Values({0, 0}));
    }
    void ExpectClean()
    {
        ExpectTransactionsPaired();
        // Taking the collection and the token exclusively within the time only succeeds if nothing
        // is still held on them.
        EXPECT_TRUE(CanTakeWithin(token->ObjectCollection(), true, std::chrono::seconds(10)));
        EXPECT_TRUE(CanTakeWithin(*token, true, std::chrono::seconds(10)));
    }

    RegistryScope registry;
    ValueSetScope values;
    TestSlot slot;
    std::unique_ptr<TestToken> token = std::make_unique<TestToken>(slot);
    // Plain new: after SetUp hands it to the token, the token's session collection deletes it.
    TestSession* session = new TestSession;  // owned by the token's session collection
};

}  // namespace objtest
