// SHA-256, SHA-384 and SHA-512 of a byte string in one call. The rules are
// those of SHA1::ComputeDigest; only the digest length differs.
#pragma once

class SHA256 {
public:
    static constexpr unsigned int kDigestLength = 32;
    static void ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest);
};

class SHA384 {
public:
    static constexpr unsigned int kDigestLength = 48;
    static void ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest);
};

class SHA512 {
public:
    static constexpr unsigned int kDigestLength = 64;
    static void ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest);
};
