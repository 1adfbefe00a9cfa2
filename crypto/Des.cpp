#include "crypto/Des.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/OpenSslGuard.h"
#include "platform/ckExcept.h"

std::mutex Des::s_lock;

namespace {

constexpr int kBlock = 8;
constexpr int kKey = 8;

// Every variant runs as DES-EDE3 (E k3 . D k2 . E k1): single DES is K,K,K and
// two-key triple DES is K1,K2,K1. This keeps single DES in the default
// provider, so nothing has to load OpenSSL's legacy provider.
void Ede3Ecb(const char* k1, const char* k2, const char* k3, bool encrypt,
             const char* input, int length, char* output)
{
    if (length < 0 || length % kBlock != 0) {
        if (encrypt)
            throw ckeDataLenRange();
        throw ckeEncryptedDataLenRange();
    }
    if (length == 0)
        return;
    if (k1 == nullptr || k2 == nullptr || k3 == nullptr || input == nullptr || output == nullptr)
        throw ckeArgumentsBad();

    unsigned char key[3 * kKey];
    std::memcpy(key, k1, kKey);
    std::memcpy(key + kKey, k2, kKey);
    std::memcpy(key + 2 * kKey, k3, kKey);

    std::lock_guard<std::mutex> hold(Des::s_lock);
    const bool ok = CryptoInternal::CipherUnpadded(EVP_des_ede3_ecb(), key, nullptr, encrypt,
                                                   reinterpret_cast<const unsigned char*>(input), length,
                                                   reinterpret_cast<unsigned char*>(output));
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        throw ckeGeneralError();
}

} // namespace

void Des::DesEncryptECB(char* key, char* input, int length, char* output)
{
    Ede3Ecb(key, key, key, true, input, length, output);
}

void Des::DesDecryptECB(char* key, char* input, int length, char* output)
{
    Ede3Ecb(key, key, key, false, input, length, output);
}

void Des::DesEncrypt2ECB(char* key1, char* key2, char* input, int length, char* output)
{
    Ede3Ecb(key1, key2, key1, true, input, length, output);
}

void Des::DesDecrypt2ECB(char* key1, char* key2, char* input, int length, char* output)
{
    Ede3Ecb(key1, key2, key1, false, input, length, output);
}

void Des::DesEncrypt3ECB(char* key1, char* key2, char* key3, char* input, int length, char* output)
{
    Ede3Ecb(key1, key2, key3, true, input, length, output);
}

void Des::DesDecrypt3ECB(char* key1, char* key2, char* key3, char* input, int length, char* output)
{
    Ede3Ecb(key1, key2, key3, false, input, length, output);
}
