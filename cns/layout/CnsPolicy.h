// The PIN policy a CNS token starts with, kept in its token database: the
// same for a card the module personalises and for the simulated
// personalised card, so the two agree.
#pragma once

#include <cstring>
#include <string>

#include "platform/PinComplexity.h"

namespace CnsLayout {

// withDs: the card has the signature application (the simulated personalised
// card does; a card the module personalises does not).
inline PINsComplexityStruct DefaultPinPolicy(bool biometric = false, bool userMustChange = false, bool withDs = true)
{
    PINsComplexityStruct p;
    std::memset(&p, 0, sizeof p);
    p.version = kPINsComplexityVersion;
    p.verificationType = biometric ? 4 : 1;
    p.userMaxLen = 16;
    p.userMinLen = 4;
    p.userRetryLimit = 3;
    p.userMustChange = userMustChange ? 1 : 0;
    p.soMaxLen = 16;
    p.soMinLen = 4;
    p.soRetryLimit = 3;
    p.userPinHistory = 10;
    p.bioImageQuality = 51;
    p.bioMatcherParameter = 214748;
    p.maxFingers = 1;
    p.userMaxRepeated = p.userMaxAscending = p.soMaxRepeated = p.soMaxAscending = 0xFF;
    // The signature application: supported, one key of each kind; DS PIN 4
    // to 8 characters with three tries, its PUK 8 characters.
    uint8_t* ds = p.dsBlock;
    ds[0] = withDs ? 1 : 0;
    ds[1] = ds[2] = 1;
    ds[3] = 8;   // DS PIN: maximum length
    ds[4] = 4;   //         minimum length
    ds[13] = 3;  //         the two further limits
    ds[14] = 3;
    ds[15] = 8;  // DS PUK: maximum and minimum length
    ds[16] = 8;
    const std::string act = "1111", deact = "2222";
    std::memcpy(p.dsActivationPin, act.data(), act.size());
    p.dsActivationPin[16] = uint8_t(act.size());
    std::memcpy(p.dsDeactivationPin, deact.data(), deact.size());
    p.dsDeactivationPin[16] = uint8_t(deact.size());

    return p;
}

}  // namespace CnsLayout
