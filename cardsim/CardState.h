// The simulated card's state: file tree, security objects (PINs and keys),
// security status, data objects, memory and secure-messaging state. Plain
// data so that tests can set up and check a card directly.
//
// Access conditions: every file and security object carries a block of nine
// bytes (what the creation commands send under tag 86), one byte per
// operation (see AC below). A byte 00 means always, FF never; any other
// value names the security object (its reference, bit 7 ignored) whose
// security status the operation needs: a verified PIN, a key authenticated
// externally, or a logical object combining several of them. The object is
// looked for in the file's own DF first, then in each DF above it.
#pragma once

#include <array>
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
constexpr uint16_t Deactivated = 0x6283;   // selected file is deactivated
constexpr uint16_t VerificationFailed = 0x6300;
constexpr uint16_t MemoryFull = 0x6502;
constexpr uint16_t WrongLength = 0x6700;
constexpr uint16_t IncompatibleFile = 0x6981;
constexpr uint16_t SecurityStatus = 0x6982;
constexpr uint16_t Blocked = 0x6983;
constexpr uint16_t ConditionsNotSatisfied = 0x6985;
constexpr uint16_t NoCurrentEF = 0x6986;
constexpr uint16_t SmMissing = 0x6987;
constexpr uint16_t SmIncorrect = 0x6988;
constexpr uint16_t WrongData = 0x6A80;
constexpr uint16_t FunctionNotSupported = 0x6A81;
constexpr uint16_t FileNotFound = 0x6A82;
constexpr uint16_t RecordNotFound = 0x6A83;
constexpr uint16_t FileFull = 0x6A84;
constexpr uint16_t WrongP1P2 = 0x6A86;
constexpr uint16_t RefNotFound = 0x6A88;
constexpr uint16_t FileExists = 0x6A89;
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

// Positions in the nine-byte access-condition block.
namespace AC {
enum Index : size_t {
    Read = 0,        // EF: read binary / records; DF: list children; key: read public part
    Update = 1,      // EF: update binary / records, erase record; PIN or key: change
    Append = 2,      // EF: append record; PIN or key: unblock (reset retry counter)
    Deactivate = 3,  // deactivate the file or object
    Activate = 4,    // activate it again
    Delete = 5,      // delete it (the MF: erase the card)
    Admin = 6,       // change its access and secure-messaging conditions
    Create = 7,      // DF: create files, objects and environments inside; key: generate
    Use = 8,         // key: sign, decipher, encipher, authenticate, agree
    Count = 9,
};
}  // namespace AC

// Who may do one operation: everyone, nobody, or after a security object.
struct AccessRule {
    enum class Kind { Always, Never, Pin };
    Kind kind = Kind::Always;
    uint8_t pinRef = 0;

    static AccessRule always() { return {}; }
    static AccessRule never() { return {Kind::Never, 0}; }
    static AccessRule pin(uint8_t ref) { return {Kind::Pin, uint8_t(ref & 0x7F)}; }
    static AccessRule fromByte(uint8_t b);
    uint8_t toByte() const;
};

using AccessBlock = std::array<uint8_t, AC::Count>;
// A block giving every operation the same rule.
AccessBlock accessAll(AccessRule rule);
// A block with read and update set, every other operation always allowed.
AccessBlock accessReadUpdate(AccessRule read, AccessRule update);

struct SecurityObject;

// One security environment as CREATE SE stored it: the six bytes name the
// keys for signing, deciphering and authentication (object class, reference;
// 00 00 for none).
struct SecurityEnvironment {
    Bytes keys;  // 6 bytes
    Bytes conditions;  // 2 bytes
};

struct CardFile {
    enum class Kind { DF, Transparent, Record };
    Kind kind = Kind::Transparent;
    uint16_t fid = 0;
    Bytes name;          // DF name, for selection by name
    uint8_t descriptor = 0x01;  // file descriptor byte: 01 transparent, 02-07 records, 38 DF
    uint8_t recordLength = 0;   // fixed-size record files
    size_t size = 0;     // declared size (transparent: content size; records: capacity)
    Bytes content;       // a transparent EF's bytes
    std::vector<Bytes> records;  // record 1 first (cyclic: the most recent first)
    AccessBlock ac{};
    Bytes sm;            // secure-messaging conditions as created (24 bytes)
    uint8_t proprietary = 1;
    bool active = true;
    CardFile* parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> children;
    std::vector<std::unique_ptr<SecurityObject>> objects;     // DFs only
    std::map<uint8_t, SecurityEnvironment> environments;      // DFs only

    bool isDF() const { return kind == Kind::DF; }
    bool isRecord() const { return kind == Kind::Record; }
    bool cyclic() const { return descriptor == 0x06 || descriptor == 0x07; }
    bool tlvRecords() const { return descriptor == 0x03 || descriptor == 0x05 || descriptor == 0x07; }
    bool fixedRecords() const { return descriptor != 0x04 && descriptor != 0x05; }
    AccessRule rule(AC::Index i) const { return AccessRule::fromByte(ac[i]); }

    CardFile* child(uint16_t id) const;
    CardFile* addDF(uint16_t id, const Bytes& dfName = {});
    CardFile* addEF(uint16_t id, const Bytes& initial, AccessRule readRule = {},
                    AccessRule updateRule = {});
    // A record file: descriptor 02-07, capacity in bytes.
    CardFile* addRecordEF(uint16_t id, uint8_t descriptorByte, uint8_t recordLen, size_t capacity,
                          const AccessBlock& access = {});
    SecurityObject* addObject(std::unique_ptr<SecurityObject> object);
    SecurityObject* object(uint16_t id) const;
    CardFile* findByName(const Bytes& dfName);
    // Bytes of card memory this file (and all below it) takes.
    size_t memoryUsed() const;
};

// A PIN, key or other object of a DF, named by class byte and reference.
struct SecurityObject {
    enum class Kind {
        Pin,
        SecretKey,     // DES key (class 20)
        SmKey,         // secure-messaging key (class 10)
        ChallengeKey,  // challenge-response key (class 00)
        RsaModulus,    // class 20 (public or private key)
        RsaExponent,   // class 21
        EccPrivate,
        EccPublic,
        EccCurve,      // class EC
        Biometric,
        Logical,       // a combination of other objects' security status
    };
    struct Finger {
        Bytes deviceName, privateData, publicData;
    };

    uint16_t id = 0;  // class << 8 | reference
    Kind kind = Kind::Pin;
    CardFile* owner = nullptr;  // the DF that holds it
    bool privateKey = false;  // RSA parts of a private key
    Bytes descriptor;         // the 8 bytes of tag 85
    AccessBlock ac{};
    Bytes sm;                 // secure-messaging conditions (16 bytes)
    Bytes value;              // PIN, key, modulus, exponent, curve template, ...
    uint8_t tryLimit = 0;     // 0: no counter
    uint8_t triesLeft = 0;
    uint8_t unblockRef = 0;   // PIN: the PIN whose value unblocks it (0: none)
    size_t allocated = 0;     // memory taken at creation
    // RSA, kept on the modulus object of a key: what the card knows beyond
    // the modulus (public exponent; CRT parts of a private key).
    Bytes rsaPublicExponent, rsaP, rsaQ, rsaDP, rsaDQ, rsaQInv;
    // ECC: curve reference (3 bytes: a, EC, b) and the public point of a
    // generated key.
    Bytes curveRef, eccPublicPoint;
    // Biometric key: enrolled fingers by number, and the last ticket issued.
    std::map<uint8_t, Finger> fingers;
    Bytes ticket;
    // Logical object: references combined left to right, joiner 01 = and,
    // any other = or.
    Bytes entries, joiners;

    uint8_t objectClass() const { return uint8_t(id >> 8); }
    uint8_t ref() const { return uint8_t(id & 0xFF); }
    bool blocked() const { return tryLimit != 0 && triesLeft == 0; }
    AccessRule rule(AC::Index i) const { return AccessRule::fromByte(ac[i]); }
    static std::unique_ptr<SecurityObject> pin(uint8_t ref, const Bytes& value, uint8_t tries,
                                               const AccessBlock& access = {});
    // A logical object satisfied when any one of refs is.
    static std::unique_ptr<SecurityObject> anyOf(uint8_t ref, const Bytes& refs, const AccessBlock& access);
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
    // Keys a session installed (deciphered from the host's cryptogram); the
    // card's own keys (a new card has none) come back when the session ends
    // or at reset.
    bool sessionKeys = false;
    Bytes savedKeys[4];
    unsigned savedKeyLen = 0;
    bool savedIvFromChallenge = false;
};

// The keys the current security environment names (object ids; 0 for none).
struct CurrentEnvironment {
    uint8_t number = 0;
    uint16_t sign = 0, decipher = 0, authenticate = 0;
    uint16_t selectedKey = 0;  // MANAGE SE 81: the key whose data are read out
};

struct CardState {
    std::unique_ptr<CardFile> mf;
    CardFile* currentDF = nullptr;
    CardFile* currentEF = nullptr;
    SecurityObject* currentObject = nullptr;  // last SELECT of a BSO
    std::set<const SecurityObject*> verified;  // security status
    std::map<uint16_t, Bytes> dataObjects;  // GET DATA objects by P1P2
    SmState sm;
    CurrentEnvironment se;
    CurrentEnvironment powerOnEnvironment;  // what a reset restores
    Bytes pendingResponse;  // data kept for GET RESPONSE
    uint16_t pendingSw = 0x9000;
    Command chain;          // the parts of a chained command so far (its class without bit 0x10)
    bool chaining = false;
    uint32_t powerOns = 0;
    size_t totalMemory = 64 * 1024;
    size_t recordPointer = 0;  // current record of the current EF (1-based, 0: none)
    Bytes lastHash;            // the card's last HASH result, for a sign without data
    uint8_t lastHashAlgorithm = 0;

    CardFile* find(const std::vector<uint16_t>& pathFromMF) const;
    // The object with this id in df or a DF above it.
    SecurityObject* findObject(const CardFile* df, uint16_t id) const;
    // The first object of any class with this reference (bit 7 ignored) in
    // df or a DF above it.
    SecurityObject* findByRef(const CardFile* df, uint8_t ref) const;
    // The object an access-condition byte names: a class-00 object (PIN,
    // logical object, challenge key) with this reference in df or above
    // first, any other object of the reference only when there is none. A
    // key that happens to share a PIN's reference in a lower DF must not
    // stand in for that PIN.
    SecurityObject* findCondition(const CardFile* df, uint8_t ref) const;
    // The object with this id anywhere on the card (tests).
    SecurityObject* objectAnywhere(uint16_t id) const;
    // A PIN by reference anywhere on the card (tests).
    SecurityObject* pin(uint8_t ref) const { return objectAnywhere(ref & 0x7F); }
    bool isVerified(uint8_t ref) const;
    size_t usedMemory() const;
    size_t freeMemory() const;
    // Forgets every pointer into a subtree that is about to go (selection,
    // security status).
    void forget(const CardFile* subtree);
    void forget(const SecurityObject* object);
    // Pads a PIN as the PIN commands do: short PINs filled with FF up to 8.
    static Bytes paddedPin(const std::string& pin);
};

}  // namespace CardSim
