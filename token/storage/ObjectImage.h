// The attribute record and the object image: how an object's attributes are
// laid out in its card file, the sizes that follow from that layout, and the
// hash that lets a cached image be trusted. Free functions over an object;
// the token's virtual operations of the same names call them.
//
// Image: 7-byte header (validity byte, file identifier high byte twice, low
// byte, big-endian length of header plus records, record count), the
// records, then the 32-bit cache counter least significant byte first.
// Record: big-endian 16-bit type (bit 15 stands for the vendor bit 31), the
// low 8 flag bits, big-endian 16-bit value length, the value, 0xFF filler up
// to the reserved length.
#pragma once

#include "objects/PKCSObject.h"
#include "platform/cryptoki.h"

namespace storage {

constexpr unsigned long kImageHeaderSize = 7;
// The validity byte of a file made for a new object until the last write of
// its creation: a call cut before then leaves a file that no reader takes
// for an object. 0 marks a finished object, 1 one being changed.
constexpr unsigned char kImageBeingMade = 0x02;
// A generated pair's public key whose private key (in the private
// directory, at the position in the low seven bits) is not yet marked
// finished: it counts as finished once that key does, so that one write
// makes the whole pair.
constexpr unsigned char kImageAwaitsPrivateKey = 0x80;
// The same for a private key in the public key's own (public or protected)
// directory, at an index place (0x40-0x7F): the validity byte is that place.
constexpr unsigned char kImageAwaitsKeyBesideFirst = 0x40;
// The same for a private key named by the second header byte, which a
// finished file gives the file id's high byte again: a signature key by its
// existence-map entry, or a key in the public directory by its place (bit
// 7 set: the protected directory). Both bytes are put back together.
constexpr unsigned char kImageAwaitsSignatureKey = 0x03;
constexpr unsigned char kImageAwaitsKeyAcross = 0x04;
constexpr unsigned long kImageCounterSize = 4;
constexpr unsigned long kImageOverhead = kImageHeaderSize + kImageCounterSize;
constexpr unsigned long kImageMaxLength = 0xFFFF;  // every image buffer holds this much
constexpr unsigned long kImageMaxRecords = kImageMaxLength - kImageOverhead;  // 65524
constexpr unsigned long kRecordHeaderSize = 5;
constexpr unsigned long kImageHashOffset = 12;  // value of the image hash attribute
constexpr unsigned long kImageHashLength = 20;

// Attributes that never get a record: the file name (it is the card file's
// own name), CKA_ALWAYS_AUTHENTICATE, the RSA private parts and, when the
// object keeps them on its key file, the modulus and public exponent.
bool IsNeverStored(const CAttribute& attr);

unsigned short EncodeRecordType(CK_ATTRIBUTE_TYPE type);
CK_ATTRIBUTE_TYPE DecodeRecordType(unsigned short stored);

// Writes one attribute's record at *position, moving *position past it; an
// attribute that is never stored writes nothing. A value the object refuses
// to reveal is written as 0xFF bytes of its length, zeroValue writes zeros.
// Too long a value or too small a buffer: ckeGeneralError, *position kept.
void StoreAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned char* buffer,
                    unsigned long* position, unsigned long bufferLength, bool zeroValue);

// Reads the record at *position (records end at `length`, the image's
// counter offset) into the object's attribute of that type: flag word,
// image offset, reserved length (value plus filler) and value. Answers and
// stores the position after the filler. Any violation: ckeGeneralError.
unsigned long RestoreAttribute(IPKCSObject* object, const unsigned char* buffer, unsigned long* position,
                               unsigned long length);

// Total length of the object's records. A value part above 0xFFFF or a
// total that would not leave room for header and counter in a 16-bit image
// (above 65524): ckeGeneralError.
unsigned long CalcWEFObjectSize(const IPKCSObject* object);

// Builds the object's image for card file fileId with cacheCounter at its
// end. *bufferLength: in, the room; out, the image length, or 0 when the
// image does not fit (nothing written, and *hashLength set to 0 so that a
// caller never takes a stale hash for the image's). With hash and
// hashLength both given: *hashLength 20 gives SHA-1, 16 MD5, anything else
// no hash. The image hash attribute's record comes first so that its value
// sits at offsets 12-31, which are written as zeros.
void DumpWEFObjectAndCalculateHash(unsigned short fileId, const IPKCSObject* object, unsigned long cacheCounter,
                                   unsigned char* buffer, unsigned short* bufferLength, unsigned char* hash,
                                   unsigned short* hashLength);

// Hash of an image as the card and the host cache keep it: over all bytes
// with offsets 12-31 taken as zero. hashLength 20: SHA-1, 16: MD5; any
// other length computes nothing and answers false.
bool ComputeImageHash(const unsigned char* image, unsigned long length, unsigned char* hash,
                      unsigned short hashLength);

// Applies the template to the object in memory (a type it lacks:
// ckeAttributeTypeInvalid) and answers the image length it then needs.
unsigned long GetEnlargedFileSize(IPKCSObject* object, const CK_ATTRIBUTE* pTemplate, unsigned long count);

// The object's own size plus header and counter.
unsigned long GetObjectSizeOnToken(IPKCSObject* object);

// What the header of an image read from a card file or a cache says.
struct ImageHeader {
    unsigned short fileId;     // offsets 2-3
    unsigned long length;      // offsets 4-5: end of the records, offset of the counter
    unsigned char count;       // records
    bool counterInFile;        // the bytes read end exactly at the counter's end
    unsigned long cacheCounter;
};

// Checks the header of `bytesRead` bytes: a length below 7 or beyond the
// bytes actually read: ckeFunctionFailed.
ImageHeader ParseImageHeader(const unsigned char* data, unsigned long bytesRead);

// ParseImageHeader, then every record restored into the object.
ImageHeader RestoreObjectImage(IPKCSObject* object, const unsigned char* data, unsigned long bytesRead);

}  // namespace storage
