// Parsing and building the key file of a digital-signature key (see
// DsKeyFile.h).
#include "token/storage/DsKeyFile.h"

#include <algorithm>

#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"

namespace storage {

namespace {

// Reads and writes the key file of a digital-signature key: a 7-byte header, then 5-byte records
// (16-bit code, a flag byte, 16-bit length, value), then a 4-byte counter. EncodeDsKeyFile nests
// the modulus and exponent as TLVs inside the public-key record using PutTlv, and wraps each
// record using PutRecord. ParseDsKeyFile walks the records within the length field and opens the
// public-key record using ReadTlv. Every length check throws rather than reading past the bytes
// given.
constexpr unsigned long kHeaderSize = 7;
constexpr unsigned long kRecordHeaderSize = 5;

// Reads one TLV at *pos of value[0, end): one tag byte, then a length below
// 0x80, or 0x81 and one length byte, or any other byte and two length bytes.
std::vector<unsigned char> ReadTlv(const unsigned char* value, unsigned long end, unsigned long* pos)
{
    // Works on a copy of the position and stores it back only on success, so a throw leaves *pos
    // where it was.
    unsigned long p = *pos;
    if (end - p < 2)
        throw ckeGeneralError();
    ++p;  // tag
    // A length byte below 0x80 is the length itself, so 0x05 gives five value bytes.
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
    // The value must end inside value[0, end), else the TLV overruns what contains it.
    if (len > end - p)
        throw ckeGeneralError();
    std::vector<unsigned char> out(value + p, value + p + len);
    *pos = p + len;
    return out;
}

// The reader accepts any tag; 02 keeps the file readable as integers.
constexpr unsigned char kTlvTag = 0x02;

void PutTlv(std::vector<unsigned char>& out, const std::vector<unsigned char>& value)
{
    // Writes the shortest length form: 200 gives 81 C8 and 300 gives 82 01 2C, both of which
    // ReadTlv reads back.
    const std::size_t len = value.size();
    if (len > 0xFFFF)
        throw ckeGeneralError();
    out.push_back(kTlvTag);
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(len >> 8));
        out.push_back(static_cast<unsigned char>(len));
    }
    out.insert(out.end(), value.begin(), value.end());
}

void PutRecord(std::vector<unsigned char>& out, unsigned short code,
               const std::vector<unsigned char>& value)
{
    if (value.size() > 0xFFFF)
        throw ckeGeneralError();
    // The third header byte is the record's flag byte, always zero here.
    const unsigned char head[kRecordHeaderSize] = {
        static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code), 0,
        static_cast<unsigned char>(value.size() >> 8), static_cast<unsigned char>(value.size())};
    out.insert(out.end(), head, head + kRecordHeaderSize);
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::vector<unsigned char> EncodeDsKeyFile(unsigned short fileId, const DsKeyFileContents& contents)
{
    std::vector<unsigned char> publicKey;
    PutTlv(publicKey, contents.modulus);
    PutTlv(publicKey, contents.publicExponent);

    // Header bytes 4 and 5 are filled in once all records are appended and their total is known.
    std::vector<unsigned char> out(kHeaderSize, 0);
    out[1] = static_cast<unsigned char>(fileId >> 8);
    out[2] = static_cast<unsigned char>(fileId >> 8);
    out[3] = static_cast<unsigned char>(fileId);
    out[6] = 3;
    PutRecord(out, kDsRecordLabel, contents.label);
    PutRecord(out, kDsRecordId, contents.id);
    PutRecord(out, kDsRecordPublicKey, publicKey);
    // The length field is also where the counter starts, so it must fit 16 bits.
    if (out.size() > 0xFFFF)
        throw ckeGeneralError();
    // Example: a 5-byte label, a 2-byte id, a 128-byte modulus and a 3-byte exponent give a
    // public-key value of 131 + 5 = 136 bytes. The records then take 10 + 7 + 141 = 158 bytes, so
    // the length field is 165 and the file is 169 bytes.
    PutBE16(out.data() + 4, static_cast<std::uint32_t>(out.size()));
    out.resize(out.size() + 4);
    // The counter is written least significant byte first, right after the records at offset
    // length.
    PutLE32(out.data() + out.size() - 4, contents.cacheCounter);
    return out;
}

DsKeyFileContents ParseDsKeyFile(const unsigned char* data, unsigned long bytesRead)
{
    if (data == nullptr || bytesRead < kHeaderSize)
        throw ckeFunctionFailed();
    // The length field counts the header and the records but not the trailing counter.
    const unsigned long length = GetBE16(data + 4);
    if (length <= 6)
        throw ckeFunctionFailed();
    DsKeyFileContents out;
    // Only when at least length + 4 bytes were read does the counter sit at offset length; any
    // bytes past that are ignored.
    if (bytesRead >= length + 4) {
        out.counterInFile = true;
        out.cacheCounter = GetLE32(data + length);
    }
    // A short read can still be parsed; records are bounded by whichever ends first.
    const unsigned long end = std::min(length, bytesRead);
    const unsigned int count = data[6];
    unsigned long pos = kHeaderSize;
    for (unsigned int i = 0; i < count; ++i) {
        // Testing pos > end first keeps end - pos from wrapping.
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
            // The modulus comes first and the exponent second, both read within this record's
            // value; any bytes after the exponent are ignored.
            out.modulus = ReadTlv(value, len, &inner);
            out.publicExponent = ReadTlv(value, len, &inner);
            break;
        }
        default:
            break;
        }
        // The next record starts right after this value, with no filler skipped.
        pos = valueStart + len;
    }
    return out;
}

}  // namespace storage
