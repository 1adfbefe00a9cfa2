// The login record's token-side helpers: card callbacks that do nothing,
// the common dialog fields, and ticket decryption.
#include "token/LoginRecord.h"

#include <cstring>

#include "crypto/CryptoRSA.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"

// Returns 0 and leaves the record untouched, so callers read whatever the record already holds.
int myQorCardVerify(qorVerifyData&, int)
{
    return 0;
}

int myQorCardVerifyNoTrans(qorVerifyData&, int)
{
    return 0;
}

int myQorCardInit(qorInitPINData&, int)
{
    return 0;
}

namespace LoginRecord {

void DecryptTicket(const CryptoServices::CCryptoRSA* rsa, const unsigned char* encrypted, unsigned long length,
                   unsigned char out[kTicketSize])
{
    // out is wiped first, so it holds zeros on every failure path.
    WipeBytes(out, kTicketSize);
    // The upper bound also keeps the copy into work within its size.
    if (rsa == nullptr || encrypted == nullptr || length == 0 || length > kMaxEncryptedTicket)
        throw ckeGeneralError();
    // Decrypted in a copy of our own: the record keeps the cipher text and
    // the plain text goes nowhere but out.
    unsigned char work[kMaxEncryptedTicket];
    std::memcpy(work, encrypted, length);
    unsigned long n = length;
    try {
        // Decrypts in place. n returns as the plaintext length and must equal kTicketSize exactly,
        // and work is wiped on every exit.
        rsa->Decrypt(work, &n);
    } catch (...) {
        WipeBytes(work);
        throw ckeGeneralError();
    }
    if (n != kTicketSize) {
        WipeBytes(work);
        throw ckeGeneralError();
    }
    std::memcpy(out, work, kTicketSize);
    WipeBytes(work);
}

void PutPublicKey(const CryptoServices::CCryptoRSA* rsa, qorVerifyData& record)
{
    if (rsa == nullptr)
        throw ckeGeneralError();
    // Each length field goes in as its buffer's capacity and comes back as the number of bytes
    // written.
    record.rsaModulusLen = sizeof record.rsaModulus;
    rsa->GetModulus(record.rsaModulus, &record.rsaModulusLen);
    record.rsaPubExpLen = sizeof record.rsaPubExp;
    rsa->GetPubExp(record.rsaPubExp, &record.rsaPubExpLen);
}

void PutLabel(const unsigned char label[32], qorVerifyData& record)
{
    // The whole field is copied, so its length is always the field's full size.
    std::memcpy(record.tokenLabel, label, sizeof record.tokenLabel);
    record.tokenLabelLen = sizeof record.tokenLabel;
}

void PutReaderName(const char* readerName, qorVerifyData& record)
{
    CopyReaderName(readerName, record.readerName, sizeof record.readerName);
}

void CopyReaderName(const char* readerName, char* to, std::size_t room)
{
    // The buffer is zero-filled and at most room - 1 bytes are copied, so for a nonzero room the
    // result ends in a zero. For example, room 4 and "ABCDE" give "ABC", and a null name leaves
    // all zeros.
    std::memset(to, 0, room);
    if (readerName != nullptr && room > 0)
        std::memcpy(to, readerName, strnlen(readerName, room - 1));
}

}  // namespace LoginRecord
