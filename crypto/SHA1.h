// SHA-1 of a byte string in one call. ComputeDigest is static: call it as
// SHA1::ComputeDigest, which also works in files that include OpenSSL's
// <openssl/sha.h> (whose function SHA1 hides the class name alone).
#pragma once

class SHA1 {
public:
    static constexpr unsigned int kDigestLength = 20;

    // Writes the 20-byte digest of length bytes at data. data may be null
    // only when length is 0; a null digest throws ckeArgumentsBad.
    static void ComputeDigest(const unsigned char* data, unsigned long length, unsigned char* digest);
};
