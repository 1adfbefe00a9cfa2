// What the token does with the login record beyond reading its fields:
// card callbacks standing in for the dialog library's (they do nothing),
// filling the parts of the record every login dialog needs, and recovering
// a ticket the dialog encrypted under the token's software key.
#pragma once

#include <cstddef>

#include "platform/PinDialog.h"

namespace CryptoServices {
class CCryptoRSA;
}

// The card callbacks the dialog library has of its own; here they do
// nothing and answer 0, so whatever a record holds afterwards came from
// the library.
int myQorCardVerify(qorVerifyData& record, int cardType);
int myQorCardVerifyNoTrans(qorVerifyData& record, int cardType);
int myQorCardInit(qorInitPINData& record, int cardType);

namespace LoginRecord {

// Tickets the token keeps are exactly this long once decrypted.
constexpr unsigned long kTicketSize = 20;
// The room an encrypted ticket has in either record.
constexpr unsigned long kMaxEncryptedTicket = 1024;

// Decrypts an encrypted ticket of the record into out (kTicketSize bytes).
// A length above kMaxEncryptedTicket, no key, a decryption failure or a
// plain text of any other length: ckeGeneralError. The plain text never
// stays anywhere but in out, and out is zeroed on failure.
void DecryptTicket(const CryptoServices::CCryptoRSA* rsa, const unsigned char* encrypted, unsigned long length,
                   unsigned char out[kTicketSize]);

// The software key's public half into the record (capacities set first);
// no key: ckeGeneralError.
void PutPublicKey(const CryptoServices::CCryptoRSA* rsa, qorVerifyData& record);

// The 32 label bytes and their length.
void PutLabel(const unsigned char label[32], qorVerifyData& record);

// The reader name: the slot's 64 bytes, NUL-padded.
void PutReaderName(const char* readerName, qorVerifyData& record);

// A reader name cut to a record field of `room` bytes. PC/SC names may be
// longer than the field, and the dialog library reads it as a C string, so
// the last byte is always NUL.
void CopyReaderName(const char* readerName, char* to, std::size_t room);

}  // namespace LoginRecord
