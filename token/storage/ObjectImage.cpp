// Attribute records and object images (see ObjectImage.h for the layout).
#include "token/storage/ObjectImage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "token/storage/ByteOrder.h"

namespace storage {

namespace {

// Lays out a PKCS#11 object as a card file image. The image has a header, then one record per
// stored attribute, then a 4-byte cache counter. Each record is a big-endian type, a flag byte, a
// big-endian length and the value, padded with 0xFF up to the attribute's reserved room.
// DumpWEFObjectAndCalculateHash sizes the image from CalcWEFObjectSize, writes the image-hash
// record first and then the other attributes using StoreAttribute, and hashes the result with the
// hash place zeroed. RestoreObjectImage reads the header, then hands each record to
// RestoreAttribute, which takes the 0xFF run after a value back as reserved room.
constexpr unsigned long kULongStoredLength = 4;

// The image hash attribute's record always holds exactly the 20-byte hash
// place. Were it shorter, the zeroed hash place would follow its value
// where the reader looks for 0xFF filler or the next record, and the image
// could not be read back.
bool IsImageHash(const CAttribute& attr)
{
    return attr.type == CKA_QOR_IMAGE_DATA;
}

// The room the value part of a record takes.
unsigned long ValueRoom(const CAttribute& attr)
{
    // The room is fixed for CK_ULONG values and the image hash; any other attribute keeps the
    // larger of its reserved and current length, so a shorter new value keeps its place.
    if (IsULongAttributeType(attr.type))
        return kULongStoredLength;
    if (IsImageHash(attr))
        return kImageHashLength;
    return std::max(attr.GetReservedLen(), attr.ulValueLen);
}

bool Reveals(const IPKCSObject* object, const CAttribute* attr)
{
    // An object that throws while answering is treated as not revealing the value, so the value is
    // written as 0xFF.
    try {
        return object->CanExtract(attr);
    } catch (const ckExcept&) {
        return false;
    }
}

}  // namespace

bool IsNeverStored(const CAttribute& attr)
{
    switch (attr.type) {
    case CKA_QOR_FILE_NAME:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
        return true;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
        // Modulus and public exponent are written only when the attribute is marked as kept in the
        // image.
        return !attr.IsStoredInImage();
    default:
        return false;
    }
}

unsigned short EncodeRecordType(CK_ATTRIBUTE_TYPE type)
{
    unsigned short stored = static_cast<unsigned short>(type & 0xFFFF);
    // Vendor types keep their low 15 bits plus bit 15, so 0x80000123 is stored as 0x8123 and
    // DecodeRecordType turns it back into 0x80000123.
    if (type & CKA_VENDOR_DEFINED)
        stored |= 0x8000;
    return stored;
}

CK_ATTRIBUTE_TYPE DecodeRecordType(unsigned short stored)
{
    if (stored & 0x8000)
        return CKA_VENDOR_DEFINED | (stored & 0x7FFF);
    return stored;
}

void StoreAttribute(const IPKCSObject* object, const CAttribute* attr, unsigned char* buffer,
                    unsigned long* position, unsigned long bufferLength, bool zeroValue)
{
    if (object == nullptr || attr == nullptr || buffer == nullptr || position == nullptr)
        throw ckeGeneralError();
    if (IsNeverStored(*attr))
        return;
    const bool isULong = IsULongAttributeType(attr->type);
    const unsigned long room = ValueRoom(*attr);
    if (room > 0xFFFF)
        throw ckeGeneralError();
    const unsigned long start = *position;
    // The record header and the full room must both fit before any byte is written.
    if (start > bufferLength || bufferLength - start < room + kRecordHeaderSize)
        throw ckeGeneralError();

    const bool isHash = IsImageHash(*attr);
    // The length field holds the full room for fixed-size values, but the actual value length
    // otherwise; the gap is filled with 0xFF below.
    const unsigned long length = (isULong || isHash) ? room : attr->ulValueLen;
    unsigned char* p = buffer + start;
    PutBE16(p, EncodeRecordType(attr->type));
    p[2] = static_cast<unsigned char>(attr->GetFlags() & 0xFF);
    PutBE16(p + 3, length);
    unsigned char* value = p + kRecordHeaderSize;
    if (!Reveals(object, attr)) {
        std::memset(value, 0xFF, length);
    } else if (zeroValue) {
        std::memset(value, 0, length);
    } else if (isULong) {
        // An object without a value yet stores zero rather than reading
        // past an empty buffer.
        CK_ULONG v = 0;
        ReadULongValue(attr, v);
        PutLE32(value, v);
    } else if (isHash) {
        const unsigned long n = attr->pValue ? std::min(attr->ulValueLen, length) : 0;
        if (n != 0)
            std::memcpy(value, attr->pValue, n);
        // A hash value shorter than the 20-byte room is padded with zeros, not 0xFF, since the
        // reader would take 0xFF for filler.
        std::memset(value + n, 0, length - n);
    } else if (length != 0) {
        std::memcpy(value, attr->pValue, length);
    }
    // Example: a 6-byte value with 10 bytes reserved writes length 6, then four 0xFF bytes.
    if (!isULong && room > length)
        std::memset(value + length, 0xFF, room - length);
    *position = start + kRecordHeaderSize + room;
}

unsigned long RestoreAttribute(IPKCSObject* object, const unsigned char* buffer, unsigned long* position,
                               unsigned long length)
{
    if (object == nullptr || buffer == nullptr || position == nullptr)
        throw ckeGeneralError();
    const unsigned long start = *position;
    if (start > length || length - start < kRecordHeaderSize)
        throw ckeGeneralError();
    const CK_ATTRIBUTE_TYPE type = DecodeRecordType(GetBE16(buffer + start));
    const unsigned char flags = buffer[start + 2];
    const unsigned long valueLen = GetBE16(buffer + start + 3);
    const unsigned long valueStart = start + kRecordHeaderSize;
    if (valueLen > length - valueStart)
        throw ckeGeneralError();
    // The object must already have an attribute of the stored type; an unknown type is a corrupt
    // record.
    CAttribute* attr = object->GetAttribute(type);
    if (attr == nullptr)
        throw ckeGeneralError();
    // A CK_ULONG kept in anything but its four bytes is a corrupt record.
    const bool isULong = IsULongAttributeType(type);
    if (isULong && valueLen != kULongStoredLength)
        throw ckeGeneralError();

    unsigned long end = valueStart + valueLen;
    // The 0xFF run after the value is taken as reserved room, which gives back the room
    // StoreAttribute padded.
    while (end < length && buffer[end] == 0xFF)
        ++end;

    attr->SetFlags(flags);
    // The offset recorded is that of the record's header, not of its value.
    attr->SetImageOffset(start);
    attr->SetReservedLen(end - valueStart);
    // A value the attribute refuses (a fixed-length one given filler after
    // a shorter value) is a corrupt record like any other.
    try {
        if (isULong) {
            // CK_ULONG values are kept least significant byte first.
            const CK_ULONG v = GetLE32(buffer + valueStart);
            attr->SetValue(&v, sizeof(v));
        } else {
            attr->SetValue(valueLen ? buffer + valueStart : nullptr, valueLen);
        }
    } catch (const ckExcept&) {
        throw ckeGeneralError();
    }
    *position = end;
    return end;
}

unsigned long CalcWEFObjectSize(const IPKCSObject* object)
{
    if (object == nullptr)
        throw ckeGeneralError();
    unsigned long total = 0;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const CAttribute* attr = it->second;
        if (attr == nullptr)
            throw ckeGeneralError();
        if (IsNeverStored(*attr))
            continue;
        const unsigned long room = ValueRoom(*attr);
        if (room > 0xFFFF)
            throw ckeGeneralError();
        // Only the records are counted; callers add kImageOverhead for the header and counter.
        total += kRecordHeaderSize + room;
        // The image length is a 16-bit field: header and counter must still fit.
        if (total > kImageMaxRecords)
            throw ckeGeneralError();
    }
    return total;
}

bool ComputeImageHash(const unsigned char* image, unsigned long length, unsigned char* hash,
                      unsigned short hashLength)
{
    // Only a 20-byte (SHA-1) or 16-byte (MD5) digest is made; any other length returns false and
    // leaves hash unwritten.
    if (hash == nullptr || (hashLength != SHA1::kDigestLength && hashLength != 16))
        return false;
    std::vector<unsigned char> copy(image, image + length);
    // An image shorter than the hash offset is hashed as it stands, with nothing zeroed.
    if (length > kImageHashOffset)
        std::fill(copy.begin() + kImageHashOffset,
                  copy.begin() + std::min(length, kImageHashOffset + kImageHashLength), 0);
    if (hashLength == SHA1::kDigestLength) {
        SHA1::ComputeDigest(copy.data(), length, hash);
    } else {
        class MD5 md5;
        md5.MD5_Update(copy.data(), length);
        md5.MD5_Final(hash);
    }
    return true;
}

void DumpWEFObjectAndCalculateHash(unsigned short fileId, const IPKCSObject* object, unsigned long cacheCounter,
                                   unsigned char* buffer, unsigned short* bufferLength, unsigned char* hash,
                                   unsigned short* hashLength)
{
    if (object == nullptr || bufferLength == nullptr)
        throw ckeGeneralError();
    const unsigned long total = CalcWEFObjectSize(object) + kImageOverhead;
    // A missing or too small buffer sets both lengths to 0 and writes nothing.
    if (buffer == nullptr || *bufferLength < total) {
        *bufferLength = 0;
        if (hashLength != nullptr)
            *hashLength = 0;
        return;
    }
    *bufferLength = static_cast<unsigned short>(total);
    // Where the records end is both where the counter goes and the value of the length field.
    const unsigned long recordsEnd = total - kImageCounterSize;

    unsigned long position = kImageHeaderSize;
    unsigned int count = 0;
    // The image-hash attribute, if the object has one, is always stored first and only once.
    for (auto it = object->begin(); it != object->end(); ++it) {
        CAttribute* attr = it->second;
        if (attr == nullptr)
            throw ckeGeneralError();
        if (attr->type != CKA_QOR_IMAGE_DATA)
            continue;
        attr->SetImageOffset(position);
        StoreAttribute(object, attr, buffer, &position, recordsEnd, false);
        ++count;
        // The hash of the image is computed with its own place zeroed.
        if (position > kImageHashOffset)
            std::memset(buffer + kImageHashOffset, 0,
                        std::min(position, kImageHashOffset + kImageHashLength) - kImageHashOffset);
        break;
    }
    // The remaining stored attributes follow in the object's iteration order.
    for (auto it = object->begin(); it != object->end(); ++it) {
        CAttribute* attr = it->second;
        if (attr == nullptr)
            throw ckeGeneralError();
        if (attr->type == CKA_QOR_IMAGE_DATA || IsNeverStored(*attr))
            continue;
        attr->SetImageOffset(position);
        // A secret key's value is kept only as the object reveals it: the
        // card does not give its keys back, and an extractable key's value
        // must read the same in every process.
        StoreAttribute(object, attr, buffer, &position, recordsEnd, false);
        ++count;
    }
    // The record count must fit the single header byte.
    if (count > 0xFF)
        throw ckeGeneralError();

    buffer[0] = 0x00;
    // The file id's high byte is written twice, then its low byte, the same header layout
    // EncodeDsKeyFile builds.
    buffer[1] = static_cast<unsigned char>(fileId >> 8);
    buffer[2] = static_cast<unsigned char>(fileId >> 8);
    buffer[3] = static_cast<unsigned char>(fileId);
    PutBE16(buffer + 4, recordsEnd);
    buffer[6] = static_cast<unsigned char>(count);
    PutLE32(buffer + recordsEnd, cacheCounter);

    if (hash != nullptr && hashLength != nullptr)
        ComputeImageHash(buffer, total, hash, *hashLength);
}

// Applies every template value to the object itself before measuring, so the object keeps the new
// values after this returns.
unsigned long GetEnlargedFileSize(IPKCSObject* object, const CK_ATTRIBUTE* pTemplate, unsigned long count)
{
    if (object == nullptr || (pTemplate == nullptr && count != 0))
        throw ckeGeneralError();
    for (unsigned long i = 0; i < count; ++i) {
        CAttribute* attr = object->GetAttribute(pTemplate[i].type);
        if (attr == nullptr)
            throw ckeAttributeTypeInvalid();
        object->SetAttributeValue(attr, nullptr, pTemplate[i].pValue, pTemplate[i].ulValueLen, false, false, false);
    }
    // Setting a value has raised each reserved length to cover it.
    unsigned long total = kImageOverhead;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const CAttribute* attr = it->second;
        if (attr == nullptr)
            throw ckeGeneralError();
        if (IsNeverStored(*attr))
            continue;
        const bool fixedRoom = IsULongAttributeType(attr->type) || IsImageHash(*attr);
        // Other attributes are counted at their reserved length, which the values just set have
        // raised.
        total += kRecordHeaderSize + (fixedRoom ? ValueRoom(*attr) : attr->GetReservedLen());
    }
    return total;
}

unsigned long GetObjectSizeOnToken(IPKCSObject* object)
{
    if (object == nullptr)
        throw ckeGeneralError();
    // The total is cut to 32 bits.
    return static_cast<unsigned long>(static_cast<std::uint32_t>(object->GetSize() + kImageOverhead));
}

ImageHeader ParseImageHeader(const unsigned char* data, unsigned long bytesRead)
{
    if (data == nullptr || bytesRead < kImageHeaderSize)
        throw ckeFunctionFailed();
    ImageHeader h{};
    h.fileId = GetBE16(data + 2);
    h.length = GetBE16(data + 4);
    h.count = data[6];
    // A length beyond what the card gave back would make the records be
    // read from bytes that were never read.
    if (h.length < kImageHeaderSize || h.length > bytesRead)
        throw ckeFunctionFailed();
    // The counter is taken only when exactly length + 4 bytes were read. For a length of 165, 169
    // bytes give the counter at offset 165, but 170 bytes give none.
    h.counterInFile = bytesRead == h.length + kImageCounterSize;
    h.cacheCounter = h.counterInFile ? GetLE32(data + h.length) : 0;
    return h;
}

ImageHeader RestoreObjectImage(IPKCSObject* object, const unsigned char* data, unsigned long bytesRead)
{
    const ImageHeader h = ParseImageHeader(data, bytesRead);
    unsigned long position = kImageHeaderSize;
    // Records are read from just after the header, bounded by the length field, and any corrupt
    // one throws out of the whole restore.
    for (unsigned int i = 0; i < h.count; ++i)
        RestoreAttribute(object, data, &position, h.length);
    return h;
}

}  // namespace storage
