/*
 * Every public Des operation funnels into Ede3Ecb, which checks the length and pointers, assembles
 * a 24-byte triple-DES key, and runs one DesContext pass while holding Des::s_lock. Single DES
 * passes one key three times and two-key triple DES passes k1,k2,k1, so all variants share one
 * cipher setup.
 */
#include "crypto/Des.h"

#include <cstring>

#include "crypto/DesContext.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"

std::mutex Des::s_lock;

namespace {

constexpr int kBlock = 8;
constexpr int kKey = 8;

void Ede3Ecb(const char* k1, const char* k2, const char* k3, bool encrypt,
             const char* input, int length, char* output)
{
    // The explicit sign test is needed because -8 % 8 is 0 in C++; a length of 20 leaves 4 and is
    // refused, as ckeDataLenRange when encrypting.
    if (length < 0 || length % kBlock != 0) {
        if (encrypt)
            throw ckeDataLenRange();
        throw ckeEncryptedDataLenRange();
    }
    if (length == 0)
        return;
    if (k1 == nullptr || k2 == nullptr || k3 == nullptr || input == nullptr || output == nullptr)
        throw ckeArgumentsBad();

    // The key is laid out as k1|k2|k3, the order DesContext takes for a 24-byte key.
    unsigned char key[3 * kKey];
    std::memcpy(key, k1, kKey);
    std::memcpy(key + kKey, k2, kKey);
    std::memcpy(key + 2 * kKey, k3, kKey);
    // The copy is wiped whether the cipher pass returns or throws.
    try {
        std::lock_guard<std::mutex> hold(Des::s_lock);
        DesContext(key, sizeof key, encrypt)
            .run(reinterpret_cast<const unsigned char*>(input), static_cast<unsigned int>(length),
                 reinterpret_cast<unsigned char*>(output));
    } catch (...) {
        WipeBytes(key, sizeof key);
        throw;
    }
    WipeBytes(key, sizeof key);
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
