// The card's cryptography on OpenSSL: RSA keys from their parts, PKCS#1
// signing and enciphering, key generation, hashing, elliptic-curve keys on
// explicit curve parameters and key agreement. Numbers are big-endian byte
// strings. Nothing here touches OpenSSL's global state.
#pragma once

#include "cardsim/CardState.h"

#include <string>

namespace CardSim {
namespace CardCrypto {

Bytes randomBytes(size_t n);

struct RsaKey {
    Bytes n, e, d, p, q, dp, dq, qinv;
    bool hasPrivate() const { return !d.empty() || (!p.empty() && !q.empty()); }
};

// Fills in what follows from the parts at hand: n from p and q, e from dP
// when missing, d from e, p and q; the CRT exponents from d. False when the
// parts do not make a key.
bool completeRsaKey(RsaKey& key);
// A new key pair of bits bits with the public exponent e (empty: 65537).
bool generateRsaKey(unsigned bits, const Bytes& e, RsaKey& out);
// The private operation: PKCS#1 v1.5 block type 1 over data, or the raw
// operation when the data are exactly as long as the modulus.
bool rsaSign(const RsaKey& key, const Bytes& data, Bytes& signature);
// PKCS#1 v1.5 decipherment of a cryptogram as long as the modulus.
bool rsaDecrypt(const RsaKey& key, const Bytes& cryptogram, Bytes& plain);
// PKCS#1 v1.5 encipherment with the public key.
bool rsaEncrypt(const RsaKey& key, const Bytes& plain, Bytes& cryptogram);

// The card's hash algorithms by number: 1 SHA-1, 2 MD5, 3 SHA-384,
// 4 SHA-256, 5 RIPEMD-160, 6 SHA-512. Null for an unknown number.
const char* hashName(uint8_t algorithm);
// False when the algorithm is unknown or not available.
bool hash(uint8_t algorithm, const Bytes& data, Bytes& digest);
// The DER DigestInfo prefix of an algorithm (empty when it has none).
Bytes digestInfoPrefix(uint8_t algorithm);

// A prime curve given by its parameters (the curve data object's parts).
struct EccCurve {
    Bytes p, a, b, generator, order;  // generator: uncompressed point 04 X Y
};
bool generateEccKey(const EccCurve& curve, Bytes& privateKey, Bytes& publicPoint);
// The x coordinate of privateKey times the peer's point.
bool eccAgree(const EccCurve& curve, const Bytes& privateKey, const Bytes& peerPoint,
              Bytes& secret);

// A self-signed X.509 certificate (DER) for the key, SHA-256 with RSA, with
// the common name cn, valid for ten years from now.
bool selfSignedCertificate(const RsaKey& key, const std::string& cn, Bytes& der);
// A certificate (DER) for the public key of subject, named CN=cn, issued
// and signed (SHA-256) by issuer (a key with its private part) named
// CN=issuerCn.
bool issuedCertificate(const RsaKey& subject, const std::string& cn, const RsaKey& issuer,
                       const std::string& issuerCn, Bytes& der);
// The subject and issuer names (DER) and the serial number (a DER INTEGER)
// of a certificate (DER); false when der is none.
bool certificateNames(const Bytes& der, Bytes& subject, Bytes& issuer, Bytes& serial);

// Triple-DES (16 or 24-byte key) or single-DES (8) CBC with a zero IV over
// data that are a multiple of 8 bytes long.
bool desEncrypt(const Bytes& key, const Bytes& data, Bytes& out);

}  // namespace CardCrypto
}  // namespace CardSim
