// The token database's tagged-value form: records of a big-endian 16-bit
// tag, a one-byte length and the value, back to back. TagBuffer finds, reads
// and sets values in one such buffer, whether a process's working buffer
// (1000 bytes) or an image in the shared area (201 bytes); 32-bit values are
// big-endian. The shared-image helpers decide what may be shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace storage {

constexpr std::size_t kDbWorkingSize = 1000;  // a file is read into this much
constexpr std::size_t kDbRecordHeader = 3;
constexpr std::size_t kDbMaxValue = 0xFF;

// Database tags and the file that keeps each.
enum DbTag : unsigned short {
    kTagCardSettings = 704,
    kTagCardType = 705,
    kTagUserPinRules = 706,
    kTagSoPinRules = 707,
    kTagUserPinChangeState = 708,
    kTagTicketLifetime = 709,
    kTagUserPinValidity = 710,
    kTagUserPinStartDate = 711,
    kTagBio712 = 712,
    kTagBioImageQuality = 713,
    kTagBioPrecision = 714,
    kTagBioMaxFingers = 715,
    kTagBio716 = 716,
    kTagBioUnlockLimit = 717,
    kTagForcedChangeMoment = 718,
    kTagChangeAfterUnlock = 719,
    kTagDefaultFinger = 720,
    kTagUserPinRepeatLimits = 721,
    kTagSoPinRepeatLimits = 722,
    kTagDsSettings = 723,
};

enum class DbFile { EEED, EEEE, EEEF };
DbFile FileOfTag(unsigned short tag);

class TagBuffer {
public:
    // data holds capacity bytes; *length is the used part. A length beyond
    // the capacity (a corrupt shared area) is taken as the capacity.
    TagBuffer(unsigned char* data, std::size_t capacity, std::uint16_t* length);

    std::size_t Length() const;

    // The first record with the tag: its value and length. The walk stops at
    // a record that does not fit the used length, so a truncated record is
    // never read: false.
    bool Find(unsigned short tag, const unsigned char** value, std::size_t* valueLen) const;
    // As Find; missing: ckeDataInvalid.
    const unsigned char* GetValue(unsigned short tag, std::size_t* valueLen) const;
    // An existing record keeps its length and takes the new bytes at its
    // start (a longer value: ckeDataLenRange). A new record is appended; one
    // that would not fit the buffer, or a value longer than 255 bytes:
    // ckeDataLenRange. The buffer is unchanged whenever it throws.
    void SetValue(unsigned short tag, const void* value, std::size_t valueLen);

    // First value byte (empty value: ckeDataInvalid), or the value as one
    // big-endian number over its whole length (its low 32 bits).
    unsigned char GetUnsignedChar(unsigned short tag) const;
    std::uint32_t GetUnsignedInt(unsigned short tag) const;
    void SetUnsignedChar(unsigned short tag, unsigned char value);
    void SetUnsignedInt(unsigned short tag, std::uint32_t value);

private:
    // Offset of the record with the tag, or -1; the walk ends at the first
    // record that does not fit.
    long Locate(unsigned short tag) const;

    unsigned char* m_data;
    std::size_t m_capacity;
    std::uint16_t* m_length;
};

// A shared image's length as stored, bounded to the image's size.
std::uint16_t SharedImageLength(std::uint16_t stored);

// Puts a file's contents read from the card into a shared image when they
// fit its 201 bytes (image, length and valid flag set: true). A longer file
// leaves the image untouched and is not shared (false): the process keeps
// it in its working buffer.
bool ShareFileContents(const unsigned char* data, std::size_t length, unsigned char* image,
                       std::uint16_t* imageLength, std::uint8_t* imageValid);

// The used part of a database file as the card gives it back: records up
// to the first all-zero record header. A file is made larger than its
// records and filled with zeros; no tag is 0, so zeros after the last
// record are room, not records, and new records are appended there.
std::size_t DbContentLength(const unsigned char* data, std::size_t length);

// Copies a file's contents (at most 1000 bytes) into a working buffer.
void KeepFileContents(const unsigned char* data, std::size_t length, unsigned char* working,
                      std::uint16_t* workingLength);

}  // namespace storage
