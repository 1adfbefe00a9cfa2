// Host-environment services of the token: byte order of stored values and
// the host-side cache of card objects.
#pragma once

class NSEnvServices {
public:
    // Stored 32-bit values are kept least significant byte first: the value
    // unchanged on a little-endian host, its bytes reversed on a big-endian
    // one (the host order is tested at run time).
    static unsigned int ByteSwap(unsigned int value);
    static unsigned long ByteSwap(unsigned long value);

    // Object cache files under "$HOME/.qor/certs", one per object, named by
    // the token's serial number, the object kind and its file identifier.
    // A kind is cached when the QOR_PKCS_CACHE_CERT mask enables it (kind 2,
    // public: bit 0 or 1; kind 1, private: bit 2). None of these throws.

    // Reads at most *length bytes into buffer and sets *length to the count
    // read; 0 when the kind is not cached or on any failure.
    static void ReadObjectFromFile(unsigned int kind, const char* serialNumber,
                                   unsigned short fileId, unsigned char* buffer,
                                   unsigned short* length);
    // Stores the bytes as the object's cache file.
    static void WriteObjectToFile(unsigned int kind, const char* serialNumber,
                                  unsigned short fileId, const unsigned char* buffer,
                                  unsigned long length);
    // Deletes the cache files of the objects at that position (the low byte
    // of the file identifier).
    static void DeleteObjectFile(unsigned int kind, const char* serialNumber,
                                 unsigned int objectIndex);
};
