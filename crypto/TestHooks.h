// Hooks the crypto tests use to reach what a running module never does.
// Internal: not part of the module's interface and never called by it.
#pragma once

#include "crypto/CryptoRSA.h"

namespace qor_test {

// Replaces rsa's key pair by the RSA private key in der (PKCS#1 or PKCS#8
// DER), so that a test can decrypt a ciphertext computed beforehand. False,
// with rsa unchanged, when der holds no RSA private key.
bool LoadRsaKey(CryptoServices::CCryptoRSA& rsa, const unsigned char* der, unsigned long length);

}  // namespace qor_test
