#include "cnslib/apdu/SelectResponse.h"

#include <cstring>

#include "platform/OSServices.h"

namespace CNSLib {

namespace {

const unsigned char kFciTag = 0x6F;

std::uint16_t Be16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t Be32(const unsigned char* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Walks the elements of the FCI template (single-octet tags and lengths) and
// hands each one that lies wholly inside both the template and the received
// octets to apply(tag, value, n). The first element that does not ends the
// walk: what follows it cannot be located reliably.
template <typename Apply>
void WalkFci(const unsigned char* response, unsigned int length, Apply apply)
{
    if (response == nullptr || length < 2 || response[0] != kFciTag)
        throw "Unrecognized buffer";

    unsigned int end = 2u + response[1];
    if (end > length)
        end = length;

    unsigned int pos = 2;
    while (pos < end) {
        if (end - pos < 2)
            return;
        const unsigned char tag = response[pos];
        const unsigned int n = response[pos + 1];
        if (n > end - pos - 2)
            return;
        apply(tag, response + pos + 2, n);
        pos += 2 + n;
    }
}

}  // namespace

// ---- DF -------------------------------------------------------------------------------

SelectDFResponseStruct::SelectDFResponseStruct()
{
    std::memset(this, 0, sizeof *this);
}

SelectDFResponseStruct::SelectDFResponseStruct(const unsigned char* response, unsigned int length)
    : SelectDFResponseStruct()
{
    WalkFci(response, length, [this](unsigned char tag, const unsigned char* v, unsigned int n) {
        switch (tag) {
        case 0x81:
            if (n == 2)
                totalSize = Be16(v);
            break;
        case 0x82:
            if (n == 1)
                descriptor = v[0];
            break;
        case 0x83:
            if (n == 2)
                fid = Be16(v);
            break;
        case 0x84:
            if (n == sizeof name)
                OSServices::memcpyQOR(name, sizeof name, v, sizeof name);
            nameLength = 0;
            while (nameLength < sizeof name && name[nameLength] != 0)
                ++nameLength;
            break;
        case 0x85:
            if (n == 4) {
                const std::uint32_t total = Be16(v);
                const std::uint32_t free = Be16(v + 2);
                if (total > totalMemory)
                    totalMemory = total;
                if (free > freeContigMemory)
                    freeContigMemory = free;
            }
            break;
        case 0x86:
            if (n >= sizeof securityAttributes)
                OSServices::memcpyQOR(securityAttributes, sizeof securityAttributes, v,
                                      sizeof securityAttributes);
            break;
        case 0x87:
            if (n == 8) {
                totalMemory = Be32(v);
                freeContigMemory = Be32(v + 4);
            }
            break;
        case 0xA5:
            if (n >= 6) {
                a5Words[0] = Be16(v);
                a5Words[1] = Be16(v + 2);
                a5Words[2] = Be16(v + 4);
                if (n == 8)
                    a5Words[3] = Be16(v + 6);
            }
            break;
        case 0xCB:
            if (n >= sizeof cbData)
                OSServices::memcpyQOR(cbData, sizeof cbData, v, sizeof cbData);
            break;
        default:
            break;
        }
    });
}

// ---- EF -------------------------------------------------------------------------------

SelectEFResponseStruct::SelectEFResponseStruct()
{
    std::memset(this, 0, sizeof *this);
}

SelectEFResponseStruct::SelectEFResponseStruct(const unsigned char* response, unsigned int length)
    : SelectEFResponseStruct()
{
    WalkFci(response, length, [this](unsigned char tag, const unsigned char* v, unsigned int n) {
        switch (tag) {
        case 0x80:
            if (n == 2)
                fileSize = Be16(v);
            break;
        case 0x82:
            if (n == 3) {
                descriptor = v[0];
                descriptorByte3 = v[2];
            }
            break;
        case 0x83:
            if (n == 2)
                fid = Be16(v);
            break;
        case 0x86:
            if (n == sizeof securityAttributes)
                OSServices::memcpyQOR(securityAttributes, sizeof securityAttributes, v, n);
            break;
        case 0x88:
            if (n == 1)
                hasSfi = v[0] != 0 ? 1 : 0;
            break;
        case 0xA5:
            if (n == 2)
                nextFid = Be16(v);
            break;
        case 0xCB:
            if (n == sizeof cbData)
                OSServices::memcpyQOR(cbData, sizeof cbData, v, n);
            break;
        default:
            break;
        }
    });
}

// ---- BSO ------------------------------------------------------------------------------

SelectBSOResponseStruct::SelectBSOResponseStruct()
{
    std::memset(this, 0, sizeof *this);
}

SelectBSOResponseStruct::SelectBSOResponseStruct(const unsigned char* response,
                                                 unsigned int length)
    : SelectBSOResponseStruct()
{
    WalkFci(response, length, [this](unsigned char tag, const unsigned char* v, unsigned int n) {
        switch (tag) {
        case 0x80:
            if (n == 2)
                dataSize = Be16(v);
            break;
        case 0x83:
            if (n == 2)
                bsoId = Be16(v);
            break;
        case 0x84: {
            const unsigned int kept = n < sizeof name - 1 ? n : sizeof name - 1;
            if (kept != 0)
                OSServices::memcpyQOR(name, sizeof name, v, kept);
            name[kept] = 0;
            nameLength = kept;
            break;
        }
        case 0x86:
            if (n == sizeof securityAttributes)
                OSServices::memcpyQOR(securityAttributes, sizeof securityAttributes, v, n);
            break;
        case 0x8B:
            if (n == 3)
                value8B = (static_cast<std::uint32_t>(v[0]) << 16) |
                          (static_cast<std::uint32_t>(v[1]) << 8) | v[2];
            break;
        case 0xA5:
            if (n == 12 || n == 14) {
                nextBsoId = Be16(v);
                a5Word2 = Be16(v + 2);
                a5Word3 = Be16(v + 4);
                OSServices::memcpyQOR(a5Bytes, sizeof a5Bytes, v + 6, sizeof a5Bytes);
                a5Word4 = Be16(v + 10);
                if (n == 14) {
                    retryLimit = v[12];
                    retryUsed = v[13];
                }
            }
            break;
        case 0xCB:
            if (n == sizeof cbData)
                OSServices::memcpyQOR(cbData, sizeof cbData, v, n);
            break;
        default:
            break;
        }
    });
}

}  // namespace CNSLib
