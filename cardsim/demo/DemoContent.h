// The demonstration card of qor-cardsim: a personalised CNS card on which
// the module itself, run in this process over a reader of its own, has
// generated an RSA key pair and written a certificate for it, so that a
// client finds a token with a key pair and its certificate at once.
#pragma once

#include "cardsim/Card.h"

namespace DemoContent {

// The label and CKA_ID the key pair and the certificate carry.
constexpr const char* kLabel = "QOR Demo User";
constexpr unsigned char kId = 0x01;

// Replaces the card's content by the demonstration card with a key of
// rsaBits bits. Throws std::runtime_error when the module refuses a step.
void Build(CardSim::Card& card, unsigned rsaBits);

}  // namespace DemoContent
