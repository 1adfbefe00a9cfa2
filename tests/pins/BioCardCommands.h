// What a fingerprint dialog sends on the simulated biometric card, for the
// tests' dialog scripts (in process and in qor-bio-ticket), on the module's
// card handle inside its transaction: the token application selected, a
// finger's templates written with the card's CHANGE of the biometric key, a
// finger verified with a ticket asked for.
#pragma once

#include <winscard.h>

#include <functional>
#include <string>
#include <vector>

namespace BioCard {

using Bytes = std::vector<unsigned char>;
// Sends an APDU; answers the status word (0: no answer) and, when asked,
// the reply's data.
using Send = std::function<unsigned short(const Bytes& apdu, Bytes* data)>;

// Through a PC/SC transmit function (the process's own or the client
// library's) on a card handle.
template <class Transmit>
Send On(Transmit transmit, long handle)
{
    return [transmit, handle](const Bytes& apdu, Bytes* data) -> unsigned short {
        unsigned char reply[300];
        DWORD len = sizeof reply;
        if (transmit(static_cast<SCARDHANDLE>(handle), SCARD_PCI_T1, apdu.data(), DWORD(apdu.size()), nullptr, reply,
                     &len) != SCARD_S_SUCCESS ||
            len < 2)
            return 0;
        if (data != nullptr)
            data->assign(reply, reply + len - 2);
        return static_cast<unsigned short>(reply[len - 2] << 8 | reply[len - 1]);
    };
}

inline bool SelectTokenApplication(const Send& send)
{
    return send({0x00, 0xA4, 0x00, 0x00}, nullptr) == 0x9000 &&
           send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x11, 0x00}, nullptr) == 0x9000;
}

// CLA INS P1 P2 (the biometric key), Lc and the body, and an Le of 0 when asked.
inline Bytes Command(unsigned char ins, unsigned char p1, const Bytes& body, bool le)
{
    Bytes apdu{0x80, ins, p1, 0x23, static_cast<unsigned char>(body.size())};
    apdu.insert(apdu.end(), body.begin(), body.end());
    if (le)
        apdu.push_back(0x00);
    return apdu;
}

inline void AppendTlv(Bytes& out, unsigned char tag, const std::string& value)
{
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The templates of the finger at record index `index` (card number index+1).
inline Bytes WriteFinger(int index, const std::string& sample, const std::string& publicTemplate)
{
    Bytes items;
    AppendTlv(items, 0x8A, std::string(1, static_cast<char>(index + 1)));
    AppendTlv(items, 0x84, "QSIM-BIO");
    AppendTlv(items, 0x81, sample);
    AppendTlv(items, 0x82, publicTemplate);
    Bytes keyData;
    AppendTlv(keyData, 0xEA, std::string(items.begin(), items.end()));
    return Command(0x24, 0x00, keyData, false);
}

inline Bytes VerifyFinger(int index, const std::string& sample)
{
    return Command(0x20, static_cast<unsigned char>((index + 1) << 4 | 0x02), Bytes(sample.begin(), sample.end()), true);
}

}  // namespace BioCard
