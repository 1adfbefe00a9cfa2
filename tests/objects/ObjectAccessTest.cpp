// Objects by handle: holds given and given back, the card check of token objects, failures, readers and a destroyer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "objects/ObjectClasses.h"
#include "tests/objects/TokenFixture.h"

namespace objtest {
namespace {

using TestSupport::CanTakeWithin;
constexpr auto kShort = std::chrono::milliseconds(100);
constexpr auto kLong = std::chrono::seconds(10);

class AccessTest : public TokenTest {
protected:
    // A token object made by a search (private ones need the login).
    CK_OBJECT_HANDLE TokenObject(IObjectId::ObjectScope_t scope, const std::string& label)
    {
        token->PutCardObject(Card(IFileSystem::DataObject, ++m_next, scope, label));
        return FirstFound(T()(CKA_LABEL, B(label)));
    }
    unsigned short LastId() const { return static_cast<unsigned short>(IFileSystem::DataObject | m_next); }

    // Nothing is held on the object or its collection any more.
    void ExpectFree(CK_OBJECT_HANDLE h, CLockable& collection)
    {
        EXPECT_TRUE(CanTakeWithin(collection, true, kLong));
        CHandleObject* e = CSuperCollection::GetObjectByHandleWithRefNoLocks(h);
        EXPECT_TRUE(CanTakeWithin(*dynamic_cast<CPKCSObject*>(e), true, kLong));
    }

    unsigned m_next = 0;
};

TEST_F(AccessTest, SessionObjectNeedsNoCard)
{
    const CK_OBJECT_HANDLE h = AddSessionObject(T()(CKA_CLASS, U(CKO_DATA)));
    {
        CObjectHold r = CObjectHold::ForRead(h);
        CObjectHold r2 = CObjectHold::ForRead(h);  // readers share
        EXPECT_EQ(r.get(), r2.get());
    }
    {
        CObjectHold u = CObjectHold::ForOperation(h);
        EXPECT_FALSE(CanTakeWithin(*u, false, kShort));
    }
    EXPECT_TRUE(TestSupport::LeftBehindTakersFinish(kLong));
    EXPECT_EQ(0u, token->BeginCalls());
    ExpectFree(h, session->ObjectCollection());
}

struct RefreshCase {
    const char* name;
    IObjectId::ObjectScope_t scope;
    bool changed;
    // Of each token transaction: the update test and the refresh share one unless the refresh must present the PIN.
    std::vector<bool> loginFlags;
};

TEST_F(AccessTest, ReadRefreshPresentsPinOnlyForChangedPrivateObject)
{
    LogIn();
    const RefreshCase cases[] = {
        {"public", IObjectId::ScopePublic, false, {false}},
        {"public changed", IObjectId::ScopePublic, true, {false}},
        {"private", IObjectId::ScopePrivate, false, {false}},
        {"private changed", IObjectId::ScopePrivate, true, {false, true}},
    };
    for (const RefreshCase& c : cases) {
        const CK_OBJECT_HANDLE h = TokenObject(c.scope, "r" + std::to_string(m_next));
        if (c.changed) {
            TestToken::CardObject touched = *token->FindCardObject(LastId());
            ++touched.version;
            token->PutCardObject(touched);
        }
        const size_t before = token->BeginLoginFlags().size();
        CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, true));
        const std::vector<bool> flags(token->BeginLoginFlags().begin() + before, token->BeginLoginFlags().end());
        EXPECT_EQ(c.loginFlags, flags) << c.name;
    }
    ExpectClean();
}

// A card change is reread at the next checked read; an object gone from the card is invalid, a search remakes it.
TEST_F(AccessTest, CardChangeIsReread)
{
    const CK_OBJECT_HANDLE h = TokenObject(IObjectId::ScopePublic, "v1");
    TestToken::CardObject changed = *token->FindCardObject(LastId());
    changed.attributes[CKA_LABEL] = B("v2");
    ++changed.version;
    token->PutCardObject(changed);
    EXPECT_EQ("v1", LabelOf(h));  // read without the check
    EXPECT_EQ(B("v2"), ValueOf(CObjectHold::ForRead(h, true)->GetAttribute(CKA_LABEL)));
    token->Forget(LastId());
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    token->PutCardObject(changed);
    EXPECT_EQ(std::vector<std::string>{"v2"}, Search(T()(CKA_LABEL, B("v2"))));
    // The old object was invalid: the search dropped it, its handle is gone.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, false); }));
    ExpectClean();
}

struct FailureCase {
    const char* name;
    Fail fail;
    CK_RV code;
    CK_RV seen;
};

// Whatever fails while a token object is checked, the caller sees an invalid handle (or the expired PIN), every
// transaction that began has ended, and neither the object nor its collection stays held.
TEST_F(AccessTest, FailedCheckGivesEverythingBack)
{
    const FailureCase cases[] = {
        {"update test fails", Fail::UpdateTest, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"refresh fails", Fail::ObjectRefresh, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"begin fails", Fail::BeginTransaction, CKR_DEVICE_ERROR, CKR_OBJECT_HANDLE_INVALID},
        {"begin: PIN changed", Fail::BeginTransaction, CKR_QOR_PIN_HAS_CHANGED, CKR_OBJECT_HANDLE_INVALID},
        {"refresh: PIN expired", Fail::ObjectRefresh, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
        {"begin: PIN expired", Fail::BeginTransaction, CKR_PIN_EXPIRED, CKR_PIN_EXPIRED},
    };
    const CK_OBJECT_HANDLE h = TokenObject(IObjectId::ScopePublic, "f");
    for (const FailureCase& c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            token->FailNext(c.fail, c.code);
            const CK_RV rv = CodeOf([&] {
                if (kind == 0)
                    CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, true));
                else if (kind == 1)
                    CPKCSObject::ReleaseObjectAfterOperation(CPKCSObject::GetObjectForOperation(h));
                else
                    CPKCSObject::ReleaseObjectAfterUpdate(CPKCSObject::GetObjectForUpdate(h));
            });
            token->FailNext(Fail::kCount);
            if (kind > 0 && c.fail == Fail::UpdateTest) {
                EXPECT_EQ(CKR_OK, rv);  // only reading runs the update test
                continue;
            }
            EXPECT_EQ(c.seen, rv) << c.name << ", kind " << kind;
            EXPECT_EQ(0, token->OpenTransactions());
            EXPECT_EQ(0u, token->UnpairedEnds());
        }
    }
    ExpectFree(h, token->ObjectCollection());
}

// A token object without its token: the failure gives back hold and collection reference, so a destroy never waits.
TEST_F(AccessTest, TokenObjectWithoutTokenGivesHoldsBack)
{
    CHandleCollection orphans;
    CSuperCollection::AddHandleCollection(orphans);
    CK_OBJECT_HANDLE h;
    {
        CExclusiveLocker hold(orphans);
        h = orphans.AddHandleElementNoLock(std::make_unique<CDataPKCSObject>(true, nullptr));
    }
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::GetObjectForRead(h, true); }));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::GetObjectForOperation(h); }));
    ExpectFree(h, orphans);
    // Released after an operation without a token: refused, holds given back.
    CPKCSObject* o = CPKCSObject::GetObjectForRead(h, false);
    o->GetExclusive();
    o->Release();
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CPKCSObject::ReleaseObjectAfterOperation(o); }));
    ExpectFree(h, orphans);
    CSuperCollection::RemoveHandleCollection(orphans);
}

TEST_F(AccessTest, OperationKeepsTransactionAndExcludesReaders)
{
    const CK_OBJECT_HANDLE h = TokenObject(IObjectId::ScopePublic, "op");
    CPKCSObject* o = CPKCSObject::GetObjectForOperation(h);
    EXPECT_EQ(1, token->OpenTransactions());
    EXPECT_FALSE(CanTakeWithin(*o, false, kShort));
    auto reader =
        std::async(std::launch::async, [&] { CPKCSObject::ReleaseObject(CPKCSObject::GetObjectForRead(h, false)); });
    EXPECT_EQ(std::future_status::timeout, reader.wait_for(kShort));
    CPKCSObject::ReleaseObjectAfterOperation(o);
    EXPECT_EQ(std::future_status::ready, reader.wait_for(kLong));
    EXPECT_TRUE(TestSupport::LeftBehindTakersFinish(kLong));
    ExpectClean();
}

// Two threads read one object; a third destroys it, waiting for both; then the handle is invalid.
TEST_F(AccessTest, TwoReadersAndADestroyer)
{
    const CK_OBJECT_HANDLE h = TokenObject(IObjectId::ScopePublic, "shared");
    std::promise<void> held[2], letGo[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            CObjectHold o = CObjectHold::ForRead(h, true);
            held[i].set_value();
            letGo[i].get_future().wait();
        });
    }
    for (auto& p : held)
        ASSERT_EQ(std::future_status::ready, p.get_future().wait_for(kLong));
    auto destroyer = std::async(std::launch::async, [&] {
        CExclusiveLocker hold(token->ObjectCollection());
        token->ObjectCollection().RemoveAndDeleteElementNoLock(h);
    });
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[0].set_value();
    EXPECT_EQ(std::future_status::timeout, destroyer.wait_for(kShort));
    letGo[1].set_value();
    EXPECT_EQ(std::future_status::ready, destroyer.wait_for(kLong));
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CodeOf([&] { CObjectHold::ForRead(h, true); }));
    ExpectClean();
}

}  // namespace
}  // namespace objtest
