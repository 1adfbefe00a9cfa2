// MD5 computed incrementally: any number of MD5_Update calls, then MD5_Final.
// OpenSSL's <openssl/md5.h> declares a function MD5 that hides this class;
// a file that includes both must write `class MD5`.
#pragma once

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

class MD5 {
public:
    static constexpr unsigned int kDigestLength = 16;

    // Throws ckeHostMemory when the digest state cannot be made.
    MD5();
    ~MD5();
    MD5(const MD5&) = delete;
    MD5& operator=(const MD5&) = delete;

    // Adds length bytes at data; data may be null only when length is 0.
    void MD5_Update(const unsigned char* data, unsigned long length);

    // Writes the 16-byte digest of everything added since construction or
    // the previous MD5_Final, and starts over (the object can be reused).
    // A null digest throws ckeArgumentsBad and changes nothing.
    void MD5_Final(unsigned char* digest);

private:
    void Restart();

    evp_md_ctx_st* m_ctx;
};
