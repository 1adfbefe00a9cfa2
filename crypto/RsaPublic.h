// Public-key RSA with a key given as its modulus and public exponent, and
// random bytes from OpenSSL's generator: what the card API needs to hand a
// card fresh secrets that only the card can read.
#pragma once

#include <vector>

namespace CryptoServices {

// Encrypts length bytes of message under the public key (modulus and
// exponent big-endian, leading zeros allowed) with PKCS#1 v1.5 encryption
// padding; the cryptogram is as long as the modulus. A message too long
// for the key: ckeDataLenRange. A key OpenSSL does not take, or a failure
// of OpenSSL: ckeGeneralError. Null pointers with a length: ckeArgumentsBad.
std::vector<unsigned char> RsaPublicEncrypt(const unsigned char* modulus, unsigned long modulusLength,
                                            const unsigned char* exponent,
                                            unsigned long exponentLength,
                                            const unsigned char* message, unsigned long length);

// Fills buffer with count bytes from OpenSSL's random generator; a generator
// that cannot serve: ckeGeneralError.
void RandomBytes(unsigned char* buffer, unsigned long count);

} // namespace CryptoServices
