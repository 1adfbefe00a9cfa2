#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/storage/StorageTestSupport.h"
#include "token/storage/ContainerMap.h"

using namespace storage;
using namespace storagetest;

namespace {

CK_ATTRIBUTE Attr(const char* text) { return CK_ATTRIBUTE{CKA_ID, const_cast<char*>(text), std::strlen(text)}; }

// One 90-byte record: wide name, flags, reserved, key sizes, name length and DS flag, little-endian.
std::string Record(const std::string& name, const char* flags, const char* sig, const char* kx,
                   const char* ds = "00 00")
{
    Bytes wide(80, 0);
    for (std::size_t i = 0; i < name.size(); ++i)
        wide[4 * i] = static_cast<unsigned char>(name[i]);
    const unsigned char length[] = {static_cast<unsigned char>(name.size()), 0};
    return TestSupport::ToHex(wide) + flags + " 00 " + sig + " " + kx + " " + TestSupport::ToHex(length, 2) + ds;
}

Bytes Data(const CMapFile& map)
{
    std::uint32_t len = map.GetSizeInBytes();
    Bytes out(len);
    map.GetData(out.data(), &len);
    return out;
}

// The code of an insertion; 0xFFFF stands for "not placed in the map".
CK_RV InsertCode(CMapFile& map, const char* name, bool exchange)
{
    const CK_ATTRIBUTE a = Attr(name);
    try {
        return CodeOf([&] { map.InsertPrivateKey(&a, exchange, 2048, 0, false); });
    } catch (const CMapFile::ckeObjectNotAddedToMapFile&) {
        return 0xFFFF;
    }
}

}  // namespace

TEST(ContainerMap, RecordsKeysAndCertificates)
{
    CMapFile map;
    const CK_ATTRIBUTE c1 = Attr("c1");
    EXPECT_EQ(map.InsertPrivateKey(&c1, false, 2048, 0, false), 0x0220);
    EXPECT_EQ(Data(map), Hex(Record("c1", "03", "00 08", "00 00")));
    EXPECT_TRUE(map.Changed());
    EXPECT_EQ(map.InsertPrivateKey(&c1, true, 1024, 0, false), 0x0200);
    const CK_ATTRIBUTE c2 = Attr("c2");
    EXPECT_EQ(map.InsertPrivateKey(&c2, true, 1024, 1, false), 0x0201);
    const Bytes expected = Hex(Record("c1", "03", "00 08", "00 04") + Record("c2", "01", "00 00", "00 04", "01 00"));
    EXPECT_EQ(Data(map), expected);
    EXPECT_EQ(map.GetElementId(1), "c2");
    // valid entries, c2 found ignoring case, not found as a signature key
    EXPECT_EQ(Values({map.GetNumOfValidEntries(), long(map.FindKeyEntry("C2", true)),
                      long(map.FindKeyEntry("C2", false))}),
              Values({2, 1, long(CMapFile::kNotFound)}));
    CMapFile back;
    back.SetData(expected.data(), static_cast<std::uint32_t>(expected.size()));
    EXPECT_FALSE(back.Changed());
    EXPECT_EQ(Data(back), expected);
    EXPECT_EQ(Values({back.SignatureKeyExists(0), back.SignatureKeyExists(1), back.ExchangeKeyExists(1)}), Values({1, 0, 1}));
    CMapFile sized;
    const Bytes ninetyOne(91, 0), twoRecords(180, 0);
    EXPECT_EQ(CodeOf([&] { sized.SetData(ninetyOne.data(), 91); }), CKR_FUNCTION_FAILED);
    sized.SetData(twoRecords.data(), 180);
    EXPECT_EQ(sized.RecordCount(), 2u);
    std::uint32_t len = 0;
    EXPECT_EQ(CodeOf([&] { sized.GetData(nullptr, &len); }), CKR_OK);  // ckeOK: the size alone
    EXPECT_EQ(len, 180u);
    unsigned char small[10];
    len = sizeof(small);
    EXPECT_EQ(CodeOf([&] { sized.GetData(small, &len); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(CodeOf([&] { sized.GetData(small, nullptr); }), CKR_ARGUMENTS_BAD);
    // Names: missing, too long for the map, too long for its 80 bytes.
    EXPECT_EQ(InsertCode(sized, "", false), 0xFFFFu);
    EXPECT_EQ(InsertCode(sized, "0123456789012345678901234567890123456789X", false), 0xFFFFu);
    EXPECT_EQ(InsertCode(sized, "012345678901234567890", false), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(InsertCode(sized, "k", false), CKR_OK);
    EXPECT_EQ(InsertCode(sized, "k", false), 0xFFFFu);  // that half is taken
    // Certificates take the half whose key exists and whose file does not; the default's last piece hands it on.
    std::set<unsigned short> files;
    CMapFile certs([&](unsigned short fid) { return files.count(fid) != 0; });
    const CK_ATTRIBUTE a = Attr("a"), b = Attr("b");
    certs.InsertPrivateKey(&a, false, 2048, 0, false);
    certs.InsertPrivateKey(&b, true, 2048, 0, false);
    EXPECT_EQ(Values({certs.Record(0).m_flags, certs.Record(1).m_flags}), Values({0x03, 0x01}));
    EXPECT_EQ(certs.InsertCertificate(&a, nullptr, false, false), 0x0420);
    files.insert(0x0420);
    EXPECT_THROW(certs.InsertCertificate(&a, nullptr, false, false), CMapFile::ckeObjectNotAddedToMapFile);
    EXPECT_EQ(certs.InsertCertificate(&b, nullptr, true, false), 0x8401);
    const CK_ATTRIBUTE kxc1 = Attr("kxc1"), ksc7 = Attr("ksc7");
    EXPECT_EQ(certs.InsertCertificate(&b, &kxc1, false, false), 0x0401);
    EXPECT_THROW(certs.InsertCertificate(&b, &ksc7, false, false), CMapFile::ckeObjectNotAddedToMapFile);
    // Key gone, certificate still there: the container stays.
    const CK_ATTRIBUTE kss0 = Attr("kss0"), ksc0 = Attr("ksc0");
    certs.DeletePrivateKey(&kss0);
    EXPECT_EQ(certs.Record(0).m_flags, 0x03);
    files.erase(0x0420);
    certs.DeleteCertificate(&ksc0);  // the container with an exchange key inherits the default
    EXPECT_EQ(Values({certs.Record(0).m_flags, certs.Record(1).m_flags}), Values({0x00, 0x03}));
}

// Only entries 0-29 can be numbered: a container beyond them is not used, never chosen as free, left as it was.
TEST(ContainerMap, EntriesBeyondTwentyNine)
{
    std::string hex;
    for (int i = 0; i < 30; ++i) {
        char name[8];
        std::snprintf(name, sizeof(name), "n%02d", i);
        hex += Record(name, "01", "00 08", "00 00");
    }
    hex += Record("far", "00", "00 00", "00 00");  // 30: free, but not numberable
    hex += Record("far", "01", "00 08", "00 00");  // 31: valid, same name
    const Bytes image = Hex(hex);
    CMapFile map;
    map.SetData(image.data(), static_cast<std::uint32_t>(image.size()));
    EXPECT_EQ(InsertCode(map, "far", true), 0xFFFFu);
    EXPECT_EQ(map.FindKeyEntry("far", false), CMapFile::kNotFound);
    EXPECT_EQ(InsertCode(map, "new", false), CKR_DEVICE_MEMORY);
    EXPECT_FALSE(map.SignatureKeyExists(31) || map.ExchangeKeyExists(31));
    const CK_ATTRIBUTE far = Attr("far");
    EXPECT_THROW(map.InsertCertificate(&far, nullptr, false, false), CMapFile::ckeObjectNotAddedToMapFile);
    const CK_ATTRIBUTE beyond = Attr("kss1f");
    map.DeletePrivateKey(&beyond);
    map.ChangeToNewId(&beyond, &far);
    EXPECT_EQ(Data(map), image);
    // A free record within 0-29 is chosen; the records beyond stay as they were.
    const CK_ATTRIBUTE n05 = Attr("kss5");
    map.DeletePrivateKey(&n05);
    EXPECT_EQ(InsertCode(map, "new", false), CKR_OK);
    const Bytes after = Data(map);
    EXPECT_EQ(Bytes(after.begin() + 5 * 90, after.begin() + 6 * 90), Hex(Record("new", "01", "00 08", "00 00")));
    EXPECT_EQ(Bytes(after.begin() + 30 * 90, after.end()), Bytes(image.begin() + 30 * 90, image.end()));
}

