#include <gtest/gtest.h>

#include "ObjectsTestSupport.h"
#include "objects/ObjectClasses.h"
#include "token/ObjectId.h"

using namespace objtest;

namespace {

// Counts how many identifiers and version data blocks are alive.
int g_liveIds = 0;
int g_liveVersions = 0;

class CountedId : public BaseObjectId {
public:
    CountedId(unsigned short id) : BaseObjectId(id, ScopePublic, "") { ++g_liveIds; }
    ~CountedId() override { --g_liveIds; }
};

class CountedVersion : public BaseObjectVersionData {
public:
    CountedVersion() { ++g_liveVersions; }
    ~CountedVersion() override { --g_liveVersions; }
};

}  // namespace

TEST(PKCSObject, BaseDefaults)
{
    CPKCSObject base(false, nullptr);
    struct Row {
        CK_ATTRIBUTE_TYPE type;
        bool fixed;
        CK_ULONG flags;
        CK_ULONG reserved;
        std::vector<unsigned char> value;
    } rows[] = {
        {CKA_CLASS, true, 0x100, 8, {}},
        {CKA_QOR_PROTECTED, true, 0, 1, {0}},
        {CKA_QOR_FILE_NAME, false, 0x10, 16, {}},
        {CKA_ALWAYS_AUTHENTICATE, true, 0, 1, {0}},
    };
    EXPECT_EQ(std::distance(base.begin(), base.end()), 4);
    for (const Row& r : rows) {
        CAttribute* a = base.GetAttribute(r.type);
        ASSERT_NE(a, nullptr) << std::hex << r.type;
        EXPECT_EQ(dynamic_cast<CFixedAttribute*>(a) != nullptr, r.fixed);
        EXPECT_EQ(a->GetFlags(), r.flags);
        EXPECT_EQ(a->GetReservedLen(), r.reserved);
        EXPECT_EQ(ValueOf(a), r.value);
    }
    EXPECT_EQ(base.GetAttribute(CKA_LABEL), nullptr);
    EXPECT_EQ(base.GetSize(), 46u);  // (8+5) + (1+5) + (16+5) + (1+5)

    CStoragePKCSObject storage(true, nullptr);
    EXPECT_EQ(std::distance(storage.begin(), storage.end()), 8);
    EXPECT_EQ(storage.GetSize(), 133u);  // 46 + 6 + 6 + 6 + 69
    EXPECT_TRUE(ValueEqual(storage.GetAttribute(CKA_TOKEN), kFalse));  // whatever isToken says
    EXPECT_TRUE(ValueEqual(storage.GetAttribute(CKA_MODIFIABLE), kTrue));
    EXPECT_TRUE(storage.IsToken());

    // The map is walked in ascending type order.
    CK_ULONG prev = 0;
    bool first = true;
    for (auto it = storage.begin(); it != storage.end(); ++it) {
        EXPECT_TRUE(first || it->first > prev);
        EXPECT_EQ(it->first, it->second->type);
        prev = it->first;
        first = false;
    }
}

TEST(PKCSObject, FreshStateAndPredicates)
{
    CStoragePKCSObject obj(false, nullptr);
    EXPECT_TRUE(obj.IsPublic());
    EXPECT_FALSE(obj.IsPrivate());
    EXPECT_FALSE(obj.IsVeltraProtected());
    EXPECT_FALSE(obj.IsDS());
    EXPECT_TRUE(obj.IsSession());
    EXPECT_TRUE(obj.IsValid());
    EXPECT_FALSE(obj.HasMarker());
    EXPECT_TRUE(obj.AttribInited());
    EXPECT_EQ(obj.GetHandle(), 0u);
    EXPECT_EQ(obj.TokenType(), IFileSystem::NoObjectType);
    EXPECT_EQ(obj.TokenId(), nullptr);
    EXPECT_EQ(obj.GetVersionData(), nullptr);
    EXPECT_FALSE(obj.IsAESKeyObject());
    obj.SetAESKeyObjectValueLen(16);
    EXPECT_EQ(obj.GetAESKeyObjectValueLen(), 0u);
    EXPECT_TRUE(obj.CheckForInconsistency(nullptr, 0));
    EXPECT_EQ(CodeOf([&] { obj.GetTokenSize(); }), CKR_FUNCTION_FAILED);

    struct Row {
        CK_ATTRIBUTE_TYPE type;
        std::vector<unsigned char> value;
        bool isPublic, isProtected, isDS;
    } rows[] = {
        {CKA_PRIVATE, {1}, false, false, false},
        {CKA_PRIVATE, {0, 0}, false, false, false},  // two bytes: private
        {CKA_PRIVATE, {}, false, false, false},
        {CKA_QOR_PROTECTED, {1}, true, true, false},
        {CKA_QOR_PROTECTED, {1, 0}, true, false, false},
        {CKA_ALWAYS_AUTHENTICATE, {}, true, false, true},  // empty counts as set
        {CKA_ALWAYS_AUTHENTICATE, {0, 0}, true, false, true},
        {CKA_ALWAYS_AUTHENTICATE, {2}, true, false, true},
        {CKA_ALWAYS_AUTHENTICATE, {0}, true, false, false},
    };
    for (const Row& r : rows) {
        CStoragePKCSObject o(false, nullptr);
        CAttribute* a = o.GetAttribute(r.type);
        // Through the base setter, so that the fixed length does not stop it.
        a->CAttribute::SetValue(r.value.data(), r.value.size());
        EXPECT_EQ(o.IsPublic(), r.isPublic) << std::hex << r.type;
        EXPECT_EQ(o.IsPrivate(), !r.isPublic);
        EXPECT_EQ(o.IsVeltraProtected(), r.isProtected);
        EXPECT_EQ(o.IsDS(), r.isDS);
    }
    // Without the attributes at all: private, not protected, not DS.
    CPKCSObject bare(false, nullptr);
    EXPECT_FALSE(bare.IsPublic());
}

TEST(PKCSObject, GetSizeRefusesAnOversizedAttribute)
{
    CStoragePKCSObject obj(false, nullptr);
    std::vector<unsigned char> big(65535, 'x');
    obj.GetAttribute(CKA_LABEL)->SetValue(big.data(), big.size());
    EXPECT_EQ(obj.GetSize(), 133u - 69u + 65535u + 5u);
    big.push_back('x');
    obj.GetAttribute(CKA_LABEL)->SetValue(big.data(), big.size());
    EXPECT_EQ(CodeOf([&] { obj.GetSize(); }), CKR_GENERAL_ERROR);
    // Reserved room counts even when the value is shorter.
    obj.GetAttribute(CKA_LABEL)->SetValue("a", 1);
    EXPECT_EQ(CodeOf([&] { obj.GetSize(); }), CKR_GENERAL_ERROR);
    obj.GetAttribute(CKA_LABEL)->SetReservedLen(10);
    EXPECT_EQ(obj.GetSize(), 133u - 69u + 15u);
}

TEST(PKCSObject, CanModify)
{
    const unsigned char one = 1, zero = 0, two = 2;
    const unsigned char four[4] = {1, 0, 0, 0};
    struct Row {
        CK_ULONG flags;
        const void* p;
        CK_ULONG len;
        bool objectModifiable;
        CK_RV want;
    } rows[] = {
        {0x10, "abc", 3, true, CKR_OK},  // CKA_LABEL-like
        {0x00, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},  // CKA_TOKEN-like
        {0x10, "abc", 3, false, CKR_ATTRIBUTE_READ_ONLY},  // object not modifiable
        {0x14, "abc", 3, true, CKR_ATTRIBUTE_READ_ONLY},   // read-only bit
        {0x04, "abc", 3, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, &one, 1, true, CKR_OK},  // only to CK_TRUE
        {0x30, &zero, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, &two, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, four, 4, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, nullptr, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x50, &zero, 1, true, CKR_OK},  // only to CK_FALSE
        {0x50, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x50, nullptr, 0, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x70, &one, 1, true, CKR_OK},  // both bits: the CK_TRUE rule wins
        {0x70, &zero, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x20, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},  // direction without 0x10
        {0x01 | 0x10, "k", 1, true, CKR_OK},
    };
    for (const Row& r : rows) {
        CStoragePKCSObject obj(false, nullptr);
        if (!r.objectModifiable)
            obj.GetAttribute(CKA_MODIFIABLE)->SetValue(&kFalse, 1);
        CAttribute attr(CKA_APPLICATION, r.flags, nullptr, 0, 0);
        for (bool so : {false, true})
            EXPECT_EQ(CodeOf([&] { obj.CanModify(&attr, r.p, r.len, so); }), r.want)
                << std::hex << "flags " << r.flags;
    }
    CStoragePKCSObject obj(false, nullptr);
    EXPECT_EQ(CodeOf([&] { obj.CanModify(nullptr, "a", 1, false); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_LABEL), "a", 1, false); }), CKR_OK);
    EXPECT_EQ(CodeOf([&] { obj.CanModify(obj.GetAttribute(CKA_TOKEN), &kTrue, 1, false); }),
              CKR_ATTRIBUTE_READ_ONLY);
    // An object without CKA_MODIFIABLE is modifiable.
    CPKCSObject bare(false, nullptr);
    EXPECT_EQ(CodeOf([&] { bare.CanModify(bare.GetAttribute(CKA_QOR_FILE_NAME), "f", 1, false); }), CKR_OK);
}

TEST(PKCSObject, CanExtract)
{
    const std::vector<unsigned char> T{1}, F{0}, none{}, two{0, 0};
    struct Row {
        CK_ULONG flags;
        bool hasSensitive;
        std::vector<unsigned char> sensitive;
        bool hasExtractable;
        std::vector<unsigned char> extractable;
        CK_RV want;
    } rows[] = {
        {0x10, true, T, true, F, CKR_OK},  // not a sensitive attribute
        {0x01, true, T, true, T, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, F, true, F, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, F, true, T, CKR_OK},
        {0x01, true, F, false, none, CKR_OK},
        {0x01, false, none, true, T, CKR_ATTRIBUTE_SENSITIVE},  // CKA_SENSITIVE missing
        {0x01, true, two, true, T, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, F, true, two, CKR_OK},  // only exactly CK_FALSE forbids
    };
    for (const Row& r : rows) {
        struct Extra : CStoragePKCSObject {
            using CStoragePKCSObject::CStoragePKCSObject;
            void Add(CAttribute* a) { AddAttribute(a); }
        };
        Extra e(false, nullptr);
        if (r.hasSensitive)
            e.Add(new CAttribute(CKA_SENSITIVE, 0, r.sensitive.data(), r.sensitive.size(), 1));
        if (r.hasExtractable)
            e.Add(new CAttribute(CKA_EXTRACTABLE, 0, r.extractable.data(), r.extractable.size(), 1));
        CAttribute attr(CKA_PRIVATE_EXPONENT, r.flags, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { e.CanExtract(&attr); }), r.want);
    }
    CStoragePKCSObject obj(false, nullptr);
    EXPECT_EQ(CodeOf([&] { obj.CanExtract(nullptr); }), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(PKCSObject, AddingATypeTwiceFailsWithHostMemory)
{
    struct Twice : CStoragePKCSObject {
        Twice() : CStoragePKCSObject(false, nullptr) { AddAttribute(new CAttribute(CKA_LABEL, 0, nullptr, 0, 1)); }
    };
    EXPECT_EQ(CodeOf([] { Twice t; }), CKR_HOST_MEMORY);
}

// Decided mend: setters accept what the object already holds.
TEST(PKCSObject, TokenIdAndVersionDataOwnership)
{
    g_liveIds = g_liveVersions = 0;
    {
        CPKCSObject obj(true, nullptr);
        CountedId* first = new CountedId(0x0441);
        obj.SetTokenId(*first);
        EXPECT_EQ(obj.TokenId(), first);
        obj.SetTokenId(*first);  // the same one again: kept, not freed
        EXPECT_EQ(g_liveIds, 1);
        EXPECT_EQ(obj.TokenId(), first);
        CountedId* second = new CountedId(0x0442);
        obj.SetTokenId(*second);  // the first one is freed
        EXPECT_EQ(g_liveIds, 1);
        EXPECT_EQ(obj.TokenId(), second);

        CountedVersion* v1 = new CountedVersion();
        obj.SetVersionData(v1);
        obj.SetVersionData(v1);
        EXPECT_EQ(g_liveVersions, 1);
        EXPECT_EQ(obj.GetVersionData(), v1);
        obj.SetVersionData(new CountedVersion());
        EXPECT_EQ(g_liveVersions, 1);
        obj.SetVersionData(nullptr);
        EXPECT_EQ(g_liveVersions, 0);
        obj.SetVersionData(new CountedVersion());
    }
    EXPECT_EQ(g_liveIds, 0);  // the destructor frees both
    EXPECT_EQ(g_liveVersions, 0);
}

TEST(PKCSObject, SetAttributeValueGoesToTheCardForTokenObjectsOnly)
{
    RecordingToken token;
    struct Row {
        bool isToken;
        bool updateOnToken;
        int wantUpdates;
    } rows[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
    for (const Row& r : rows) {
        token.updates = 0;
        CStoragePKCSObject obj(r.isToken, &token);
        CAttribute* label = obj.GetAttribute(CKA_LABEL);
        obj.SetAttributeValue(label, &token, "abc", 3, false, false, false);
        obj.SetAttributeValue(label, &token, "hello", 5, r.updateOnToken, true, false);
        EXPECT_EQ(ValueOf(label), std::vector<unsigned char>({'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(token.updates, r.wantUpdates);
        if (r.wantUpdates) {
            EXPECT_EQ(token.updObject, &obj);
            EXPECT_EQ(token.updAttribute, label);
            EXPECT_EQ(token.updPrevious, 3u);
            EXPECT_TRUE(token.updCardFlag);
            EXPECT_FALSE(token.updToBackup);
        }
    }
    // A card failure is passed on and the new value stays in memory.
    token.failUpdate = true;
    CStoragePKCSObject obj(true, &token);
    EXPECT_EQ(CodeOf([&] { obj.SetAttributeValue(obj.GetAttribute(CKA_LABEL), &token, "x", 1, true, false, true); }),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(ValueOf(obj.GetAttribute(CKA_LABEL)), std::vector<unsigned char>({'x'}));
    EXPECT_TRUE(token.updToBackup);
    // A token object without a token changes nothing.
    EXPECT_EQ(CodeOf([&] { obj.SetAttributeValue(obj.GetAttribute(CKA_LABEL), nullptr, "y", 1, true, false, false); }),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(ValueOf(obj.GetAttribute(CKA_LABEL)), std::vector<unsigned char>({'x'}));
    // A fixed-length attribute keeps its rule.
    EXPECT_EQ(CodeOf([&] { obj.SetAttributeValue(obj.GetAttribute(CKA_TOKEN), &token, "xy", 2, false, false, false); }),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(PKCSObject, GetTokenSizeAsksTheToken)
{
    RecordingToken token;
    CStoragePKCSObject obj(true, &token);
    EXPECT_EQ(obj.GetTokenSize(), 4242u);
    EXPECT_EQ(token.sizeObject, &obj);
    obj.SetIsToken(false);
    EXPECT_EQ(CodeOf([&] { obj.GetTokenSize(); }), CKR_FUNCTION_FAILED);
}

