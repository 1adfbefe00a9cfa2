// Objects joining their collection, leaving it, and changing attributes,
// as a session asks for them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

// kShort is how long the destroyer must stay blocked to count as waiting; kLong bounds any wait
// that ought to end.
constexpr auto kShort = std::chrono::milliseconds(100);
constexpr auto kLong = std::chrono::seconds(10);

class LifecycleTest : public TokenTest {
protected:
    // Creates a data object and registers it with the session. Its CKA_TOKEN value decides whether
    // it joins the session's collection or the token's, and the returned handle names it there.
    CK_OBJECT_HANDLE Make(bool onToken, const std::string& label)
    {
        T tmpl = T()(CKA_CLASS, U(CKO_DATA))(CKA_TOKEN, Bool(onToken))(CKA_LABEL, B(label));
        CPKCSObject* raw = nullptr;
        // Session handle 0, FunctionCreate, no imposed class or key type and no marker.
        CPKCSObject::CreateObject(token.get(), 0, &raw, tmpl.data(), tmpl.size(), CPKCSObject::FunctionCreate, 0,
                                  CKO_QOR_ANY, CKO_QOR_ANY, nullptr, 0);
        // Register takes ownership through the unique_ptr and answers the new handle.
        return CPKCSObject::Register(*session, std::unique_ptr<CPKCSObject>(raw));
    }
};

TEST_F(LifecycleTest, NewObjectsJoinTheirCollection)
{
    const CK_OBJECT_HANDLE s = Make(false, "s");
    const CK_OBJECT_HANDLE t = Make(true, "t");
    // CollectionId, read from a handle, tells which collection the object joined.
    EXPECT_EQ(session->ObjectCollection().Id(), CHandleObject::CollectionId(s));
    EXPECT_EQ(token->ObjectCollection().Id(), CHandleObject::CollectionId(t));
    EXPECT_EQ("t", LabelOf(t));
    // Registering a null object is refused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, CodeOf([&] { CPKCSObject::Register(*session, nullptr); }));
}

TEST_F(LifecycleTest, DestroyTable)
{
    // Each destroy path runs once, first for a session object and then for a token object.
    for (bool onToken : {false, true}) {
        const CK_OBJECT_HANDLE h = Make(onToken, "gone");
        const size_t cardBefore = token->CardObjectCount();
        CPKCSObject::DestroyObject(*session, h);
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, false); }));
        // Only the token object takes a card object with it: the card count drops by one for it
        // and stays the same for the session object.
        EXPECT_EQ(onToken ? cardBefore - 1 : cardBefore, token->CardObjectCount());
        // A second destroy of the same handle finds nothing.
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::DestroyObject(*session, h); }));
    }
    // One DeleteObject across both passes, coming from the token object.
    EXPECT_EQ(1u, token->Calls("DeleteObject"));
    // The session's own handle is not an object handle.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::DestroyObject(*session, session->GetHandle()); }));
    ExpectClean();
}

TEST_F(LifecycleTest, RefusedCardDeletionKeepsTheObject)
{
    const CK_OBJECT_HANDLE h = Make(true, "kept");
    token->FailNext(Fail::DeleteObject, CKR_DEVICE_ERROR);
    // The card refuses the deletion: its code reaches the caller, and the object keeps its handle
    // and label.
    EXPECT_EQ(CKR_DEVICE_ERROR, CodeOf([&] { CPKCSObject::DestroyObject(*session, h); }));
    EXPECT_EQ("kept", LabelOf(h));
    // A card check that fails first: the object is not destroyed either.
    token->FailNext(Fail::ObjectRefresh, CKR_DEVICE_ERROR);
    // A failing card check before the deletion shows up as an invalid handle, not as the card's
    // code.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::DestroyObject(*session, h); }));
    EXPECT_EQ("kept", LabelOf(h));
    EXPECT_EQ(1u, token->CardObjectCount());
    ExpectClean();
}

// Two readers hold a token object; the destroyer waits for both of them.
TEST_F(LifecycleTest, DestroyWaitsForReaders)
{
    const CK_OBJECT_HANDLE h = Make(true, "busy");
    // held[i] signals that reader i has its hold; letGo[i] lets that reader release it.
    std::promise<void> held[2], letGo[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            // A checked read hold that stays alive until letGo fires.
            CObjectHold o = CObjectHold::ForRead(h, true);
            held[i].set_value();
            letGo[i].get_future().wait();
        });
    }
    // Both readers must hold the object before the destroyer starts.
    for (auto& p : held)
        ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kLong));
    auto destroyer = std::async(std::launch::async, [&] { CPKCSObject::DestroyObject(*session, h); });
    // After kShort the destroyer must still be blocked by the readers.
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    letGo[1].set_value();
    ASSERT_EQ(std::future_status::ready, destroyer.wait_for(kLong));
    // get rethrows anything the destroy threw.
    destroyer.get();
    for (auto& t : readers)
        t.join();
    // Once both readers let go, the card object is gone.
    EXPECT_EQ(0u, token->CardObjectCount());
    ExpectClean();
}

struct ChangeCase {
    const char* name;
    T (*tmpl)();
    // Passed as the last argument of CheckAttributeChanges; every row here passes false.
    bool skipId;
    CK_RV rv;
};

TEST_F(LifecycleTest, ChangeChecksTable)
{
    // A session certificate made unmodifiable through its CKA_MODIFIABLE attribute.
    auto cert = std::make_unique<CX509CertificatePKCSObject>(false, nullptr);
    const CK_BBOOL no = CK_FALSE;
    cert->GetAttribute(CKA_MODIFIABLE)->SetValue(&no, 1);
    CPKCSObject& c = *cert;
    auto data = std::make_unique<CDataPKCSObject>(false, nullptr);
    CPKCSObject& d = *data;
    const ChangeCase onData[] = {
        {"label", [] { return T()(CKA_LABEL, B("x")); }, false, CKR_OK},
        {"unknown type", [] { return T()(CKA_MODULUS, B("x")); }, false, CKR_ATTRIBUTE_TYPE_INVALID},
        {"fixed length", [] { return T()(CKA_PRIVATE, Bytes{1, 1}); }, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"read-only class", [] { return T()(CKA_CLASS, U(CKO_DATA)); }, false, CKR_ATTRIBUTE_READ_ONLY},
    };
    for (const ChangeCase& k : onData) {
        T tmpl = k.tmpl();
        // Checks only, with nothing applied, so one object serves every row; the third argument is
        // false in every call.
        EXPECT_EQ(k.rv, CodeOf([&] { d.CheckAttributeChanges(tmpl.data(), tmpl.size(), false, k.skipId); })) << k.name;
    }
    // An unmodifiable object: only the vendor form may still change CKA_ID.
    T id = T()(CKA_ID, B("new"));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, CodeOf([&] { c.CheckAttributeChanges(id.data(), id.size(), false, false); }));
    EXPECT_EQ(CKR_OK, CodeOf([&] { c.CheckAttributeChanges(id.data(), id.size(), false, true); }));
    T label = T()(CKA_LABEL, B("x"));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, CodeOf([&] { c.CheckAttributeChanges(label.data(), label.size(), false, true); }));
}

TEST_F(LifecycleTest, ChangeByHandle)
{
    const CK_OBJECT_HANDLE t = Make(true, "before");
    T change = T()(CKA_LABEL, B("after"));
    // The change goes through the handle and reaches the object, which is read back by label.
    CPKCSObject::ChangeAttributes(*session, t, change.data(), change.size(), false);
    EXPECT_EQ("after", LabelOf(t));
    T refused = T()(CKA_CLASS, U(CKO_DATA));
    // CKA_CLASS is refused as read-only, and the label from the previous change is kept.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
              CodeOf([&] { CPKCSObject::ChangeAttributes(*session, t, refused.data(), refused.size(), false); }));
    EXPECT_EQ("after", LabelOf(t));
    ExpectClean();
}

}  // namespace
}  // namespace objtest
