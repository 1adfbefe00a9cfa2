// The storage codecs: images, container map, hash records, backups, DS key files, token database, shared layout.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include "objects/ObjectClasses.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Hex.h"
#include "token/storage/BackupFile.h"
#include "token/storage/ContainerMap.h"
#include "token/storage/DsKeyFile.h"
#include "token/storage/HashRecords.h"
#include "token/storage/IdAllocation.h"
#include "token/storage/ObjectImage.h"
#include "token/storage/PinPolicyRecords.h"
#include "token/storage/SharedLayout.h"
#include "token/storage/TokenDatabase.h"

using namespace storage;
using namespace TestSupport;

namespace {

using Values = std::vector<long>;
std::string Fill(std::size_t n, unsigned char byte) { return ToHex(Bytes(n, byte)); }
Bytes ValueOf(const CAttribute* a)
{
    const unsigned char* p = a ? static_cast<const unsigned char*>(a->pValue) : nullptr;
    return p ? Bytes(p, p + a->ulValueLen) : Bytes();
}
// Class, label (room 8), protected flag, image hash and two never-stored attributes; filled: CKO_DATA, "abc".
class TinyObject : public CPKCSObject {
public:
    explicit TinyObject(CK_ULONG labelRoom = 8, bool fill = true, bool hash = true) : CPKCSObject(true, nullptr)
    {
        AddAttribute(new CAttribute(CKA_LABEL, ATTR_MODIFIABLE, nullptr, 0, labelRoom));
        AddAttribute(new CFixedAttribute(CKA_QOR_IMAGE_DATA, ATTR_MODIFIABLE, nullptr, 0, 20));
        const CK_ULONG cls = CKO_DATA;
        if (fill) GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof(cls)), GetAttribute(CKA_LABEL)->SetValue("abc", 3);
        if (fill && hash) GetAttribute(CKA_QOR_IMAGE_DATA)->SetValue(Bytes(20, 0xAB).data(), 20);
    }
};
Bytes Store(const IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, bool zero = false)
{
    Bytes buf(300, 0xEE);
    unsigned long pos = 0;
    return StoreAttribute(&obj, obj.GetAttribute(type), buf.data(), &pos, buf.size(), zero), buf.resize(pos), buf;
}
// The image of obj for file 0x0441 with that counter; empty when none was made.
Bytes Dump(const IPKCSObject& obj, unsigned long counter = 0x01020304)
{
    Bytes buf(0xFFFF);
    unsigned short len = 0xFFFF;
    DumpWEFObjectAndCalculateHash(0x0441, &obj, counter, buf.data(), &len, nullptr, nullptr);
    return buf.resize(len), buf;
}
// The 64-byte image of a TinyObject for file 0x0441 with counter 0x01020304, by hand.
const char* kTinyImage =
    "00 04 04 41 00 3C 04"                              // header: N - 4 = 60, 4 records
    "80 13 10 00 14" "00 00 00 00 00 00 00 00 00 00"    // image hash record, value zeroed
    "00 00 00 00 00 00 00 00 00 00"
    "00 00 00 00 04 00 00 00 00"                        // CKA_CLASS, 4 bytes LSB first
    "00 03 10 00 03 61 62 63 FF FF FF FF FF"            // CKA_LABEL "abc", room 8
    "80 10 00 00 01 00"                                 // protected flag false
    "04 03 02 01";                                      // cache counter LSB first
// Records, the image, its hashes by hand; read back, records keep values, rooms, offsets; the counter only at the end.
TEST(ObjectImage, GoldenRecordsImageHashesAndRoundTrip)
{
    TinyObject obj;
    EXPECT_EQ(CalcWEFObjectSize(&obj), 53u);
    unsigned char buf[200], sha[20], md5[16];
    unsigned short len = sizeof(buf), shaLen = 20;
    DumpWEFObjectAndCalculateHash(0x0441, &obj, 0x01020304, buf, &len, sha, &shaLen);
    ASSERT_EQ(len, 64);
    EXPECT_EQ(Bytes(buf, buf + len), Hex(kTinyImage));
    EXPECT_EQ(Bytes(sha, sha + 20), Hex("730b55269e9d7e1d1cdfc0b41ad78c795c5060b8"));
    EXPECT_EQ(Values({long(obj.GetAttribute(CKA_QOR_IMAGE_DATA)->GetImageOffset()),
                      long(obj.GetAttribute(CKA_LABEL)->GetImageOffset())}), Values({7, 41}));
    ASSERT_TRUE(ComputeImageHash(buf, len, md5, 16));
    EXPECT_EQ(Bytes(md5, md5 + 16), Hex("385f0a4efbc1ed5f590dfc76ea1ff99f"));
    std::memset(buf + 12, 0x5A, 20);  // offsets 12-31 do not take part in the hash
    ComputeImageHash(buf, len, sha, 20);
    EXPECT_EQ(Bytes(sha, sha + 20), Hex("730b55269e9d7e1d1cdfc0b41ad78c795c5060b8"));
    EXPECT_FALSE(ComputeImageHash(buf, len, sha, 19));
    // A buffer one byte short: nothing written and no hash, so an old hash cannot pass for this image's.
    Bytes small(63, 0xEE), kept(20, 0x77);
    DumpWEFObjectAndCalculateHash(0x0441, &obj, 7, small.data(), &(len = 63), kept.data(), &shaLen);
    EXPECT_TRUE(len == 0 && shaLen == 0 && small == Bytes(63, 0xEE) && kept == Bytes(20, 0x77));
    // A longer label raises its room, so the next image gives it the new size.
    const CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, (void*)"0123456789", 10}}, unknown[] = {{CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(Values({long(GetEnlargedFileSize(&obj, tmpl, 1)), long(CalcWEFObjectSize(&obj))}), Values({64 + 2, 55}));
    EXPECT_EQ(CodeOf([&] { GetEnlargedFileSize(&obj, unknown, 1); }), CKR_ATTRIBUTE_TYPE_INVALID);
    const Bytes good = Hex(kTinyImage);
    auto with = [&](std::size_t at, const char* hex) {
        Bytes patched = good;
        const Bytes patch = Hex(hex);
        return std::copy(patch.begin(), patch.end(), patched.begin() + at), patched;
    };
    TinyObject back(8, false);
    const ImageHeader h = RestoreObjectImage(&back, good.data(), good.size());
    EXPECT_EQ(Values({h.fileId, long(h.length), h.count, h.counterInFile, long(h.cacheCounter)}),
              Values({0x0441, 60, 4, 1, 0x01020304}));
    const CAttribute* label = back.GetAttribute(CKA_LABEL);
    EXPECT_EQ(ValueOf(label), Hex("61 62 63"));
    EXPECT_EQ(Values({long(label->GetReservedLen()), long(label->GetImageOffset())}), Values({8, 41}));
    CK_ULONG cls = 99;
    EXPECT_TRUE(ReadULongValue(back.GetAttribute(CKA_CLASS), cls) && cls == CKO_DATA);
    EXPECT_EQ(Dump(back, h.cacheCounter), good);
    Bytes image = with(58, "01 FF FF FF FF FF");  // the last record's value 0xFF followed directly by the counter
    TinyObject a(8, false), b(8, false), c(8, false);
    const ImageHeader ha = RestoreObjectImage(&a, image.data(), image.size());
    const long room = long(a.GetAttribute(CKA_QOR_PROTECTED)->GetReservedLen());
    EXPECT_EQ(Values({ha.counterInFile, long(ha.cacheCounter), room}), Values({1, 0xFFFFFFFF, 1}));
    image.push_back(0);
    EXPECT_FALSE(RestoreObjectImage(&b, image.data(), image.size()).counterInFile ||
                 RestoreObjectImage(&c, image.data(), 62).counterInFile);
    // Corrupt images beyond the token's Images/CorruptImageTest rows, each refused with its one parse error.
    // A fixed-length attribute whose record carries filler after a shorter value: records end at 61, room 2.
    Bytes filler = Hex("80 10 00 00 01 01 FF  04 03 02 01");
    filler.insert(filler.begin(), good.begin(), good.begin() + 54), filler[5] = 0x3D;
    const struct { const char* what; Bytes image; CK_RV want; } rows[] = {
        {"whole", good, CKR_OK}, {"length field 0xFFFF", with(4, "FF FF"), CKR_FUNCTION_FAILED},
        {"CK_ULONG of 3 bytes", with(35, "00 03"), CKR_GENERAL_ERROR},
        {"records end early", with(4, "00 30"), CKR_GENERAL_ERROR},
        {"last record, the label, past the end", with(4, "00 30 03"), CKR_GENERAL_ERROR},
        {"fixed attribute with filler", filler, CKR_GENERAL_ERROR}};
    for (const auto& r : rows) {
        TinyObject obj(8, false);
        EXPECT_EQ(CodeOf([&] { RestoreObjectImage(&obj, r.image.data(), r.image.size()); }), r.want) << r.what;
    }
    // Never-stored attributes give no bytes, an unrevealable value goes out as 0xFF, a secret key's as zeros if asked.
    CDataPKCSObject data(true, nullptr);
    const CK_ULONG cert = CKO_CERTIFICATE;
    const CK_BBOOL no = CK_FALSE;
    data.GetAttribute(CKA_CLASS)->SetValue(&cert, sizeof(cert)), data.GetAttribute(CKA_LABEL)->SetValue("hello", 5);
    data.GetAttribute(CKA_LABEL)->SetReservedLen(32), data.GetAttribute(CKA_VALUE)->SetValue("\x01\x02\x03", 3);
    data.GetAttribute(CKA_VALUE)->SetReservedLen(3), data.GetAttribute(CKA_QOR_PROTECTED)->SetValue(&no, 1);
    const struct { CK_ATTRIBUTE_TYPE type; bool zero, sensitive; std::string hex; } records[] = {
        {CKA_QOR_PROTECTED, false, false, "80 10 00 00 01 00"}, {CKA_CLASS, false, false, "00 00 00 00 04 01 00 00 00"},
        {CKA_LABEL, false, false, "00 03 10 00 05 68 65 6C 6C 6F" + Fill(27, 0xFF)},
        {CKA_VALUE, false, false, "00 11 10 00 03 01 02 03"}, {CKA_VALUE, true, false, "00 11 10 00 03 00 00 00"},
        {CKA_QOR_FILE_NAME, false, false, ""}, {CKA_ALWAYS_AUTHENTICATE, false, false, ""},
        {CKA_VALUE, false, true, "00 11 11 00 03 FF FF FF"}};
    for (const auto& r : records) {
        if (r.sensitive) data.GetAttribute(CKA_VALUE)->SetFlags(ATTR_SENSITIVE | ATTR_MODIFIABLE);
        EXPECT_EQ(Store(data, r.type, r.zero), Hex(r.hex)) << std::hex << r.type;
    }
    CVeltraSecretKeyPKCSObject key(true, nullptr);
    key.SetTokenType(IFileSystem::SecretKeyObject);
    CAttribute* value = key.GetAttribute(CKA_VALUE);
    value->SetFlags(ATTR_MODIFIABLE), value->SetValue("\x11\x22\x33\x44", 4);  // revealable: kept for other processes
    const Bytes keyImage = Dump(key);
    ASSERT_FALSE(keyImage.empty());
    const unsigned long at = value->GetImageOffset();
    EXPECT_EQ(Bytes(keyImage.begin() + at, keyImage.begin() + at + 9), Hex("00 11 10 00 04 11 22 33 44"));
}
// Image size limits: 45 bytes of other records plus the label's 5 + room.
TEST(ObjectImage, SizeLimits)
{
    const struct { CK_ULONG labelRoom; CK_RV want; } rows[] = {
        {65479, CKR_OK},                                  // records 65524: the image is exactly 65535 bytes
        {65480, CKR_GENERAL_ERROR}, {0xFFFF, CKR_GENERAL_ERROR},  // the length field cannot hold it
        {0x10000, CKR_GENERAL_ERROR}};                     // a value part above 16 bits
    for (const auto& r : rows) {
        TinyObject obj(r.labelRoom);
        EXPECT_EQ(CodeOf([&] { CalcWEFObjectSize(&obj); }), r.want) << r.labelRoom;
        Bytes image;
        EXPECT_EQ(CodeOf([&] { image = Dump(obj); }), r.want);
        EXPECT_EQ(image.size(), r.want == CKR_OK ? 0xFFFFu : 0u);
    }
}
// Found by fuzzing: a hash attribute without a value still gets its 20 zero bytes, so the reader stays in step.
TEST(ObjectImage, HashPlaceWithoutValueReadsBack)
{
    const Bytes image = Dump(TinyObject(8, true, false));
    ASSERT_EQ(image.size(), 64u);
    EXPECT_EQ(Bytes(image.begin() + 7, image.begin() + 32), Hex("80 13 10 00 14" + Fill(20, 0x00)));
    TinyObject back(8, false);
    RestoreObjectImage(&back, image.data(), image.size());
    EXPECT_EQ(ValueOf(back.GetAttribute(CKA_QOR_IMAGE_DATA)), Bytes(20, 0));
    // Fresh objects of both kinds that carry the hash place.
    const std::function<std::unique_ptr<CPKCSObject>()> makers[] = {
        [] { return std::make_unique<CDataPKCSObject>(true, nullptr); },
        [] { return std::make_unique<CX509CertificatePKCSObject>(true, nullptr); }};
    for (const auto& make : makers) {
        const Bytes fresh = Dump(*make());
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(CodeOf([&] { RestoreObjectImage(make().get(), fresh.data(), fresh.size()); }), CKR_OK);
    }
}
CK_ATTRIBUTE Attr(const char* text) { return CK_ATTRIBUTE{CKA_ID, const_cast<char*>(text), std::strlen(text)}; }
// One 90-byte record: wide name, flags, reserved, key sizes, name length and DS flag, little-endian.
std::string Record(const std::string& name, const char* flags, const char* sig, const char* kx,
                   const char* ds = "00 00")
{
    Bytes wide(80, 0);
    for (std::size_t i = 0; i < name.size(); ++i) wide[4 * i] = static_cast<unsigned char>(name[i]);
    const unsigned char length[] = {static_cast<unsigned char>(name.size()), 0};
    return ToHex(wide) + flags + " 00 " + sig + " " + kx + " " + ToHex(length, 2) + ds;
}
Bytes Data(const CMapFile& map)
{
    std::uint32_t len = map.GetSizeInBytes();
    Bytes out(len);
    return map.GetData(out.data(), &len), out;
}
// The code of an insertion; 0xFFFF stands for "not placed in the map".
CK_RV InsertCode(CMapFile& map, const char* name, bool exchange)
{
    const CK_ATTRIBUTE a = Attr(name);
    try { return CodeOf([&] { map.InsertPrivateKey(&a, exchange, 2048, 0, false); }); }
    catch (const CMapFile::ckeObjectNotAddedToMapFile&) { return 0xFFFF; }
}
TEST(ContainerMap, RecordsKeysAndCertificates)
{
    CMapFile map;
    const CK_ATTRIBUTE c1 = Attr("c1"), c2 = Attr("c2");
    EXPECT_EQ(map.InsertPrivateKey(&c1, false, 2048, 0, false), 0x0220);
    EXPECT_EQ(Data(map), Hex(Record("c1", "03", "00 08", "00 00")));
    EXPECT_TRUE(map.Changed());
    EXPECT_EQ(map.InsertPrivateKey(&c1, true, 1024, 0, false), 0x0200);
    EXPECT_EQ(map.InsertPrivateKey(&c2, true, 1024, 1, false), 0x0201);
    const Bytes expected = Hex(Record("c1", "03", "00 08", "00 04") + Record("c2", "01", "00 00", "00 04", "01 00"));
    EXPECT_EQ(Data(map), expected);
    EXPECT_EQ(map.GetElementId(1), "c2");
    // valid entries, c2 found ignoring case, not found as a signature key
    EXPECT_EQ(Values({map.GetNumOfValidEntries(), long(map.FindKeyEntry("C2", true)),
                      long(map.FindKeyEntry("C2", false))}), Values({2, 1, long(CMapFile::kNotFound)}));
    CMapFile back;
    back.SetData(expected.data(), static_cast<std::uint32_t>(expected.size()));
    EXPECT_TRUE(!back.Changed() && Data(back) == expected);
    EXPECT_EQ(Values({back.SignatureKeyExists(0), back.SignatureKeyExists(1), back.ExchangeKeyExists(1)}),
              Values({1, 0, 1}));
    CMapFile sized;
    const Bytes ninetyOne(91, 0), twoRecords(180, 0);
    EXPECT_EQ(CodeOf([&] { sized.SetData(ninetyOne.data(), 91); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ((sized.SetData(twoRecords.data(), 180), sized.RecordCount()), 2u);
    std::uint32_t len = 0;  // ckeOK: the size alone
    EXPECT_EQ(Values({long(CodeOf([&] { sized.GetData(nullptr, &len); })), long(len)}), Values({CKR_OK, 180}));
    unsigned char small[10];
    EXPECT_EQ(CodeOf([&] { sized.GetData(small, &(len = sizeof small)); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(CodeOf([&] { sized.GetData(small, nullptr); }), CKR_ARGUMENTS_BAD);
    // Names: missing, too long for the map, too long for its 80 bytes; then a name whose half is taken.
    EXPECT_EQ(Values({long(InsertCode(sized, "", false)),
                      long(InsertCode(sized, "0123456789012345678901234567890123456789X", false)),
                      long(InsertCode(sized, "012345678901234567890", false)), long(InsertCode(sized, "k", false)),
                      long(InsertCode(sized, "k", false))}),
              Values({0xFFFF, 0xFFFF, CKR_BUFFER_TOO_SMALL, CKR_OK, 0xFFFF}));
    // Certificates take the half whose key exists and whose file does not; the default's last piece hands it on.
    std::set<unsigned short> files;
    CMapFile certs([&](unsigned short fid) { return files.count(fid) != 0; });
    const CK_ATTRIBUTE a = Attr("a"), b = Attr("b"), kxc1 = Attr("kxc1"), ksc7 = Attr("ksc7");
    certs.InsertPrivateKey(&a, false, 2048, 0, false), certs.InsertPrivateKey(&b, true, 2048, 0, false);
    EXPECT_EQ(Values({certs.Record(0).m_flags, certs.Record(1).m_flags}), Values({0x03, 0x01}));
    EXPECT_EQ(certs.InsertCertificate(&a, nullptr, false, false), 0x0420);
    files.insert(0x0420);
    EXPECT_THROW(certs.InsertCertificate(&a, nullptr, false, false), CMapFile::ckeObjectNotAddedToMapFile);
    EXPECT_EQ(certs.InsertCertificate(&b, nullptr, true, false), 0x8401);
    EXPECT_EQ(certs.InsertCertificate(&b, &kxc1, false, false), 0x0401);
    EXPECT_THROW(certs.InsertCertificate(&b, &ksc7, false, false), CMapFile::ckeObjectNotAddedToMapFile);
    const CK_ATTRIBUTE kss0 = Attr("kss0"), ksc0 = Attr("ksc0");  // key gone, certificate there: the container stays
    EXPECT_EQ((certs.DeletePrivateKey(&kss0), certs.Record(0).m_flags), 0x03);
    files.erase(0x0420);
    certs.DeleteCertificate(&ksc0);  // the container with an exchange key inherits the default
    EXPECT_EQ(Values({certs.Record(0).m_flags, certs.Record(1).m_flags}), Values({0x00, 0x03}));
}
// Only entries 0-29 can be numbered: a container beyond them is not used, never chosen as free, left as it was.
TEST(ContainerMap, EntriesBeyondTwentyNine)
{
    std::string hex;
    for (int i = 0; i < 30; ++i) hex += Record("n" + std::to_string(100 + i).substr(1), "01", "00 08", "00 00");
    hex += Record("far", "00", "00 00", "00 00") + Record("far", "01", "00 08", "00 00");  // 30 free, no number; 31
    const Bytes image = Hex(hex);
    CMapFile map;
    map.SetData(image.data(), static_cast<std::uint32_t>(image.size()));
    EXPECT_EQ(InsertCode(map, "far", true), 0xFFFFu);
    EXPECT_EQ(map.FindKeyEntry("far", false), CMapFile::kNotFound);
    EXPECT_EQ(InsertCode(map, "new", false), CKR_DEVICE_MEMORY);
    EXPECT_FALSE(map.SignatureKeyExists(31) || map.ExchangeKeyExists(31));
    const CK_ATTRIBUTE far = Attr("far"), beyond = Attr("kss1f"), n05 = Attr("kss5");
    EXPECT_THROW(map.InsertCertificate(&far, nullptr, false, false), CMapFile::ckeObjectNotAddedToMapFile);
    map.DeletePrivateKey(&beyond), map.ChangeToNewId(&beyond, &far);
    EXPECT_EQ(Data(map), image);
    map.DeletePrivateKey(&n05);  // a free record within 0-29 is chosen; the records beyond stay as they were
    EXPECT_EQ(InsertCode(map, "new", false), CKR_OK);
    const Bytes after = Data(map);
    EXPECT_EQ(Bytes(after.begin() + 5 * 90, after.begin() + 6 * 90), Hex(Record("new", "01", "00 08", "00 00")));
    EXPECT_EQ(Bytes(after.begin() + 30 * 90, after.end()), Bytes(image.begin() + 30 * 90, image.end()));
}
TEST(HashRecords, RecordGoldenAndSharing)
{
    HashRecordTable table;
    const Bytes hash = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14");
    table.Record(0x0441, false).Set(HashRecordNumber(0x0441), hash.data(), 20);
    const auto& record = table.Record(0x0441, false).bytes;
    EXPECT_EQ(Bytes(record.begin(), record.end()), Hex("41 14" + ToHex(hash)));
    unsigned char out[20];
    EXPECT_EQ(table.Read(0x04C1, false, out), 20u);  // same low seven bits, same record
    EXPECT_EQ(Bytes(out, out + 20), hash);
    EXPECT_EQ(table.Read(0x0442, false, out), 0u);
    EXPECT_EQ(table.Read(0x867F, true, out), 0u);  // the map object has its own record
    EXPECT_FALSE(table.IsCurrent(0x0441, false, 5));
    table.MarkLoaded(0x0441, false, 5);
    EXPECT_EQ(Values({table.IsCurrent(0x0441, false, 5), table.IsCurrent(0x0441, false, 6)}), Values({1, 0}));
    table.Record(0x0441, false).Set(0x41, hash.data(), 16);  // a length other than the full hash is not usable
    EXPECT_EQ(table.Read(0x0441, false, out), 0u);
    EXPECT_EQ(CodeOf([&] { table.Record(1, false).Set(1, hash.data(), 21); }), CKR_FUNCTION_FAILED);
    // The card's own hash: all zeros is none.
    const Bytes zero(20, 0), some = Hex("00 00 00 01" + Fill(16, 0x00)), tooLong(23, 1);
    EXPECT_TRUE(ParseCardHash(some.data(), 20).present && ParseCardHash(some.data(), 20).length == 20);
    EXPECT_FALSE(ParseCardHash(zero.data(), 20).present || ParseCardHash(nullptr, 0).present);
    EXPECT_EQ(CodeOf([&] { ParseCardHash(tooLong.data(), 23); }), CKR_FUNCTION_FAILED);
}
// Positions handed out: the token's IdAllocation.IndexIdsOnlyFrom64To127.
TEST(IdAllocation, IdsAndDsEntries)
{
    const struct { bool valid; unsigned int id, bits; bool want; } rows[] = {
        {false, 31, 1024, true}, {false, 32, 1024, false}, {false, 33, 1024, false}, {false, 33, 2048, true},
        {false, 32, 2048, false}, {false, 31, 2048, false}, {true, 10, 1024, false}, {false, 10, 512, false},
        {false, 0, 1024, false}};
    for (const auto& r : rows) EXPECT_EQ(DsEntryClaimable(r.valid, r.id, r.bits), r.want) << r.id << " " << r.bits;
}
// Header for file 0x0441 named "ksc01", then the saved image's header.
Bytes Backup(const std::string& name = "6B 73 63 30 31")
{
    Bytes b = Hex("01 04 41" + name), image = Hex("00 04 04 41 00 3C 04");
    return b.resize(20, 0), b.insert(b.end(), image.begin(), image.end()), b;
}
// A completed backup is trusted only within its size bounds (the other verdicts: the token's Backups tests).
TEST(BackupFile, Verdicts)
{
    const Bytes full = Backup(), headerOnly(full.begin(), full.begin() + 20);
    const struct { const char* what; Bytes data; unsigned long size; BackupVerdict want; } rows[] = {
        {"smallest", full, 31, BackupVerdict::Replace}, {"largest", full, 65535, BackupVerdict::Replace},
        {"too large", full, 65536, BackupVerdict::Invalid}, {"header only", headerOnly, 84, BackupVerdict::Invalid},
        {"16-character name", Backup("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"), 84, BackupVerdict::Replace}};
    for (const auto& r : rows) {
        const BackupInfo info = JudgeBackup(r.data.data(), r.data.size(), r.size);
        EXPECT_EQ(info.verdict, r.want) << r.what;
        EXPECT_TRUE(r.want != BackupVerdict::Replace || Values({info.fileId, long(info.imageLength)}) ==
                                                            Values({0x0441, long(r.size - 20)})) << r.what;
    }
}
// Read and written: the header's name is bounded to sixteen characters.
TEST(BackupFile, NameIsBoundedToSixteen)
{
    const struct { const char* hex; const char* name; } rows[] = {
        {"41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51", "ABCDEFGHIJKLMNOP"}, {"6B 73 63 30 31", "ksc01"},
        {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(JudgeBackup(Backup(r.hex).data(), Backup(r.hex).size(), 84).name, r.name);
    unsigned char h[20];
    EXPECT_EQ((WriteBackupHeader(h, 0x8441, "kss1"), Bytes(h, h + 20)), Hex("00 84 41 6B 73 73 31" + Fill(13, 0x00)));
    EXPECT_EQ(CodeOf([&] { WriteBackupHeader(h, 1, std::string(17, 'a')); }), CKR_ARGUMENTS_BAD);
}
// Label "LB", id AA, the public key as short-form and 0x81 TLVs, a record of an unknown code skipped, the counter.
const char* kKeyFile = "00 86 86 01 00 29 04  00 03 00 00 02 4C 42  00 12 00 00 01 AA"
                       "  00 11 00 00 0A 02 03 C1 C2 C3 02 81 02 01 01  00 09 00 00 01 77  2A 00 00 00";

std::vector<Bytes> Fields(const DsKeyFileContents& c) { return {c.label, c.id, c.modulus, c.publicExponent}; }
// Every record and inner TLV must fit what holds it (more rows: the token's Files/DsKeyFileTest).
TEST(DsKeyFile, CorruptFilesAreRefused)
{
    const Bytes good = Hex(kKeyFile);
    const struct { const char* what; Bytes file; std::size_t read; CK_RV want; } rows[] = {
        {"whole", good, good.size(), CKR_OK}, {"shorter than a header", Hex("00 86 86 01 00"), 5, CKR_FUNCTION_FAILED},
        // The length field says more than was read: records end at the read bytes.
        {"read cut in a record", good, 30, CKR_GENERAL_ERROR},
        {"record past length", Hex("00 86 86 01 00 0B 01  00 03 00 00 09 41 42"), 14, CKR_GENERAL_ERROR},
        {"header of a record cut", Hex("00 86 86 01 00 0A 01  00 03 00"), 10, CKR_GENERAL_ERROR},
        {"second TLV missing", Hex("00 86 86 01 00 11 01  00 11 00 00 05 02 03 C1 C2 C3"), 17, CKR_GENERAL_ERROR},
        {"0x81 without its byte", Hex("00 86 86 01 00 0E 01  00 11 00 00 02 02 81"), 14, CKR_GENERAL_ERROR},
        {"tag alone", Hex("00 86 86 01 00 0D 01  00 11 00 00 01 02"), 13, CKR_GENERAL_ERROR}};
    for (const auto& r : rows) EXPECT_EQ(CodeOf([&] { ParseDsKeyFile(r.file.data(), r.read); }), r.want) << r.what;
}
// Values whose lengths or total do not fit the 16-bit fields are refused.
TEST(DsKeyFile, EncodeGivesTheKnownBytes)
{
    const Bytes golden = Hex(kKeyFile);
    const DsKeyFileContents c = ParseDsKeyFile(golden.data(), golden.size());
    EXPECT_EQ(Fields(c), std::vector<Bytes>({Hex("4C 42"), Hex("AA"), Hex("C1 C2 C3"), Hex("01 01")}));
    EXPECT_EQ(Values({c.counterInFile, long(c.cacheCounter)}), Values({1, 42}));
    // The two-byte length form, and no counter when the file ends early.
    const Bytes longForm = Hex("00 86 86 01 00 16 01  00 11 00 00 0A 02 82 00 01 C1 02 82 00 01 03");
    const DsKeyFileContents d = ParseDsKeyFile(longForm.data(), longForm.size());
    EXPECT_EQ(Fields(d), std::vector<Bytes>({{}, {}, Hex("C1"), Hex("03")}));
    EXPECT_FALSE(d.counterInFile);
    EXPECT_EQ(EncodeDsKeyFile(0x8601, c), Hex("00 86 86 01 00 22 03  00 03 00 00 02 4C 42  00 12 00 00 01 AA"
                                              "00 11 00 00 09 02 03 C1 C2 C3 02 02 01 01  2A 00 00 00"));
    const DsKeyFileContents tooLong{Bytes(0x10000, 0x41), {}, {}, {}};
    const DsKeyFileContents tooMuch{Bytes(0x8000, 0x41), Bytes(0x8000, 0x42), {}, {}};
    EXPECT_EQ(CodeOf([&] { EncodeDsKeyFile(0x8601, tooLong); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(CodeOf([&] { EncodeDsKeyFile(0x8601, tooMuch); }), CKR_GENERAL_ERROR);
}
// Every length form of the inner TLVs survives encode then parse, also with the zero slack of a card file.
TEST(DsKeyFile, EncodeThenParseGivesTheContentsBack)
{
    const struct { const char* what; std::size_t label, id, modulus, exponent; unsigned long counter; } rows[] = {
        {"all empty", 0, 0, 0, 0, 0}, {"empty label and id", 0, 0, 128, 3, 1}, {"1024-bit", 11, 20, 128, 3, 0x01020304},
        {"2048-bit", 255, 255, 256, 4, 0xFFFFFFFF}, {"4096-bit", 40, 8, 512, 16, 7},
        {"short form limit", 1, 1, 127, 1, 9},
        {"one-byte form limit", 127, 128, 255, 3, 10}, {"exponent in 0x81 form", 3, 3, 129, 128, 11}};
    auto filled = [](std::size_t n, unsigned char seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
        return b;
    };
    for (const auto& r : rows) {
        const DsKeyFileContents in{filled(r.label, 0x41), filled(r.id, 0x10), filled(r.modulus, 0x80),
                                   filled(r.exponent, 0x01), false, r.counter};
        Bytes file = EncodeDsKeyFile(0x8612, in);
        for (const std::size_t slack : {std::size_t(0), std::size_t(64)}) {
            file.resize(file.size() + slack, 0);
            const DsKeyFileContents out = ParseDsKeyFile(file.data(), file.size());
            EXPECT_EQ(Fields(out), Fields(in)) << r.what;
            EXPECT_EQ(Values({out.counterInFile, long(out.cacheCounter)}), Values({1, long(r.counter)})) << r.what;
        }
    }
}
// A database file's bytes behind a tag buffer; filler 0xCC past what is used.
struct Buffer {
    explicit Buffer(std::size_t capacity, const Bytes& initial = Bytes()) : data(capacity, 0xCC)
    {
        std::copy(initial.begin(), initial.end(), data.begin());
        length = static_cast<std::uint16_t>(initial.size());
    }
    Buffer(const Buffer&) = delete;
    Bytes Used() const { return Bytes(data.begin(), data.begin() + length); }
    Bytes data;
    std::uint16_t length;
    TagBuffer tags{data.data(), data.size(), &length};
};
// Appends that cannot fit, or longer than a length byte can say, leave the buffer as it was.
TEST(TokenDatabase, AppendLimits)
{
    const struct { std::size_t capacity, used, valueLen; CK_RV want; } rows[] = {
        {kSharedImageSize, 190, 8, CKR_OK}, {kSharedImageSize, 190, 9, CKR_DATA_LEN_RANGE},  // to 201 and one over
        {kDbWorkingSize, 0, 255, CKR_OK}, {kDbWorkingSize, 0, 256, CKR_DATA_LEN_RANGE},  // what a length byte holds
        {kDbWorkingSize, 998, 0, CKR_DATA_LEN_RANGE}};                                    // no room even for the header
    for (const auto& r : rows) {
        Bytes initial;  // `used` bytes of filler records of tag 1
        for (std::size_t left = r.used, n; left > 0; left -= n + 3) {
            n = std::min<std::size_t>(left - 3, 255);
            initial.insert(initial.end(), {0, 1, std::uint8_t(n)}), initial.insert(initial.end(), n, 0x55);
        }
        Buffer b(r.capacity, initial);
        const Bytes before = b.data;
        EXPECT_EQ(CodeOf([&] { b.tags.SetValue(kTagDsSettings, Bytes(r.valueLen, 0x77).data(), r.valueLen); }), r.want)
            << r.capacity << " " << r.used << " " << r.valueLen;
        EXPECT_EQ(b.length, r.used + (r.want == CKR_OK ? 3 + r.valueLen : 0));
        EXPECT_TRUE(r.want == CKR_OK || b.data == before) << "a refused append changed the buffer";
    }
}
// A record that runs past the used length ends the walk: not found, and nothing after it read.
TEST(TokenDatabase, TruncatedRecordIsNotFound)
{
    const struct { const char* what; const char* hex; std::uint16_t length; bool found; } rows[] = {
        {"whole", "02 C5 04 11 22 33 44", 7, true}, {"value cut", "02 C5 04 11 22", 5, false},
        {"header cut", "02 C5", 2, false}, {"beyond a cut record", "02 C1 09 01 02 C5 04 11 22 33 44", 11, false},
        {"length past capacity", "02 C5 04 11 22 33 44", 0xFFFF, true}};
    for (const auto& r : rows) {
        Buffer b(kSharedImageSize, Hex(r.hex));
        b.length = r.length;
        EXPECT_EQ(b.tags.Find(kTagTicketLifetime, nullptr, nullptr), r.found) << r.what;
    }
}
// A corrupt length in the shared area is bounded to the image; a card file is shared only when it fits.
TEST(TokenDatabase, SharedImageBounds)
{
    EXPECT_EQ(Values({SharedImageLength(500), SharedImageLength(12)}), Values({201, 12}));
    Buffer image(kSharedImageSize);
    image.length = 0xFFFF;
    EXPECT_EQ(image.tags.Length(), 201u);
    Bytes shared(kSharedImageSize, 0xEE);
    std::uint16_t len = 3;
    std::uint8_t valid = 0;
    const Bytes big(202, 0x11), fits(201, 0x22);
    EXPECT_FALSE(ShareFileContents(big.data(), big.size(), shared.data(), &len, &valid));
    EXPECT_EQ(Values({len, valid, shared[0]}), Values({3, 0, 0xEE}));
    EXPECT_TRUE(ShareFileContents(fits.data(), fits.size(), shared.data(), &len, &valid));
    EXPECT_EQ(Values({len, valid, shared[200]}), Values({201, 1, 0x22}));
    Bytes working(kDbWorkingSize);
    std::uint16_t kept = 0;
    EXPECT_EQ((KeepFileContents(big.data(), big.size(), working.data(), &kept), kept), 202);
    EXPECT_EQ(CodeOf([&] { KeepFileContents(Bytes(1001).data(), 1001, working.data(), &kept); }), CKR_GENERAL_ERROR);
}
// The three files of one policy, written out from the tag table.
const char* kEeee =
    "02 C0 07 23 45 0F FF 05 07 01  02 C2 0A 00 04 0C 00 02 10 03 01 00 05  02 C3 0A 00 06 08 00 00 00 00 00 00 00"
    "02 C1 01 02  02 C5 04 00 00 00 3C  02 C6 04 00 00 00 5A  02 C8 01 00  02 C9 01 33  02 CA 04 00 03 46 DC"
    "02 CB 01 02  02 CC 01 00  02 CD 01 03  02 CF 01 01  02 D1 02 03 04  02 D2 02 FF FF"
    "02 D3 3F 01 02 03";  // then the rest of the signature application's settings
const char* kEeef = "02 C4 01 01  02 C7 08 32 30 32 36 31 32 30 36";
const char* kEeed = "02 D0 01 64";
Bytes Eeee() { return Hex(std::string(kEeee) + Fill(26, 0) + "31 32 33 34" + Fill(12, 0) + "04" + Fill(17, 0)); }
// An empty database, or one holding the three files above.
struct Db {
    explicit Db(bool written = false)
        : eeed(kDbWorkingSize, written ? Hex(kEeed) : Bytes()), eeee(kDbWorkingSize, written ? Eeee() : Bytes()),
          eeef(kDbWorkingSize, written ? Hex(kEeef) : Bytes()) {}
    Buffer eeed, eeee, eeef;
    DbBuffers buffers{&eeed.tags, &eeee.tags, &eeef.tags};
};
// Tag records by hand; the policy read from its files is written back as it was, values out of range bounded.
TEST(TokenDatabase, GoldenRecordsAndPolicyFiles)
{
    Buffer b(kDbWorkingSize);
    EXPECT_EQ((b.tags.SetUnsignedInt(kTagTicketLifetime, 0x11223344), b.Used()), Hex("02 C5 04 11 22 33 44"));
    b.tags.SetUnsignedChar(kTagCardType, 9), b.tags.SetValue(kTagUserPinRepeatLimits, "\x03\x04", 2);
    EXPECT_EQ(b.Used(), Hex("02 C5 04 11 22 33 44  02 C1 01 09  02 D1 02 03 04"));
    b.tags.SetValue(kTagTicketLifetime, "\xAA\xBB", 2);  // shorter: start overwritten, length kept
    EXPECT_EQ(b.Used(), Hex("02 C5 04 AA BB 33 44  02 C1 01 09  02 D1 02 03 04"));
    EXPECT_EQ(Values({b.tags.GetUnsignedInt(kTagTicketLifetime), b.tags.GetUnsignedChar(kTagCardType)}),
              Values({0xAABB3344, 9}));
    EXPECT_EQ(CodeOf([&] { b.tags.GetValue(kTagBioMaxFingers, nullptr); }), CKR_DATA_INVALID);
    EXPECT_EQ(CodeOf([&] { b.tags.SetValue(kTagCardType, "\x01\x02", 2); }), CKR_DATA_LEN_RANGE);
    const struct { unsigned short tag; DbFile file; } files[] = {  // the file each tag is kept in
        {kTagDefaultFinger, DbFile::EEED}, {708, DbFile::EEEF}, {711, DbFile::EEEF}, {718, DbFile::EEEF},
        {704, DbFile::EEEE}, {705, DbFile::EEEE}, {709, DbFile::EEEE}, {719, DbFile::EEEE}, {723, DbFile::EEEE}};
    for (const auto& f : files) EXPECT_EQ(FileOfTag(f.tag), f.file) << f.tag;
    // Zeros after the last record are room in the file, not records.
    const struct { const char* hex; std::size_t used; } ends[] = {
        {"", 0}, {"00 00 00 00 00 00", 0}, {"02 C5 04 00 00 00 00 00 00 00 00", 7},  // a zero value is kept
        {"02 C5 01 07 02 C1 00 00 00 00", 7},  // an empty value too
        {"02 C5 04 00 00", 5},                 // truncated: left for the walk
        {"02 C5 01 07 00", 5}};                 // fewer than a header left
    for (const auto& r : ends) EXPECT_EQ(r.used, DbContentLength(Hex(r.hex).data(), Hex(r.hex).size())) << r.hex;
    Db in(true), out;
    PINsComplexityStruct s;
    std::memset(&s, 0xAA, sizeof(s));
    ReadPinComplexityRecords(in.buffers, s);
    EXPECT_EQ(Values({s.value, s.valuePresent, s.userRetryLimit, s.attemptCount, s.userMinUpper, s.userMinLetters,
                      s.userMaxLen, s.userMinLen, s.soMinLen, s.userPinHistory, s.notStored73, s.verificationType,
                      s.bioUnlockLimit, s.bioMatcherParameter, s.userMustChange}),
              Values({0x2345, 1, 15, 255, 16, 0, 12, 4, 6, 5, 0, 1, 3, 214748, 1}));
    EXPECT_TRUE(!std::memcmp(&s.pinStartDate, "20261206", 8) && !std::memcmp(s.dsActivationPin, "1234", 4));
    const CPinsRestrictions u = UserPinRestrictionsOf(in.eeee.tags);
    unsigned char first, second;
    DSMaxNumOfKeysOf(in.eeee.tags, first, second);
    EXPECT_EQ(Values({PinsMaxAttemptsInfoOf(in.eeee.tags), UserKeyTypeOf(in.eeee.tags), CardTypeOf(in.eeee.tags),
                      u.minLength, u.maxLength, u.minUpper, u.minDigits, u.maxRepeated, u.maxAscending,
                      SoPinHistoryCountOf(in.eeee.tags), IsDSSupportedIn(in.eeee.tags), first, second}),
              Values({0x0FFF0507, 1, 2, 4, 12, 16, 1, 3, 4, 0, 1, 2, 3}));
    s.value = 0x12345, s.userMinUpper = 20, s.userMinLetters = 0xFFFF;  // 16 bits kept; above 16: bounded; negative: 0
    s.attemptCount = 300, s.userRetryLimit = 20;                        // 255 or more: 0xFF; bounded to 15
    WritePinComplexityRecords(s, out.buffers);
    EXPECT_EQ(std::vector<Bytes>({out.eeee.Used(), out.eeef.Used(), out.eeed.Used()}),
              std::vector<Bytes>({Eeee(), Hex(kEeef), Hex(kEeed)}));
    // The activation PIN; a corrupt card's length byte beyond its 16 value bytes is bounded.
    unsigned char pin[64], len = 16;
    EXPECT_EQ((DSActivationPinOf(in.eeee.tags, false, pin, &len), Bytes(pin, pin + len)), Hex("31 32 33 34"));
    len = 3;
    EXPECT_TRUE(CodeOf([&] { DSActivationPinOf(in.eeee.tags, false, pin, &len); }) == CKR_BUFFER_TOO_SMALL && len == 4);
    EXPECT_EQ((DSActivationPinOf(in.eeee.tags, true, pin, &(len = 16)), len), 0);
    Bytes ds(63, 0x41);
    ds[45] = 0xFF;
    for (const std::size_t size : {63, 62}) {
        Db corrupt;
        corrupt.eeee.tags.SetValue(kTagDsSettings, ds.data(), size);
        EXPECT_EQ((DSActivationPinOf(corrupt.eeee.tags, false, pin, &(len = sizeof pin)), len), size == 63 ? 16 : 0);
    }
}
// A reset keeps the version and the database lengths but forgets every copy and every block.
TEST(SharedLayout, ResetAndDirectoryScan)
{
    auto area = std::make_unique<CFSTokenSharedMemory>();
    area->InitNew(), area->m_cacheCounterValid = area->m_pinFreshnessValid = area->m_eeeeValid = 1;
    area->m_eeefValid = area->m_tokenInfoValid = 1, area->m_eeeeLength = 9;
    area->m_public[0x400].InitFromCard(7), area->m_public[0x400].m_ids[3].m_fid = 0x0403;
    area->Reset();
    // version, EEEE length, the five valid flags, the block's state and record
    EXPECT_EQ(Values({area->m_version, area->m_eeeeLength, area->m_cacheCounterValid, area->m_pinFreshnessValid,
                      area->m_eeeeValid, area->m_eeefValid, area->m_tokenInfoValid,
                      area->m_public[0x400].m_initedFromCard, area->m_public[0x400].m_ids[3].m_fid}),
              Values({5, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(&area->Directory(1) == &area->m_private && &area->Directory(3) == &area->m_public);
    // A rescan fills records by type and position and marks every block; a type without a block is refused.
    auto df = std::make_unique<CSharedMemoryForDF>();
    df->Reset(), (*df)[0x600].m_ids[5].m_fid = 0x0605;  // gone from the card: the rescan forgets it
    const std::vector<ScannedObject> found = {
        {0x0441, "ksc01"}, {0x0210, "kss10"}, {0x0201, "a-name-longer-than-sixteen"},
        {0x0010, ""},   // a security object of no object type
        {0x0701, "x"}};  // not one of the six types
    ApplyDirectoryScan(*df, found, 0x00010001);
    EXPECT_EQ((*df)[0x400].m_ids[0x41].Name(), "ksc01");
    EXPECT_EQ(Values({(*df)[0x200].m_ids[0x01].m_nameLen, (*df)[0x600].m_ids[5].m_fid}), Values({16, 0}));
    for (unsigned int type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u})
        EXPECT_EQ(Values({(*df)[type].m_cacheCounter, (*df)[type].m_initedFromCard}), Values({0x00010001, 1}));
    for (unsigned int bad : {0u, 0x700u, 0x201u}) EXPECT_EQ(CodeOf([&] { (*df)[bad]; }), CKR_GENERAL_ERROR) << bad;
    (*df)[0x200].m_ids[0x01].m_nameLen = 200;  // another process's corrupt block: the list bounds the name
    const auto list = ListFromBlock((*df)[0x200]);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.has_value(); }), 2);
    EXPECT_EQ(list[0x10]->name, "kss10");
    EXPECT_EQ(list[0x01]->name, "a-name-longer-th");
}

}  // namespace
