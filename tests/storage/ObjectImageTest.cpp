#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "objects/ObjectClasses.h"
#include "tests/storage/StorageTestSupport.h"
#include "token/storage/ObjectImage.h"

using namespace storage;
using namespace storagetest;

namespace {

Bytes Store(const IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, bool zero = false)
{
    Bytes buf(300, 0xEE);
    unsigned long pos = 0;
    StoreAttribute(&obj, obj.GetAttribute(type), buf.data(), &pos, buf.size(), zero);
    buf.resize(pos);
    return buf;
}

// The image of obj for file 0x0441 with that counter; empty when none was made.
Bytes Dump(const IPKCSObject& obj, unsigned long counter = 0x01020304)
{
    Bytes buf(0xFFFF);
    unsigned short len = 0xFFFF;
    DumpWEFObjectAndCalculateHash(0x0441, &obj, counter, buf.data(), &len, nullptr, nullptr);
    buf.resize(len);
    return buf;
}

// The 64-byte image of a TinyObject of class CKO_DATA, label "abc", counter 0x01020304, file 0x0441, by hand.
const char* kTinyImage =
    "00 04 04 41 00 3C 04"                              // header: N - 4 = 60, 4 records
    "80 13 10 00 14" "00 00 00 00 00 00 00 00 00 00"    // image hash record, value zeroed
    "00 00 00 00 00 00 00 00 00 00"
    "00 00 00 00 04 00 00 00 00"                        // CKA_CLASS, 4 bytes LSB first
    "00 03 10 00 03 61 62 63 FF FF FF FF FF"            // CKA_LABEL "abc", room 8
    "80 10 00 00 01 00"                                 // protected flag false
    "04 03 02 01";                                      // cache counter LSB first

void FillTiny(TinyObject& obj, bool hash = true)
{
    const CK_ULONG cls = CKO_DATA;
    obj.GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof(cls));
    obj.GetAttribute(CKA_LABEL)->SetValue("abc", 3);
    if (hash)
        obj.GetAttribute(CKA_QOR_IMAGE_DATA)->SetValue(Bytes(20, 0xAB).data(), 20);
}

}  // namespace

// Single records: the never-stored attributes give no bytes, a value the object refuses to reveal goes out as
// 0xFF of its length, a secret key's value in its image as zeros.
TEST(AttributeRecord, GoldenRecords)
{
    CDataPKCSObject data(true, nullptr);
    const CK_ULONG cert = CKO_CERTIFICATE;
    const CK_BBOOL no = CK_FALSE;
    data.GetAttribute(CKA_CLASS)->SetValue(&cert, sizeof(cert));
    data.GetAttribute(CKA_LABEL)->SetValue("hello", 5);
    data.GetAttribute(CKA_LABEL)->SetReservedLen(32);
    data.GetAttribute(CKA_VALUE)->SetValue("\x01\x02\x03", 3);
    data.GetAttribute(CKA_VALUE)->SetReservedLen(3);
    data.GetAttribute(CKA_QOR_PROTECTED)->SetValue(&no, 1);
    const struct { CK_ATTRIBUTE_TYPE type; bool zero, sensitive; std::string hex; } rows[] = {
        {CKA_QOR_PROTECTED, false, false, "80 10 00 00 01 00"},
        {CKA_CLASS, false, false, "00 00 00 00 04 01 00 00 00"},
        {CKA_LABEL, false, false, "00 03 10 00 05 68 65 6C 6C 6F" + Fill(27, 0xFF)},
        {CKA_VALUE, false, false, "00 11 10 00 03 01 02 03"},
        {CKA_VALUE, true, false, "00 11 10 00 03 00 00 00"},
        {CKA_QOR_FILE_NAME, false, false, ""},
        {CKA_ALWAYS_AUTHENTICATE, false, false, ""},
        {CKA_VALUE, false, true, "00 11 11 00 03 FF FF FF"},
    };
    for (const auto& r : rows) {
        if (r.sensitive)
            data.GetAttribute(CKA_VALUE)->SetFlags(ATTR_SENSITIVE | ATTR_MODIFIABLE);
        EXPECT_EQ(Store(data, r.type, r.zero), Hex(r.hex)) << std::hex << r.type;
    }
    CVeltraSecretKeyPKCSObject key(true, nullptr);
    key.SetTokenType(IFileSystem::SecretKeyObject);
    CAttribute* value = key.GetAttribute(CKA_VALUE);
    value->SetFlags(ATTR_MODIFIABLE);  // revealable, so the image keeps it for other processes
    value->SetValue("\x11\x22\x33\x44", 4);
    const Bytes image = Dump(key);
    ASSERT_FALSE(image.empty());
    const unsigned long at = value->GetImageOffset();
    EXPECT_EQ(Bytes(image.begin() + at, image.begin() + at + 9), Hex("00 11 10 00 04 11 22 33 44"));
}

TEST(ObjectImage, GoldenImageAndHashes)
{
    TinyObject obj;
    FillTiny(obj);
    EXPECT_EQ(CalcWEFObjectSize(&obj), 53u);
    unsigned char buf[200], sha[20], md5[16];
    unsigned short len = sizeof(buf), shaLen = 20;
    DumpWEFObjectAndCalculateHash(0x0441, &obj, 0x01020304, buf, &len, sha, &shaLen);
    ASSERT_EQ(len, 64);
    EXPECT_EQ(Bytes(buf, buf + len), Hex(kTinyImage));
    EXPECT_EQ(Bytes(sha, sha + 20), Hex("730b55269e9d7e1d1cdfc0b41ad78c795c5060b8"));
    EXPECT_EQ(Values({long(obj.GetAttribute(CKA_QOR_IMAGE_DATA)->GetImageOffset()),
                      long(obj.GetAttribute(CKA_LABEL)->GetImageOffset())}),
              Values({7, 41}));
    ASSERT_TRUE(ComputeImageHash(buf, len, md5, 16));
    EXPECT_EQ(Bytes(md5, md5 + 16), Hex("385f0a4efbc1ed5f590dfc76ea1ff99f"));
    // Offsets 12-31 do not take part in the hash.
    std::memset(buf + 12, 0x5A, 20);
    ComputeImageHash(buf, len, sha, 20);
    EXPECT_EQ(Bytes(sha, sha + 20), Hex("730b55269e9d7e1d1cdfc0b41ad78c795c5060b8"));
    EXPECT_FALSE(ComputeImageHash(buf, len, sha, 19));
    // A buffer one byte short: nothing written and no hash, so an old hash cannot pass for this image's.
    Bytes small(63, 0xEE), kept(20, 0x77);
    len = 63;
    DumpWEFObjectAndCalculateHash(0x0441, &obj, 7, small.data(), &len, kept.data(), &shaLen);
    EXPECT_EQ(Values({len, shaLen}), Values({0, 0}));
    EXPECT_EQ(small, Bytes(63, 0xEE));
    EXPECT_EQ(kept, Bytes(20, 0x77));
    // A longer label raises its room, so the next image gives it the new size.
    const CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, (void*)"0123456789", 10}};
    EXPECT_EQ(GetEnlargedFileSize(&obj, tmpl, 1), 64u + 2);
    EXPECT_EQ(CalcWEFObjectSize(&obj), 55u);
    const CK_ATTRIBUTE unknown[] = {{CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(CodeOf([&] { GetEnlargedFileSize(&obj, unknown, 1); }), CKR_ATTRIBUTE_TYPE_INVALID);
}

// Read back, the records keep their values, rooms, flags (the image made again is the same) and offsets. The
// counter is taken only when the file ends right after it; the filler scan stops at the counter.
TEST(ObjectImage, RoundTrip)
{
    Bytes image = Hex(kTinyImage);
    TinyObject back;
    const ImageHeader h = RestoreObjectImage(&back, image.data(), image.size());
    EXPECT_EQ(Values({h.fileId, long(h.length), h.count, h.counterInFile, long(h.cacheCounter)}),
              Values({0x0441, 60, 4, 1, 0x01020304}));
    const CAttribute* label = back.GetAttribute(CKA_LABEL);
    EXPECT_EQ(ValueOf(label), Hex("61 62 63"));
    EXPECT_EQ(Values({long(label->GetReservedLen()), long(label->GetImageOffset())}), Values({8, 41}));
    CK_ULONG cls = 99;
    ASSERT_TRUE(ReadULongValue(back.GetAttribute(CKA_CLASS), cls));
    EXPECT_EQ(cls, CKO_DATA);
    EXPECT_EQ(Dump(back, h.cacheCounter), image);
    image[58] = 0x01;  // the last record's value 0xFF followed directly by the counter
    image[59] = image[60] = image[61] = image[62] = image[63] = 0xFF;
    TinyObject a, b, c;
    const ImageHeader ha = RestoreObjectImage(&a, image.data(), image.size());
    const long room = long(a.GetAttribute(CKA_QOR_PROTECTED)->GetReservedLen());
    EXPECT_EQ(Values({ha.counterInFile, long(ha.cacheCounter), room}), Values({1, 0xFFFFFFFF, 1}));
    image.push_back(0);
    EXPECT_FALSE(RestoreObjectImage(&b, image.data(), image.size()).counterInFile);
    EXPECT_FALSE(RestoreObjectImage(&c, image.data(), 62).counterInFile);
    // Corrupt images beyond the token's Images/CorruptImageTest rows, each refused with its one parse error.
    const Bytes good = Hex(kTinyImage);
    auto with = [&](std::size_t at, const char* hex) {
        Bytes patched = good;
        const Bytes patch = Hex(hex);
        std::copy(patch.begin(), patch.end(), patched.begin() + at);
        return patched;
    };
    // A fixed-length attribute whose record carries filler after a shorter value: records end at 61, room 2.
    Bytes filler = Hex("80 10 00 00 01 01 FF  04 03 02 01");
    filler.insert(filler.begin(), good.begin(), good.begin() + 54);
    filler[5] = 0x3D;
    const struct { const char* what; Bytes image; CK_RV want; } rows[] = {
        {"whole", good, CKR_OK},
        {"length field 0xFFFF", with(4, "FF FF"), CKR_FUNCTION_FAILED},
        {"CK_ULONG of 3 bytes", with(35, "00 03"), CKR_GENERAL_ERROR},
        {"records end early", with(4, "00 30"), CKR_GENERAL_ERROR},
        {"fixed attribute with filler", filler, CKR_GENERAL_ERROR},
    };
    for (const auto& r : rows) {
        TinyObject obj;
        EXPECT_EQ(CodeOf([&] { RestoreObjectImage(&obj, r.image.data(), r.image.size()); }), r.want) << r.what;
    }
}

// Image size limits: 45 bytes of other records plus the label's 5 + room.
TEST(ObjectImage, SizeLimits)
{
    const struct { CK_ULONG labelRoom; CK_RV want; } rows[] = {
        {65479, CKR_OK},             // records 65524: the image is exactly 65535 bytes
        {65480, CKR_GENERAL_ERROR},  // one more and the length field cannot hold it
        {0xFFFF, CKR_GENERAL_ERROR},
        {0x10000, CKR_GENERAL_ERROR},  // a value part above 16 bits
    };
    for (const auto& r : rows) {
        TinyObject obj(r.labelRoom);
        FillTiny(obj);
        EXPECT_EQ(CodeOf([&] { CalcWEFObjectSize(&obj); }), r.want) << r.labelRoom;
        Bytes image;
        EXPECT_EQ(CodeOf([&] { image = Dump(obj); }), r.want);
        EXPECT_EQ(image.size(), r.want == CKR_OK ? 0xFFFFu : 0u);
    }
}

// Found by fuzzing: a hash attribute without a value gave a record whose zeroed place the reader took for the
// next record. The record always holds the 20-byte place now.
TEST(ObjectImage, HashPlaceWithoutValueReadsBack)
{
    TinyObject obj;
    FillTiny(obj, false);
    const Bytes image = Dump(obj);
    ASSERT_EQ(image.size(), 64u);
    EXPECT_EQ(Bytes(image.begin() + 7, image.begin() + 32), Hex("80 13 10 00 14" + Fill(20, 0x00)));
    TinyObject back;
    RestoreObjectImage(&back, image.data(), image.size());
    EXPECT_EQ(ValueOf(back.GetAttribute(CKA_QOR_IMAGE_DATA)), Bytes(20, 0));
    // Fresh objects of both kinds that carry the hash place.
    const std::function<std::unique_ptr<CPKCSObject>()> makers[] = {
        [] { return std::make_unique<CDataPKCSObject>(true, nullptr); },
        [] { return std::make_unique<CX509CertificatePKCSObject>(true, nullptr); },
    };
    for (const auto& make : makers) {
        const Bytes fresh = Dump(*make());
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(CodeOf([&] { RestoreObjectImage(make().get(), fresh.data(), fresh.size()); }), CKR_OK);
    }
}
