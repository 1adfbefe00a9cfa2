// The simulated card's state: file tree, PINs, security status, data objects
// and secure-messaging state. Plain data so that tests can set up and check
// a card directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace CardSim {

using Bytes = std::vector<uint8_t>;

// Status words the card answers.
namespace SW {
constexpr uint16_t OK = 0x9000;
constexpr uint16_t EndOfFile = 0x6282;
constexpr uint16_t WrongLength = 0x6700;
constexpr uint16_t SmMissing = 0x6987;
constexpr uint16_t SmIncorrect = 0x6988;
constexpr uint16_t IncompatibleFile = 0x6981;
constexpr uint16_t SecurityStatus = 0x6982;
constexpr uint16_t Blocked = 0x6983;
constexpr uint16_t ConditionsNotSatisfied = 0x6985;
constexpr uint16_t NoCurrentEF = 0x6986;
constexpr uint16_t WrongData = 0x6A80;
constexpr uint16_t FileNotFound = 0x6A82;
constexpr uint16_t WrongP1P2 = 0x6A86;
constexpr uint16_t RefNotFound = 0x6A88;
constexpr uint16_t OffsetOutside = 0x6B00;
constexpr uint16_t InsNotSupported = 0x6D00;
constexpr uint16_t ClaNotSupported = 0x6E00;
}  // namespace SW

// One command APDU, decoded from its short or extended form.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    uint32_t ne = 0;  // expected length, 1..65536 when hasLe
    bool extended = false;
    int apduCase = 1;  // ISO 7816-3 case 1..4
};

// Decodes a command; false (with the status word to answer) when malformed.
bool parseCommand(const Bytes& raw, Command& out, uint16_t& sw);
// Encodes a command in short form when it fits, else (or when forced) extended.
Bytes encodeCommand(const Command& cmd, bool forceExtended = false);

// Who may read or change a file: everyone, nobody, or after a PIN.
struct AccessRule {
    enum class Kind { Always, Never, Pin };
    Kind kind = Kind::Always;
    uint8_t pinRef = 0;

    static AccessRule always() { return {}; }
    static AccessRule never() { return {Kind::Never, 0}; }
    static AccessRule pin(uint8_t ref) { return {Kind::Pin, ref}; }
};

struct CardFile {
    enum class Kind { DF, Transparent };
    Kind kind = Kind::Transparent;
    uint16_t fid = 0;
    Bytes name;     // DF name, for selection by name
    Bytes content;  // a transparent EF's bytes; its size is the file size
    AccessRule read, update;
    CardFile* parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> children;

    bool isDF() const { return kind == Kind::DF; }
    CardFile* child(uint16_t id) const;
    CardFile* addDF(uint16_t id, const Bytes& dfName = {});
    CardFile* addEF(uint16_t id, const Bytes& initial, AccessRule readRule = {},
                    AccessRule updateRule = {});
    CardFile* findByName(const Bytes& dfName);
};

struct CardPin {
    Bytes value;  // as the card compares it (PIN commands pad short PINs with FF to 8)
    uint8_t tryLimit = 3;
    uint8_t triesLeft = 3;
};

struct SmState {
    Bytes keys[4];  // command enc, command MAC, reply enc, reply MAC
    unsigned keyLen = 0;  // 0: no keys loaded
    bool ivFromChallenge = false;
    bool encryptReplies = false;  // reply data in an 87 object instead of 81
    Bytes challenge;  // last GET CHALLENGE answer (also the IV chain when ivFromChallenge)
    bool challengeValid = false;  // fresh for one command MAC
    Bytes random;     // last GIVE RANDOM data
    bool randomValid = false;     // fresh for one reply MAC
};

struct CardState {
    std::unique_ptr<CardFile> mf;
    CardFile* currentDF = nullptr;
    CardFile* currentEF = nullptr;
    std::map<uint8_t, CardPin> pins;  // by reference (bit 7 cleared)
    std::set<uint8_t> verified;       // security status: PINs verified since reset
    std::map<uint16_t, Bytes> dataObjects;  // GET DATA objects by P1P2
    SmState sm;
    Bytes pendingResponse;  // data kept for GET RESPONSE
    uint16_t pendingSw = 0x9000;
    uint32_t powerOns = 0;

    CardFile* find(const std::vector<uint16_t>& pathFromMF) const;
    // Pads a PIN as the PIN commands do: short PINs filled with FF up to 8.
    static Bytes paddedPin(const std::string& pin);
};

}  // namespace CardSim
