// The ticket a user logs in with, as C_LoginWithTicket hands it over:
// upper-case hexadecimal text of 0xFF, a length N, then up to four
// tag-length-value parts in a fixed order (0x70 the PIN, 0x80 a user
// ticket, 0x90 a biometric ticket, 0xA0 a second ticket form), ending
// exactly at byte N + 2. Pure: bytes in, parts out.
#pragma once

#include <cstddef>

namespace TicketText {

constexpr unsigned long kMaxText = 600;   // hexadecimal digits
constexpr unsigned long kMaxValue = 32;   // bytes of one part
constexpr unsigned long kMaxPin = 24;     // bytes of the PIN part
constexpr unsigned long kMinDecoded = 5;

enum Tag : unsigned char { kPin = 0x70, kUserTicket = 0x80, kBioTicket = 0x90, kSecondTicket = 0xA0 };

struct Part {
    bool present = false;
    const unsigned char* value = nullptr;  // inside the decoded buffer
    unsigned long length = 0;
};

struct Parsed {
    Part pin, userTicket, bioTicket, secondTicket;
};

// Decodes the text in place (the first *length / 2 bytes of text become
// the ticket, *length its byte count) and splits it. Text longer than
// kMaxText, of odd length or with any character but 0-9 and A-F; a decoded
// ticket shorter than kMinDecoded, without its header, whose parts run past
// its end or do not end at N + 2; a part longer than kMaxValue or a PIN
// longer than kMaxPin: ckeArgumentsBad. On failure the text may be partly
// decoded; the caller wipes it either way.
Parsed Decode(unsigned char* text, unsigned long* length);

}  // namespace TicketText
