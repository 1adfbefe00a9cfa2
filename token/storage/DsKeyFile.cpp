// Parsing the key file of a digital-signature key (see DsKeyFile.h).
#include "token/storage/DsKeyFile.h"

#include <algorithm>

#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"

namespace storage {

namespace {

constexpr unsigned long kHeaderSize = 7;
constexpr unsigned long kRecordHeaderSize = 5;

// Reads one TLV at *pos of value[0, end): one tag byte, then a length below
// 0x80, or 0x81 and one length byte, or any other byte and two length bytes.
std::vector<unsigned char> ReadTlv(const unsigned char* value, unsigned long end, unsigned long* pos)
{
    unsigned long p = *pos;
    if (end - p < 2)
        throw ckeGeneralError();
    ++p;  // tag
    unsigned long len = value[p++];
    if (len == 0x81) {
        if (end - p < 1)
            throw ckeGeneralError();
        len = value[p++];
    } else if (len >= 0x80) {
        if (end - p < 2)
            throw ckeGeneralError();
        len = GetBE16(value + p);
        p += 2;
    }
    if (len > end - p)
        throw ckeGeneralError();
    std::vector<unsigned char> out(value + p, value + p + len);
    *pos = p + len;
    return out;
}

}  // namespace

DsKeyFileContents ParseDsKeyFile(const unsigned char* data, unsigned long bytesRead)
{
    if (data == nullptr || bytesRead < kHeaderSize)
        throw ckeFunctionFailed();
    const unsigned long length = GetBE16(data + 4);
    if (length <= 6)
        throw ckeFunctionFailed();
    DsKeyFileContents out;
    if (bytesRead >= length + 4) {
        out.counterInFile = true;
        out.cacheCounter = GetLE32(data + length);
    }
    const unsigned long end = std::min(length, bytesRead);
    const unsigned int count = data[6];
    unsigned long pos = kHeaderSize;
    for (unsigned int i = 0; i < count; ++i) {
        if (pos > end || end - pos < kRecordHeaderSize)
            throw ckeGeneralError();
        const unsigned short code = GetBE16(data + pos);
        const unsigned long len = GetBE16(data + pos + 3);
        const unsigned long valueStart = pos + kRecordHeaderSize;
        if (len > end - valueStart)
            throw ckeGeneralError();
        const unsigned char* value = data + valueStart;
        switch (code) {
        case kDsRecordLabel:
            out.label.assign(value, value + len);
            break;
        case kDsRecordId:
            out.id.assign(value, value + len);
            break;
        case kDsRecordPublicKey: {
            unsigned long inner = 0;
            out.modulus = ReadTlv(value, len, &inner);
            out.publicExponent = ReadTlv(value, len, &inner);
            break;
        }
        default:
            break;
        }
        pos = valueStart + len;
    }
    return out;
}

}  // namespace storage
