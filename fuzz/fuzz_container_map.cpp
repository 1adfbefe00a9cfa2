// Container map images from the "cmapfile" object, then a run of inserts,
// deletes and renames driven by the input. Records beyond the numbered ones
// must come back unchanged, and the map never grows past its limit.
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "platform/ckExcept.h"
#include "token/storage/ContainerMap.h"

using storage::CMapFile;

namespace {

CK_ATTRIBUTE AttrOf(const std::string& s)
{
    return CK_ATTRIBUTE{CKA_ID, s.empty() ? nullptr : const_cast<char*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::size_t imageLen = in.Word() % (40 * CMapFile::kRecordSize);
    const std::vector<std::uint8_t> image = in.Bytes(imageLen);
    const std::uint32_t probeBits = static_cast<std::uint32_t>(in.Word()) << 16 | in.Word();
    CMapFile map([probeBits](unsigned short fid) { return (probeBits >> (fid % 32)) & 1; });
    try {
        map.SetData(image.data(), static_cast<std::uint32_t>(image.size()));
    } catch (const ckExcept&) {
        return 0;
    }
    const std::size_t initialCount = map.RecordCount();
    while (!in.Empty()) {
        const std::uint8_t op = in.Byte();
        const std::string a = in.Text(in.Byte() % 48);
        const std::string b = in.Text(in.Byte() % 24);
        const CK_ATTRIBUTE attrA = AttrOf(a), attrB = AttrOf(b);
        try {
            switch (op % 8) {
            case 0: map.InsertPrivateKey(&attrA, op & 0x10, 2048, op & 0x20 ? 1 : 0, op & 0x40); break;
            case 1: map.InsertCertificate(&attrA, &attrB, op & 0x10, op & 0x40); break;
            case 2: map.DeletePrivateKey(&attrA); break;
            case 3: map.DeleteCertificate(&attrA); break;
            case 4: map.ChangeToNewId(&attrA, &attrB); break;
            case 5: {
                const unsigned long e = map.FindKeyEntry(a, op & 0x40);
                fuzz::Require(e == CMapFile::kNotFound || e < CMapFile::kMaxEntries);
                break;
            }
            case 6: map.GetElementId(op % 40); break;
            default: map.ClearContents(op % 40); break;
            }
        } catch (const ckExcept&) {
        } catch (const CMapFile::ckeObjectNotAddedToMapFile&) {
        }
        fuzz::Require(map.RecordCount() <= (initialCount > CMapFile::kMaxEntries ? initialCount : CMapFile::kMaxEntries));
        // Records beyond the numbered ones are carried through as they came
        // (only ClearContents, asked for by index, may empty one).
        for (std::size_t i = CMapFile::kMaxEntries; i < map.RecordCount(); ++i) {
            const CMapFile::CMapFileRecord& r = map.Record(i);
            const bool cleared = r.m_flags == 0 && r.m_nameLength == 0 && r.m_sigKeyBits == 0;
            fuzz::Require(cleared || std::memcmp(&r, image.data() + i * CMapFile::kRecordSize, CMapFile::kRecordSize) == 0);
        }
    }
    std::uint32_t len = map.GetSizeInBytes();
    std::vector<unsigned char> out(len + 1);
    map.GetData(out.data(), &len);
    fuzz::Require(len == map.RecordCount() * CMapFile::kRecordSize);
    return 0;
}
