// Decoding and splitting a login ticket's text.
#include "token/TicketText.h"

#include "platform/ckExcept.h"

namespace TicketText {

namespace {

int Nibble(unsigned char c)
{
    // Only upper-case hexadecimal is accepted: 'a' throws just as 'G' does.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw ckeArgumentsBad();
}

// One optional part at position: when its tag is there, its length byte
// and a value of at least one byte must lie inside the ticket.
void TakePart(const unsigned char* b, unsigned long n, unsigned long& position, unsigned char tag, Part& part)
{
    // When the tag is absent, the part stays not present and position is unchanged, so the next
    // tag is looked for at the same byte.
    if (position >= n || b[position] != tag)
        return;
    // Example: with n = 5 and the tag at 3, the length byte sits at 4 and the first value byte
    // would be at 5, outside the ticket, so it throws.
    if (position + 2 >= n)
        throw ckeArgumentsBad();
    const unsigned long length = b[position + 1];
    const unsigned long start = position + 2;
    if (length > kMaxValue || start + length > n)
        throw ckeArgumentsBad();
    part.present = true;
    part.value = b + start;
    part.length = length;
    position = start + length;
}

}  // namespace

Parsed Decode(unsigned char* text, unsigned long* length)
{
    if (text == nullptr || length == nullptr)
        throw ckeArgumentsBad();
    const unsigned long digits = *length;
    if (digits > kMaxText || digits % 2 != 0)
        throw ckeArgumentsBad();
    // All digits are checked before any byte is written, so a bad character throws while the text
    // is still untouched.
    for (unsigned long i = 0; i < digits; ++i)
        Nibble(text[i]);
    const unsigned long n = digits / 2;
    for (unsigned long i = 0; i < n; ++i)
        text[i] = static_cast<unsigned char>(Nibble(text[2 * i]) << 4 | Nibble(text[2 * i + 1]));
    *length = n;
    if (n < kMinDecoded || text[0] != 0xFF || text[1] <= 2)
        throw ckeArgumentsBad();
    Parsed parsed;
    unsigned long position = 2;
    TakePart(text, n, position, kPin, parsed.pin);
    TakePart(text, n, position, kUserTicket, parsed.userTicket);
    TakePart(text, n, position, kBioTicket, parsed.bioTicket);
    TakePart(text, n, position, kSecondTicket, parsed.secondTicket);
    // Example: "FF04" followed by a part 70 02 xx xx decodes to N = 4, and the part must end
    // exactly at byte 6.
    if (position != static_cast<unsigned long>(text[1]) + 2)
        throw ckeArgumentsBad();
    if (parsed.pin.length > kMaxPin)
        throw ckeArgumentsBad();
    return parsed;
}

}  // namespace TicketText
