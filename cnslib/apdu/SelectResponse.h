// Records of the parts of a SELECT answer (the FCI of a DF, an EF or a
// security object, BSO) that the card layer above uses.
//
// The parsing constructors take the response and the number of octets
// actually received, and never read past that count. A response that does not
// start with the FCI template tag 6F, or is too short to hold the template's
// length octet, throws the text "Unrecognized buffer" (as const char*). Inside
// the template, elements of unknown tag or of a length the record does not
// accept are skipped; an element running past the template or past the
// received octets ends the walk, keeping what was parsed before it.
// Numbers are big-endian on the card and native in the records.
#pragma once

#include <cstdint>

namespace CNSLib {

struct SelectDFResponseStruct {
    SelectDFResponseStruct();
    SelectDFResponseStruct(const unsigned char* response, unsigned int length);

    std::uint16_t totalSize;            // 81
    std::uint8_t descriptor;            // 82
    std::uint16_t fid;                  // 83
    unsigned char name[16];             // 84
    std::uint32_t nameLength;           // octets of name before its first zero
    std::uint16_t a5Words[4];           // A5: [2] first EF, [3] first BSO
    unsigned char securityAttributes[9];  // 86
    unsigned char cbData[16];           // CB
    std::uint32_t totalMemory;          // 85 or 87
    std::uint32_t freeContigMemory;     // 85 or 87
};

struct SelectEFResponseStruct {
    SelectEFResponseStruct();
    SelectEFResponseStruct(const unsigned char* response, unsigned int length);

    std::uint16_t fileSize;             // 80
    std::uint8_t descriptor;            // 82, first octet
    std::uint8_t descriptorByte3;       // 82, third octet
    std::uint16_t fid;                  // 83
    unsigned char securityAttributes[9];  // 86
    std::uint8_t hasSfi;                // 88: 1 when non-zero
    unsigned char cbData[24];           // CB
    std::uint16_t nextFid;              // A5, 0 ends the chain
};

struct SelectBSOResponseStruct {
    SelectBSOResponseStruct();
    SelectBSOResponseStruct(const unsigned char* response, unsigned int length);

    std::uint16_t dataSize;             // 80
    std::uint16_t bsoId;                // 83
    unsigned char name[33];             // 84, at most 32 octets, zero-terminated
    std::uint32_t nameLength;           // octets kept in name
    std::uint32_t value8B;              // 8B, three octets
    unsigned char securityAttributes[9];  // 86
    unsigned char cbData[24];           // CB
    std::uint16_t nextBsoId;            // A5 octets 1-2, 0 ends the chain
    std::uint16_t a5Word2;              // A5 octets 3-4
    std::uint16_t a5Word3;              // A5 octets 5-6
    unsigned char a5Bytes[4];           // A5 octets 7-10
    std::uint16_t a5Word4;              // A5 octets 11-12
    std::uint8_t retryLimit;            // A5 octet 13 (14-octet form only)
    std::uint8_t retryUsed;             // A5 octet 14 (14-octet form only)
};

}  // namespace CNSLib
