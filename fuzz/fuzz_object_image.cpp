// Object images from the card or the host cache, restored into each kind of
// object. An image the reader accepts must, once written again, read back
// and write out the same bytes.
#include <memory>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "objects/ObjectClasses.h"
#include "platform/ckExcept.h"
#include "token/storage/ObjectImage.h"

namespace {

std::unique_ptr<CPKCSObject> Make(unsigned int kind)
{
    switch (kind % 5) {
    case 0: return std::make_unique<CDataPKCSObject>(true, nullptr);
    case 1: return std::make_unique<CX509CertificatePKCSObject>(true, nullptr);
    case 2: return std::make_unique<CRSAPrivateKeyPKCSObject>(true, nullptr);
    case 3: return std::make_unique<CRSAPublicKeyPKCSObject>(true, nullptr);
    default: {
        auto key = std::make_unique<CVeltraSecretKeyPKCSObject>(true, nullptr);
        key->SetTokenType(IFileSystem::SecretKeyObject);
        return key;
    }
    }
}

std::vector<unsigned char> Dump(const CPKCSObject& obj, unsigned long counter)
{
    std::vector<unsigned char> buf(storage::kImageMaxLength);
    unsigned short len = static_cast<unsigned short>(buf.size());
    storage::DumpWEFObjectAndCalculateHash(0x0441, &obj, counter, buf.data(), &len, nullptr, nullptr);
    fuzz::Require(len != 0);
    buf.resize(len);
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int kind = data[0];
    const std::uint8_t* image = data + 1;
    const std::size_t length = size - 1;
    if (length > storage::kImageMaxLength)
        return 0;

    auto first = Make(kind);
    storage::ImageHeader h;
    try {
        h = storage::RestoreObjectImage(first.get(), image, length);
    } catch (const ckExcept&) {
        return 0;
    }
    fuzz::Require(h.length <= length);
    std::vector<unsigned char> a;
    try {
        a = Dump(*first, h.cacheCounter);
    } catch (const ckExcept&) {
        return 0;  // more than an image can hold
    }
    // What this module wrote, it must read; after one round the bytes are stable.
    auto second = Make(kind);
    storage::RestoreObjectImage(second.get(), a.data(), a.size());
    const std::vector<unsigned char> b = Dump(*second, h.cacheCounter);
    auto third = Make(kind);
    storage::RestoreObjectImage(third.get(), b.data(), b.size());
    fuzz::Require(Dump(*third, h.cacheCounter) == b);
    return 0;
}
