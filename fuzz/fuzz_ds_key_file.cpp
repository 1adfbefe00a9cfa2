// Key files of digital-signature keys as the card returns them.
#include "fuzz/FuzzInput.h"
#include "platform/ckExcept.h"
#include "token/storage/DsKeyFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const storage::DsKeyFileContents c = storage::ParseDsKeyFile(data, size);
        fuzz::Require(c.label.size() + c.id.size() <= size);
        fuzz::Require(c.modulus.size() + c.publicExponent.size() <= size);
    } catch (const ckExcept&) {
    }
    return 0;
}
