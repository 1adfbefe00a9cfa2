#include <gtest/gtest.h>

#include <fstream>

#include "tests/objects/TokenFixture.h"
#include "objects/ObjectClasses.h"
#include "platform/Logger.h"
#include "tests/support/EnvScope.h"

using namespace objtest;

namespace {

// An object of that class that takes attributes of the test's making.
template <class Base>
struct Extra : Base {
    using Base::Base;
    void Add(CAttribute* a) { this->AddAttribute(a); }
};

}  // namespace

TEST(PKCSObject, CanModifyAndCanExtract)
{
    const unsigned char one = 1, zero = 0, two = 2;
    const unsigned char four[4] = {1, 0, 0, 0};
    const struct { CK_ULONG flags; const void* p; CK_ULONG len; bool objectModifiable; CK_RV want; } rows[] = {
        {0x10, "abc", 3, true, CKR_OK},  // CKA_LABEL-like
        {0x00, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},  // CKA_TOKEN-like
        {0x10, "abc", 3, false, CKR_ATTRIBUTE_READ_ONLY},  // object not modifiable
        {0x14, "abc", 3, true, CKR_ATTRIBUTE_READ_ONLY},   // read-only bit
        {0x04, "abc", 3, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, &one, 1, true, CKR_OK},  // only to CK_TRUE
        {0x30, &zero, 1, true, CKR_ATTRIBUTE_READ_ONLY}, {0x30, &two, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x30, four, 4, true, CKR_ATTRIBUTE_READ_ONLY}, {0x30, nullptr, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x50, &zero, 1, true, CKR_OK},  // only to CK_FALSE
        {0x50, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY}, {0x50, nullptr, 0, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x70, &one, 1, true, CKR_OK},  // both bits: the CK_TRUE rule wins
        {0x70, &zero, 1, true, CKR_ATTRIBUTE_READ_ONLY},
        {0x20, &one, 1, true, CKR_ATTRIBUTE_READ_ONLY},  // direction without 0x10
        {0x01 | 0x10, "k", 1, true, CKR_OK},
    };
    for (const auto& r : rows) {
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
    // CanExtract: a sensitive attribute goes out only when CKA_SENSITIVE is CK_FALSE and CKA_EXTRACTABLE is not.
    const Bytes T{1}, F{0}, none{}, twoBytes{0, 0};
    const struct { CK_ULONG flags; bool hasSensitive; Bytes sensitive; bool hasExtractable; Bytes extractable;
                   CK_RV want; } extracts[] = {
        {0x10, true, T, true, F, CKR_OK},  // not a sensitive attribute
        {0x01, true, T, true, T, CKR_ATTRIBUTE_SENSITIVE}, {0x01, true, F, true, F, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, F, true, T, CKR_OK}, {0x01, true, F, false, none, CKR_OK},
        {0x01, false, none, true, T, CKR_ATTRIBUTE_SENSITIVE},  // CKA_SENSITIVE missing
        {0x01, true, twoBytes, true, T, CKR_ATTRIBUTE_SENSITIVE},
        {0x01, true, F, true, twoBytes, CKR_OK},  // only exactly CK_FALSE forbids
    };
    for (const auto& r : extracts) {
        Extra<CStoragePKCSObject> e(false, nullptr);
        if (r.hasSensitive)
            e.Add(new CAttribute(CKA_SENSITIVE, 0, r.sensitive.data(), r.sensitive.size(), 1));
        if (r.hasExtractable)
            e.Add(new CAttribute(CKA_EXTRACTABLE, 0, r.extractable.data(), r.extractable.size(), 1));
        CAttribute attr(CKA_PRIVATE_EXPONENT, r.flags, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { e.CanExtract(&attr); }), r.want) << "row " << &r - extracts;
    }
    EXPECT_EQ(CodeOf([&] { obj.CanExtract(nullptr); }), CKR_ATTRIBUTE_TYPE_INVALID);
}

// Every step of the modification check is a line of its own in the trace: the next trace never runs on after it.
TEST(PKCSObject, CanModifyTraceLinesEndWithTheirLineEnd)
{
    TestSupport::TempDir dir;
    const std::string path = dir.path() + "/trace";
    {
        TestSupport::EnvScope env("QOR_PKCS_LOG_FILENAME", path.c_str());
        CLogger logger;
        g_logger = &logger;
        const unsigned char one = 1;
        CStoragePKCSObject obj(false, nullptr);
        CAttribute toTrue(CKA_APPLICATION, 0x30, nullptr, 0, 0);
        EXPECT_EQ(CodeOf([&] { obj.CanModify(&toTrue, &one, 1, false); }), CKR_OK);
        QOR_TRACE_LINE("next");
        g_logger = nullptr;
    }
    std::ifstream text(path);
    std::vector<std::string> lines, want = {"CPKCSObject::CanModify"};
    for (std::string line; std::getline(text, line);)
        lines.push_back(line.substr(line.find("] ") + 2));
    for (int step = 1; step <= 8; ++step)
        want.push_back("CPKCSObject::CanModify " + std::to_string(step));
    want.push_back("next");
    EXPECT_EQ(lines, want);
}

// The room an object takes in its image: per attribute five bytes plus the larger of its room and its value.
TEST(PKCSObject, GetSize)
{
    const std::vector<unsigned char> ten(10, 7);
    // An attribute added with that value length, then that room (value -1: none added).
    const struct { bool storage; long valueLen; long reserved; CK_ULONG size; CK_RV rv; } rows[] = {
        {false, -1, 0, 46, CKR_OK},                  // the four defaults: 13 + 6 + 21 + 6
        {true, -1, 0, 133, CKR_OK},                  // with the storage attributes: + 6 + 6 + 6 + 69
        {false, 10, 10, 46 + 15, CKR_OK},
        {false, 10, 20, 46 + 25, CKR_OK},           // room kept beyond the value
        {false, 10, 0, 46 + 15, CKR_OK},            // value longer than the room
        {false, 0, 0, 46 + 5, CKR_OK},
        {false, 0, 0xFFFF, 46 + 0xFFFF + 5, CKR_OK},  // the largest room a record holds
        {false, 0, 0x10000, 0, CKR_GENERAL_ERROR},
        {false, 10, 0x10000, 0, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows) {
        std::unique_ptr<CPKCSObject> obj;
        if (r.storage) {
            obj = std::make_unique<CStoragePKCSObject>(false, nullptr);
        } else {
            auto extra = std::make_unique<Extra<CPKCSObject>>(false, nullptr);
            if (r.valueLen >= 0) {
                auto* attr = new CAttribute(CKA_APPLICATION, 0x10, ten.data(), r.valueLen, 0);
                attr->SetReservedLen(r.reserved);
                extra->Add(attr);
            }
            obj = std::move(extra);
        }
        CK_ULONG size = 0;
        EXPECT_EQ(CodeOf([&] { size = obj->GetSize(); }), r.rv) << "value " << r.valueLen << " room " << r.reserved;
        EXPECT_EQ(size, r.size) << "value " << r.valueLen << " room " << r.reserved;
    }
}
