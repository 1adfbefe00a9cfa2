// The key file of a digital-signature key: an object image header followed
// by records of its own codes (3 label, 18 CKA_ID, 17 the public key as two
// TLVs, modulus then public exponent) and, when the file is long enough, the
// cache counter. Parsed into plain byte strings for the token to set, and
// built from them for the card API to write.
#pragma once

#include <vector>

namespace storage {

struct DsKeyFileContents {
    std::vector<unsigned char> label;
    std::vector<unsigned char> id;
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> publicExponent;
    bool counterInFile = false;     // at least length + 4 bytes were read
    unsigned long cacheCounter = 0; // the 4 bytes after the records, least significant first
};

// Room a key file is made with for CKA_ID and CKA_LABEL: a later change of
// either up to these lengths is written in place, as a rewrite keeps the
// file's size.
constexpr unsigned long kDsKeyIdRoom = 40;
constexpr unsigned long kDsKeyLabelRoom = 64;

enum DsKeyRecordCode : unsigned short {
    kDsRecordLabel = 3,
    kDsRecordPublicKey = 17,
    kDsRecordId = 18,
};

// Parses bytesRead bytes of the key file. A length field of 6 or less:
// ckeFunctionFailed. Records are walked within the smaller of the length
// field and the bytes read; a record or an inner TLV that passes the end of
// what contains it: ckeGeneralError. Records of other codes are skipped.
DsKeyFileContents ParseDsKeyFile(const unsigned char* data, unsigned long bytesRead);

// Builds the key file ParseDsKeyFile reads back: the header (validity byte
// 0, the file id's high byte twice, its low byte, the length of header and
// records, the record count 3), the records label, CKA_ID and public key in
// that order, each with a zero flag byte (the modulus and exponent as TLVs
// of tag 02 whose values are their bytes as given), then cacheCounter least
// significant first; counterInFile is not looked at. Values too long for
// their 16-bit length fields: ckeGeneralError.
std::vector<unsigned char> EncodeDsKeyFile(unsigned short fileId, const DsKeyFileContents& contents);

}  // namespace storage
