// Small helpers shared by the crypto sources; not part of the crypto interface.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

namespace CryptoInternal {

// OpenSSL reports failures on the calling thread's error queue. A failure we
// turn into an exception must not stay behind for the host application to
// find later, so every call into OpenSSL runs under a mark that drops
// whatever that call queued and leaves earlier entries alone.
class ErrorQueueMark {
public:
    ErrorQueueMark() { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// One whole unpadded block-cipher pass of length bytes (a multiple of the
// block size, at most INT_MAX) under the error-queue mark; input and output
// may be the same buffer. False when OpenSSL fails.
inline bool CipherUnpadded(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                           bool encrypt, const unsigned char* input, int length, unsigned char* output)
{
    ErrorQueueMark mark;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int finalLen = 0;
    const bool ok = ctx != nullptr
        && EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1
        && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
        && EVP_CipherUpdate(ctx, output, &written, input, length) == 1
        && EVP_CipherFinal_ex(ctx, output + written, &finalLen) == 1
        && written + finalLen == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace CryptoInternal
