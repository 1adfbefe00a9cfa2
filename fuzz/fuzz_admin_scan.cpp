// Directory scans (identifier, name) written into the shared directory
// blocks and listed back, the digital-signature existence map, and a block
// whose bytes come straight from the input (another process may have left
// anything in the shared area).
#include <cstring>
#include <memory>

#include "fuzz/FuzzInput.h"
#include "token/storage/SharedLayout.h"

using namespace storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<DsMapEntry> ds = ParseDsExistenceMap(data, size);
    fuzz::Require(ds.size() <= kDsMapEntries);

    fuzz::Input in(data, size);
    std::vector<ScannedObject> found;
    while (!in.Empty()) {
        const unsigned short fid = in.Word();
        found.push_back(ScannedObject{fid, in.Text(in.Byte() % 40)});
    }
    auto df = std::make_unique<CSharedMemoryForDF>();
    ApplyDirectoryScan(*df, found, 7);
    for (unsigned int type : {0x100u, 0x200u, 0x300u, 0x400u, 0x500u, 0x600u}) {
        const auto list = ListFromBlock((*df)[type]);
        for (unsigned int p = 0; p < kAdminPositions; ++p) {
            if (!list[p])
                continue;
            fuzz::Require(p < 128 && (list[p]->id & 0x7F) == p);
            fuzz::Require(ObjectTypeOfFid(list[p]->id) == type);
            fuzz::Require(list[p]->name.size() <= kObjectNameMax);
        }
    }

    auto raw = std::make_unique<CAdminSharedMemory>();
    std::memset(raw.get(), 0, sizeof(*raw));
    std::memcpy(raw.get(), data, size < sizeof(*raw) ? size : sizeof(*raw));
    for (const auto& e : ListFromBlock(*raw))
        fuzz::Require(!e || e->name.size() <= kObjectNameMax);
    return 0;
}
