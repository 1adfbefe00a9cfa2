/*
 * Parses the FCI template of a SELECT answer into one of three flat records: a DF, an EF or a BSO.
 * Each parsing constructor first runs the default constructor, which zeroes the record, then calls
 * ParseFci. ParseFci drives WalkFci over the elements. It stores tags 86 and CB itself, into the
 * blocks every record has, and passes any other tag to the record's own switch. A field whose tag
 * is absent, or whose element has a length the switch does not accept, stays zero. Exact or
 * Leading only changes how 86 and CB are copied.
 */
#include "cnslib/apdu/SelectResponse.h"

#include <cstddef>
#include <cstring>

#include "platform/OSServices.h"

namespace CNSLib {

namespace {

const unsigned char kFciTag = 0x6F;

// Big-endian: octets 12 34 give 0x1234.
std::uint16_t Be16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Big-endian: octets 00 01 02 03 give 0x00010203.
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

    // The template's own length octet bounds the walk, clipped to what was received. For example,
    // 6F 20 with only 10 octets received gives end 10, not 34.
    unsigned int end = 2u + response[1];
    if (end > length)
        end = length;

    unsigned int pos = 2;
    while (pos < end) {
        // One octet left cannot hold both a tag and a length.
        if (end - pos < 2)
            return;
        const unsigned char tag = response[pos];
        const unsigned int n = response[pos + 1];
        // The subtraction cannot wrap because at least two octets remain here. With end 10, pos 6
        // and n 3, only 2 value octets fit, so the walk stops.
        if (n > end - pos - 2)
            return;
        apply(tag, response + pos + 2, n);
        pos += 2 + n;
    }
}

// A two-octet number, taken only from an element of exactly two octets.
void TakeWord(std::uint16_t& field, const unsigned char* v, unsigned int n)
{
    if (n == 2)
        field = Be16(v);
}

// How a record takes its condition blocks: only from an element of exactly
// the field's size, or the leading octets of an element at least that long.
enum class BlockForm { Exact, Leading };

template <std::size_t Size>
void TakeBlock(unsigned char (&field)[Size], const unsigned char* v, unsigned int n,
               BlockForm form)
{
    // Leading lets the DF take the first 9 octets of a 12-octet 86 element. Exact would skip that
    // element and leave the block zero.
    if (form == BlockForm::Exact ? n == Size : n >= Size)
        OSServices::memcpyQOR(field, Size, v, Size);
}

// Walks the FCI into record (zeroed before): the security attributes (86)
// and the secure-messaging conditions (CB), which every record keeps, are
// taken here in the record's form; every other element goes to
// apply(tag, v, n).
template <typename Record, typename Apply>
void ParseFci(Record& record, const unsigned char* response, unsigned int length, BlockForm form,
              Apply apply)
{
    WalkFci(response, length, [&](unsigned char tag, const unsigned char* v, unsigned int n) {
        if (tag == 0x86)
            TakeBlock(record.securityAttributes, v, n, form);
        else if (tag == 0xCB)
            TakeBlock(record.cbData, v, n, form);
        else
            apply(tag, v, n);
    });
}

}  // namespace

// ---- DF -------------------------------------------------------------------------------

SelectDFResponseStruct::SelectDFResponseStruct()
{
    // Zeroing with memset works because the record holds only integers and arrays. It is also what
    // leaves every unmatched field at zero.
    std::memset(this, 0, sizeof *this);
}

SelectDFResponseStruct::SelectDFResponseStruct(const unsigned char* response, unsigned int length)
    : SelectDFResponseStruct()
{
    // Only the DF takes the 86 and CB blocks from longer elements.
    ParseFci(*this, response, length, BlockForm::Leading,
             [this](unsigned char tag, const unsigned char* v, unsigned int n) {
        switch (tag) {
        case 0x81:
            TakeWord(totalSize, v, n);
            break;
        case 0x82:
            if (n == 1)
                descriptor = v[0];
            break;
        case 0x83:
            TakeWord(fid, v, n);
            break;
        case 0x84:
            // The name is replaced only by an element of exactly 16 octets, but nameLength is
            // recounted either way. When all 16 octets are non-zero, the count is 16 and nothing
            // terminates the name.
            if (n == sizeof name)
                OSServices::memcpyQOR(name, sizeof name, v, sizeof name);
            nameLength = 0;
            while (nameLength < sizeof name && name[nameLength] != 0)
                ++nameLength;
            break;
        case 0x85:
            if (n == 4) {
                // Each 85 element can only raise the two memory values, never lower them. An 87
                // element overwrites them outright, so an 87 followed by an 85 keeps the larger
                // values, while an 85 followed by an 87 keeps the 87 values.
                const std::uint32_t total = Be16(v);
                const std::uint32_t free = Be16(v + 2);
                if (total > totalMemory)
                    totalMemory = total;
                if (free > freeContigMemory)
                    freeContigMemory = free;
            }
            break;
        case 0x87:
            if (n == 8) {
                totalMemory = Be32(v);
                freeContigMemory = Be32(v + 4);
            }
            break;
        case 0xA5:
            // Elements of 6 to 8 octets set the first three words. The fourth word is set only
            // when the element is exactly 8 octets, so a 7-octet element leaves it zero.
            if (n >= 6) {
                a5Words[0] = Be16(v);
                a5Words[1] = Be16(v + 2);
                a5Words[2] = Be16(v + 4);
                if (n == 8)
                    a5Words[3] = Be16(v + 6);
            }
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
    // The EF and BSO accept 86 and CB only at their exact block sizes.
    ParseFci(*this, response, length, BlockForm::Exact,
             [this](unsigned char tag, const unsigned char* v, unsigned int n) {
        switch (tag) {
        case 0x80:
            TakeWord(fileSize, v, n);
            break;
        case 0x82:
            // Only the three-octet form is taken, and its middle octet is not kept.
            if (n == 3) {
                descriptor = v[0];
                descriptorByte3 = v[2];
            }
            break;
        case 0x83:
            TakeWord(fid, v, n);
            break;
        case 0x88:
            // Any non-zero octet becomes 1, so the field is only ever 0 or 1.
            if (n == 1)
                hasSfi = v[0] != 0 ? 1 : 0;
            break;
        case 0xA5:
            TakeWord(nextFid, v, n);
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
    ParseFci(*this, response, length, BlockForm::Exact,
             [this](unsigned char tag, const unsigned char* v, unsigned int n) {
        switch (tag) {
        case 0x80:
            TakeWord(dataSize, v, n);
            break;
        case 0x83:
            TakeWord(bsoId, v, n);
            break;
        case 0x84: {
            // The name keeps at most 32 octets, so a 40-octet element keeps 32 with name[32] set
            // to 0. An empty element clears a name taken from an earlier 84 element.
            const unsigned int kept = n < sizeof name - 1 ? n : sizeof name - 1;
            if (kept != 0)
                OSServices::memcpyQOR(name, sizeof name, v, kept);
            name[kept] = 0;
            nameLength = kept;
            break;
        }
        case 0x8B:
            // Three octets, big-endian: 01 02 03 give 0x010203.
            if (n == 3)
                value8B = (static_cast<std::uint32_t>(v[0]) << 16) |
                          (static_cast<std::uint32_t>(v[1]) << 8) | v[2];
            break;
        case 0xA5:
            // Elements of any other length are ignored whole, leaving every A5 field zero.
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
        default:
            break;
        }
    });
}

}  // namespace CNSLib
