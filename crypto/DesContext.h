// A DES key made ready once for a run of 8-byte ECB blocks in one direction,
// so that a caller working block by block (secure messaging's CBC chains and
// MACs) builds the key schedule once per key rather than once per block.
//
// An 8-byte key is single DES, 16 bytes two-key and 24 bytes three-key
// triple DES (encrypt k1, decrypt k2, encrypt k3; decryption the reverse).
// The schedule is wiped when the object goes. One object serves one thread;
// it takes no lock and shares nothing with other objects.
#pragma once

struct evp_cipher_ctx_st;

class DesContext {
public:
    // Throws ckeArgumentsBad for a null key or a length other than 8, 16 or
    // 24, ckeGeneralError when the cipher cannot be set up.
    DesContext(const unsigned char* key, unsigned int keyLen, bool encrypt);
    ~DesContext();
    DesContext(const DesContext&) = delete;
    DesContext& operator=(const DesContext&) = delete;

    // ECB over length bytes, a multiple of 8 (ckeDataLenRange otherwise);
    // input and output may be the same buffer. ckeGeneralError when the
    // cipher fails.
    void run(const unsigned char* input, unsigned int length, unsigned char* output);

private:
    evp_cipher_ctx_st* m_ctx;
};

// Compares n bytes in time that does not depend on where they differ (MACs,
// PIN verification values).
bool ConstantTimeEqual(const void* a, const void* b, unsigned int n);
