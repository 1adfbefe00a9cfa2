// Token database buffers as read from the card or found in the shared
// area (with whatever length the area claims), then a run of finds and
// sets, and the PIN policy read out of what is left. The buffer is
// allocated at its exact capacity so that any write beyond it is caught.
#include <memory>

#include "fuzz/FuzzInput.h"
#include "platform/ckExcept.h"
#include "token/storage/PinPolicyRecords.h"
#include "token/storage/SharedLayout.h"
#include "token/storage/TokenDatabase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const std::size_t capacity = (in.Byte() & 1) ? storage::kDbWorkingSize : storage::kSharedImageSize;
    std::uint16_t length = in.Word();
    const std::size_t contentLen = in.Byte();
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]());
    const std::vector<std::uint8_t> content = in.Bytes(contentLen < capacity ? contentLen : capacity);
    std::copy(content.begin(), content.end(), buffer.get());

    // The used part of a file read from the card never passes what was read.
    fuzz::Require(storage::DbContentLength(buffer.get(), content.size()) <= content.size());

    storage::TagBuffer tags(buffer.get(), capacity, &length);
    while (!in.Empty()) {
        const std::uint8_t op = in.Byte();
        const unsigned short tag = static_cast<unsigned short>(700 + (in.Byte() % 32));
        try {
            switch (op % 4) {
            case 0: {
                const unsigned char* v = nullptr;
                std::size_t n = 0;
                if (tags.Find(tag, &v, &n))
                    fuzz::Require(v >= buffer.get() && v + n <= buffer.get() + tags.Length());
                break;
            }
            case 1:
                tags.GetUnsignedInt(tag);
                break;
            case 2: {
                const std::size_t n = in.Word() % 300;
                const std::vector<std::uint8_t> v = in.Bytes(n);
                const std::uint16_t before = length;
                try {
                    tags.SetValue(tag, v.data(), v.size());
                } catch (const ckExcept&) {
                    fuzz::Require(length == before);
                    throw;
                }
                break;
            }
            default:
                tags.SetUnsignedInt(tag, in.Word());
                break;
            }
        } catch (const ckExcept&) {
        }
        fuzz::Require(tags.Length() <= capacity);
    }

    PINsComplexityStruct policy;
    storage::ReadPinComplexityRecords(storage::DbBuffers{&tags, &tags, &tags}, policy);
    storage::CPinsRestrictions r = storage::UserPinRestrictionsOf(tags);
    unsigned char a, b;
    storage::DSPukRestrictionsOf(tags, r, a, b);
    unsigned char pin[16], len = sizeof(pin);
    storage::DSActivationPinOf(tags, true, pin, &len);
    fuzz::Require(len <= sizeof(pin));
    return 0;
}
