// The DES engine: ECB over 8-byte blocks with 8-byte keys, as single DES or
// as triple DES with two or three keys.
//
// For every operation:
// - input and output may be the same buffer (in-place); other overlaps are
//   not supported;
// - length is the number of bytes, a multiple of 8 (the caller pads);
//   a negative length or one that is not a multiple of 8 is refused before
//   anything is written: ckeDataLenRange for encryption,
//   ckeEncryptedDataLenRange for decryption;
// - length 0 does nothing;
// - a null key, input or output with a non-zero length throws ckeArgumentsBad;
// - key parity bits are ignored and weak keys are not refused.
//
// Each operation builds its cipher state at the start and wipes it at the end,
// and runs under Des::s_lock; the object itself holds no state, so any number
// of objects may be used from any threads.
#pragma once

#include <mutex>

class Des {
public:
    Des() = default;

    // Single DES.
    void DesEncryptECB(char* key, char* input, int length, char* output);
    void DesDecryptECB(char* key, char* input, int length, char* output);

    // Two-key triple DES: encrypt k1, decrypt k2, encrypt k1 per block;
    // decryption is decrypt k1, encrypt k2, decrypt k1.
    void DesEncrypt2ECB(char* key1, char* key2, char* input, int length, char* output);
    void DesDecrypt2ECB(char* key1, char* key2, char* input, int length, char* output);

    // Three-key triple DES: encrypt k1, decrypt k2, encrypt k3 per block;
    // decryption is decrypt k3, encrypt k2, decrypt k1.
    void DesEncrypt3ECB(char* key1, char* key2, char* key3, char* input, int length, char* output);
    void DesDecrypt3ECB(char* key1, char* key2, char* key3, char* input, int length, char* output);

    // Serialises the engine across the process.
    static std::mutex s_lock;
};

typedef Des QorDes;
