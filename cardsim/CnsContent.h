// CNS cards in the layout of cns/layout/CnsLayout.h, as the simulated card
// holds them: a blank card as it leaves the factory (what the module's
// personalisation starts from) and a freshly personalised one (what
// personalisation and a first user-PIN initialisation leave behind, with
// no object yet). Objects are not made here: a card with objects is made by
// writing through the module onto one of these (see Card::loadContent).
//
// The secrets of these cards, in one place for tests and the demo:
//
//   blank card (both)         value          tries
//     MF PIN 11 (SO, admin)   CnsLayout::kDefaultAdminPinValue  "11111111"  3
//     MF PIN 61, 62           CnsLayout::kTransportKeyValue "TRANSP01",
//       (transport keys)      kTransportKey2Value "TRANSP02"    10 each
//   personalised card
//     MF PIN 11 (SO)          "12345678"     3, changed after itself, never unblocked
//     1100 PIN 10 (user)      "12345"        3, changed after itself, tries reset after
//                                               the SO PIN or with PIN 12
//     1100 PIN 12 (user PUK)  "87654321"     5
//     1500 PIN 40 (DS PIN)    "24680"        3, unblocked with PIN 41
//     1500 PIN 41 (DS PUK)    "13579135"     5
//     1500 PIN 42 (activate)  "1111"         3
//     1500 PIN 43 (deactivate)"2222"         3
//     1100 biometric 23       finger 1 "FINGER-1" (template = the sample), 3 tries,
//                             only with PersonalisedOptions::biometric
// PINs shorter than 8 bytes are kept padded with FF to 8, as the module
// sends them. The secure-messaging keys are Card::testSmKeys() on both.
#pragma once

#include "cardsim/CardState.h"

#include <string>

namespace CardSim {

struct Personality;

namespace CnsCard {

constexpr const char* SoPinValue = "12345678";
constexpr const char* UserPinValue = "12345";
constexpr const char* UserPukValue = "87654321";
constexpr const char* DsPinValue = "24680";
constexpr const char* DsPukValue = "13579135";
constexpr const char* DsActivatePinValue = "1111";
constexpr const char* DsDeactivatePinValue = "2222";
constexpr const char* FingerSample = "FINGER-1";
constexpr uint8_t UserPinTries = 3;
constexpr uint8_t SoPinTries = 3;
constexpr uint8_t PukTries = 5;
constexpr uint8_t TransportKeyTries = 10;

// The personalised card's token information, in the token-information file
// (CnsLayout::TokenInfoFile gives where each field lies).
constexpr const char* Label = "QOR Simulated Token";
constexpr const char* Manufacturer = "Veltra Smartcard Solutions";
constexpr const char* Model = "QSIM CNS";
// The card's serial number (data object 0181), and as the token shows it.
constexpr const char* SerialNumber = "QSIMCNS1";
constexpr const char* SerialNumberText = "5153494D434E5331";
// The cache counter a fresh card starts with, and its PIN freshness.
constexpr uint32_t CacheCounter = 0x00010001;
constexpr uint8_t PinFreshness = 1;
// Records of the PIN history (the token database's user rules byte 9).
constexpr uint8_t PinHistoryRecords = 10;

struct PersonalisedOptions {
    std::string label = Label;
    // A biometric reference (role 24) with one enrolled finger; the token
    // database then asks for PIN or fingerprint (verification type 4), and
    // the card says it verifies fingers (its capabilities object).
    bool biometric = false;
    // The user PIN must be changed at first login (the database's change
    // state and the token-information flag).
    bool userMustChange = false;
};

// Replace s by a blank card / a personalised card (every lasting part;
// what a holder keeps is reset).
void buildBlank(CardState& s, const Personality& p);
void buildPersonalised(CardState& s, const Personality& p, const PersonalisedOptions& o = {});

// The three token-database files of the personalised card, as their bytes.
struct DatabaseFiles {
    Bytes eeed, eeee, eeef;
};
DatabaseFiles personalisedDatabase(const PersonalisedOptions& o);
// The personalised card's token-information file (161 bytes).
Bytes personalisedTokenInfo(const PersonalisedOptions& o);

}  // namespace CnsCard
}  // namespace CardSim
