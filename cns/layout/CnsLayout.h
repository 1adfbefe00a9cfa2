// Where everything of a CNS card lives: one table of the token's roles (which
// DF, EF or security object each is, its size and its access), the object
// directories, the PIN and key references, and the nine-byte access blocks
// of each access-condition type. The card API, the CNS token and the
// simulated card's content builder all read this table, so a card the module
// personalises and the demonstration card have the same layout.
//
// Plain data: no card access, no dependency.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace CnsLayout {

// A path from the MF (the MF itself not included), each step a 16-bit file id.
using Path = std::vector<uint16_t>;

// Access bytes of the card: 00 always, FF never, any other the reference of
// the security object whose verified state the operation needs.
constexpr uint8_t kAlways = 0x00;
constexpr uint8_t kNever = 0xFF;

// The positions of the nine access bytes: read, update, append, deactivate,
// activate, delete, administer, create, use.
using AccessBlock = std::array<uint8_t, 9>;

// The token's DFs.
constexpr uint16_t kTokenDF = 0x1100;      // the token application
constexpr uint16_t kPrivateDF = 0x1200;    // private objects (scope 1)
constexpr uint16_t kPublicDF = 0x1300;     // public objects (scope 2)
constexpr uint16_t kProtectedDF = 0x1400;  // vendor-protected objects (scope 3)
// The digital-signature application, in the token application so that
// what the user writes there (the companion files of its keys) can answer
// to the user PIN beside its own PINs.
constexpr uint16_t kDsDF = 0x1500;
constexpr const char* kTokenDFName = "CNS-TOKEN-APP";
constexpr const char* kDsDFName = "CNS-DS-APP";

// PINs and keys (security-object references; PINs are class 00).
constexpr uint8_t kUserPin = 0x10;    // role 18
constexpr uint8_t kSoPin = 0x11;      // role 19, in the MF
constexpr uint8_t kUserPuk = 0x12;    // unblocks the user PIN
constexpr uint8_t kBiometric = 0x23;  // role 24, the biometric reference
// Satisfied by the user PIN or the SO PIN: what both of them write (the
// cache counter with the PIN freshness, the verification type) and what the
// SO changes for the user (the enrolled fingers). In the token application.
constexpr uint8_t kUserOrSo = 0x13;
constexpr uint8_t kSmKeyEnc = 0x14;   // the card's secure-messaging keys
constexpr uint8_t kSmKeyMac = 0x15;
constexpr uint8_t kDsPin = 0x40;            // role 20, in the DS DF
constexpr uint8_t kDsPuk = 0x41;            // role 21
constexpr uint8_t kDsActivatePin = 0x42;    // role 22
constexpr uint8_t kDsDeactivatePin = 0x43;  // role 23
// Satisfied by the signature PIN or the user PIN: what goes into the
// signature application (its keys after the signature PIN, their companion
// files after the user PIN). In the DS DF.
constexpr uint8_t kDsPinOrUser = 0x44;
// The EF in each object DF that holds an interrupted rewrite until it is
// completed (see the card API's atomic update).
constexpr uint16_t kUpdateJournalEF = 0x1FFE;
// The EF in each object DF that the token keeps a large object's old image
// in while it rewrites the object file.
constexpr uint16_t kObjectBackupEF = 0x1FFD;
// A card of the first CNS generation keeps its holder's certificate here,
// in the token DF, outside every object directory.
constexpr uint16_t kCns0CertificateEF = 0x1101;

// The card's factory secrets, which the CNS token presents: two transport
// keys in the MF (PINs; the first guards personalisation, the second lets a
// cache-counter write be retried), and the administrator PIN (role 19) that
// a blank card carries until personalisation replaces it.
constexpr uint8_t kTransportKey = 0x61;
constexpr uint8_t kTransportKey2 = 0x62;
constexpr const char* kTransportKeyValue = "TRANSP01";
constexpr const char* kTransportKey2Value = "TRANSP02";
constexpr const char* kDefaultAdminPinValue = "11111111";

// The card's key-transport key: an RSA key of kKeyTransportBits bits in the
// MF whose public parts anyone may read and whose private half deciphers,
// without a PIN, the session keys a secure-messaging session begins with
// (the card API's session protocol, CnsCardAPISession.cpp). The card has it
// from the factory on; personalisation leaves it alone.
constexpr uint8_t kKeyTransportKey = 0x1E;
constexpr unsigned kKeyTransportBits = 1024;

// Secure-messaging condition blocks: 16 bytes on a security object, 24 on a
// file or DF. Byte i, for the operation at position i of the access block,
// names the protection a command of that operation must carry: 0 none (plain
// or wrapped), else kSmEnciphered (its data in a cryptogram) and/or kSmMac
// (a command MAC). A creation that carries a new object's secret value (a
// PIN, a secret key, a private key's part) counts as a write of it (the
// update position); a VERIFY that only asks for the tries left carries
// nothing to protect. Every other byte is zero.
constexpr uint8_t kSmEnciphered = 0x01;
constexpr uint8_t kSmMac = 0x02;
constexpr uint8_t kSmWrapped = kSmEnciphered | kSmMac;
using ObjectSmBlock = std::array<uint8_t, 16>;

// What the module writes wrapped asks to be written wrapped: the parts of a
// private key (the token's SM types 6 and 8; type 4, public keys, asks for
// nothing), secret keys, and the PINs of the digital-signature application
// (verified and changed wrapped).
ObjectSmBlock KeySm(int smType);
ObjectSmBlock SecretKeySm();
ObjectSmBlock DsPinSm();

// The token-information file (role 6): a CK_TOKEN_INFO with its numbers as
// 32-bit little-endian values, then the card type byte. Offsets.
namespace TokenInfoFile {
constexpr size_t kLabel = 0;          // 32 bytes
constexpr size_t kManufacturer = 32;  // 32 bytes
constexpr size_t kModel = 64;         // 16 bytes
constexpr size_t kSerial = 80;        // 16 bytes
constexpr size_t kFlags = 96;
constexpr size_t kMaxSessionCount = 100;  // then session count, max and count of R/W sessions
constexpr size_t kMaxPinLen = 116;
constexpr size_t kMinPinLen = 120;
constexpr size_t kTotalPublicMemory = 124;  // then free public, total and free private
constexpr size_t kHardwareVersion = 140;    // major, minor
constexpr size_t kFirmwareVersion = 142;
constexpr size_t kUtcTime = 144;  // 16 bytes
constexpr size_t kCardType = 160;
constexpr size_t kSize = 161;
}  // namespace TokenInfoFile

enum class Kind { DF, Binary, CyclicRecord, Pin, Biometric };

// One role of the token (the numbers the generic token uses).
struct Role {
    int role;
    Kind kind;
    Path dir;       // the DF that holds it (empty: the MF)
    uint16_t id;    // file id, or PIN reference
    uint16_t size;  // transparent EFs: bytes; record files: records
    uint8_t recordLength;
    int acType;  // the access-condition type it is created with
    const char* what;
};

// Every role of the table, in role order.
const std::vector<Role>& Roles();
// A row naming where an earlier layout kept something that personalisation
// removes: no card of this layout has it.
bool IsFormerPlace(const Role& r);
// The row of a role; null when the layout has none.
const Role* FindRole(int role);
// The full path of a file role (its DF's path, then its id).
Path FullPath(const Role& r);

// The DF of an object scope (1 private, 2 public, 3 protected, 6 DS).
Path ScopeDir(int scope);

// The key references the signature application offers, each an entry of
// its existence map (role 15): below 32 for 1024-bit keys, above 32 for
// 2048-bit ones; 0 names no key.
const std::vector<uint8_t>& DsKeyRefs();
// The existence map as personalisation leaves it: 4 bytes an entry
// (0, key reference, container 0, not in use), the rest of the file zeros.
std::vector<uint8_t> InitialDsExistenceMap();

// Access-condition types of EFs (the token's CreateEFAccessCondition) and of
// key objects (CreateIEFAccessCondition: 0 public, 1 private, kDsKeyAccess
// a key of the signature application, used and made after its own PIN).
AccessBlock EFAccess(int acType);
constexpr int kDsKeyAccess = 2;
AccessBlock KeyAccess(int acType);
// An object file of the private directory is read under the user PIN too; the others are read freely.
AccessBlock ObjectFileAccess(bool privateDir);

}  // namespace CnsLayout
