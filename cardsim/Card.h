// The simulated CNS card: one entry (command bytes in, reply bytes out) over
// a card state that tests can read and change. The front ends (the in-process
// talker, the vpcd client) only move bytes; everything a card decides is here.
//
// Commands are recognised from the same descriptor table the command factory
// builds them from: the header picks the candidates, the body rule and the
// body prefix narrow them, and one handler per command family decides the
// rest (several commands share a header) from the body and the card's state.
//
// Thread safety: every public member takes the card's lock, so a front end
// thread may serve commands while a test injects faults or reads the log.
// `state()` hands out the state without the lock: use it while nothing is
// being served, or go through `withState`. A card kept in an image file
// (useImage) is brought up to date, and written back, only by commands,
// `withState` and the content loaders; `state()` does neither.
#pragma once

#include "cardsim/CardCrypto.h"
#include "cardsim/CardImage.h"
#include "cardsim/CardState.h"
#include "cardsim/CnsContent.h"
#include "cnslib/apdu/CommandTable.h"
#include "cns/layout/CnsLayout.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CardSim {

// What one card looks like from the outside: its ATR, whether it takes
// extended APDUs, and what it answers to the connection probes (data object
// 0x0120: first byte bit 0x04 = short APDUs only; data object 0x0118: a
// tag/length list whose tag 0x97 holds the communication buffer size).
struct Personality {
    std::string name;
    Bytes atr;
    bool extendedApdus = true;
    uint16_t commBufferSize = 0;  // 0: the 0x0118 object carries no tag 0x97

    static Personality extended();   // "extended": T=1, extended APDUs
    static Personality shortOnly();  // "short": T=1, short APDUs only
    // By name ("extended" or "short"); throws std::invalid_argument.
    static Personality byName(const std::string& name);
};

// One command as the card received it.
struct LoggedCommand {
    Bytes raw;    // bytes on the wire, secure messaging included
    Bytes plain;  // the command after removing secure messaging (== raw without SM)
    Bytes reply;  // bytes sent back
    bool secureMessaging = false;
    // The command class the card took it for ("CNSCardVerifyPINApdu"); empty
    // for GET RESPONSE and for commands it did not recognise.
    std::string command;
};

// A fault applied to the next command (optionally: the next with this INS).
struct Fault {
    enum class Kind {
        WrongLength,     // answer 6C<value> without executing; the resend is served
        MoreData,        // execute, answer 61<xx> and keep the data for GET RESPONSE
        OverlongReply,   // execute, then append <value> extra bytes before the status word
        BadReplyMac,     // execute, then flip one bit of the reply MAC (8E)
        Delay,           // execute, the front end waits <value> ms before answering
        DropConnection,  // the front end drops the connection instead of answering
        StatusWord,      // answer <value> as status word without executing
        BareReply,       // the next wrapped command: execute, answer <value> alone (objects and MAC stripped)
        LostReply,       // execute, the front end answers a transmission failure and keeps the card
    };
    Kind kind;
    uint32_t value = 0;
    int ins = -1;  // -1: any command

    static Fault wrongLength(uint8_t sw2, int ins = -1) { return {Kind::WrongLength, sw2, ins}; }
    static Fault moreData(int ins = -1) { return {Kind::MoreData, 0, ins}; }
    static Fault overlongReply(uint32_t extra, int ins = -1) { return {Kind::OverlongReply, extra, ins}; }
    static Fault badReplyMac(int ins = -1) { return {Kind::BadReplyMac, 0, ins}; }
    static Fault delay(uint32_t ms, int ins = -1) { return {Kind::Delay, ms, ins}; }
    static Fault dropConnection(int ins = -1) { return {Kind::DropConnection, 0, ins}; }
    static Fault statusWord(uint16_t sw, int ins = -1) { return {Kind::StatusWord, sw, ins}; }
    static Fault bareReply(uint16_t sw = 0x9000) { return {Kind::BareReply, sw, -1}; }
    static Fault lostReply(int ins = -1) { return {Kind::LostReply, 0, ins}; }
};

// The card's answer and what the front end must do with it.
struct Response {
    Bytes bytes;            // reply, status word last
    uint32_t delayMs = 0;   // wait this long before answering
    bool dropConnection = false;  // answer nothing, drop the connection (card pulled)
    bool lost = false;            // answer nothing, keep the connection (a reply lost on the link)
};

// A file by its path from the MF (the MF itself: the empty path).
using FilePath = std::vector<uint16_t>;

// The commands the card served for one file, by what they did to it. A
// command counts for the file it acted on whether or not it succeeded, so a
// refused read is still a read.
struct FileCounters {
    unsigned select = 0;  // SELECT of the file (by id, path or name)
    unsigned read = 0;    // READ BINARY, READ RECORD; listing a DF's children
    unsigned update = 0;  // UPDATE BINARY; UPDATE, APPEND, ERASE RECORD
    unsigned create = 0;  // CREATE FILE that made it
    unsigned remove = 0;  // DELETE of it
    unsigned other = 0;   // activation, deactivation, access-condition changes
    unsigned total() const { return select + read + update + create + remove + other; }
    FileCounters& operator+=(const FileCounters& o);
    bool operator==(const FileCounters& o) const;
};

// The demonstration card that loadDemoContent builds: a personalised card
// in the CNS card layout (cns/layout/CnsLayout.h, which gives every role's
// DF, EF, PIN and access block), with demonstration extras:
//   MF 3F00                         SO PIN 11 "12345678" (3 tries)
//     EF 1000   verification type (1 byte, 01)
//     DF 1100 "CNS-TOKEN-APP"       the token application; create/delete after the SO PIN
//       PIN 10  user PIN "12345" (3 tries, unblocked with PIN 12 "87654321")
//       PIN 12  unblocking PIN (5 tries)
//       EF 1001 token information, B000 PIN history, CCC0 diversify data,
//               EEED/EEEE/EEEF token database, 1002 DS existence map,
//               1003/1004 cache counter and its backup (empty, sized as the
//               layout says)
//       DF 1200, 1300, 1400  private, public and protected object directories
//       EF 1101 the user's certificate (DER), read freely, written after PIN 10
//       EF 1102 a record file of labels (TLV records, tag 01)
//       RSA private key 01 (objects 2001, 2101): used after PIN 10; the
//       signing and deciphering key of security environment 1 (restored at
//       power-on)
//       RSA public key 02 (objects 2002, 2102)
//     DF 1500 "CNS-DS-APP"          digital signature: PIN 40 "24680", PUK 41 "13579135"
namespace DemoCard {
constexpr uint16_t AppDF = CnsLayout::kTokenDF;
constexpr uint16_t CertificateEF = 0x1101;
constexpr uint16_t LabelsEF = 0x1102;
constexpr uint8_t UserPin = CnsLayout::kUserPin;
constexpr uint8_t SoPin = CnsLayout::kSoPin;
constexpr uint8_t UnblockPin = CnsLayout::kUserPuk;
constexpr uint8_t PrivateKey = 0x01;
constexpr uint8_t PublicKey = 0x02;
constexpr const char* AppName = CnsLayout::kTokenDFName;
constexpr const char* UserPinValue = "12345";
constexpr const char* SoPinValue = "12345678";
constexpr const char* UnblockPinValue = "87654321";
constexpr const char* DsPinValue = "24680";
constexpr const char* DsPukValue = "13579135";
}  // namespace DemoCard

class Card {
public:
    explicit Card(const Personality& personality = Personality::extended());

    // The one entry: a command APDU in, the reply out (plus front-end actions).
    Response process(const Bytes& command);
    Bytes transmit(const Bytes& command) { return process(command).bytes; }

    // Power events as a reader delivers them. Power-on and reset return the
    // ATR and clear the volatile state (security status, selection, SM state).
    Bytes powerOn();
    Bytes reset();
    void powerOff();
    Bytes atr() const;
    const Personality& personality() const { return m_personality; }

    // Faults: queued, each used by the first command it matches.
    void injectFault(const Fault& fault);
    // The card is pulled right after its k-th write from now (a write: any
    // command that changes the card, UPDATE BINARY first of all): those k
    // are served, every command after them drops the connection unserved,
    // until clearFaults.
    void stopAfterWrites(unsigned k);
    // Whether the card set by stopAfterWrites has been pulled: a command
    // came after its last allowed write.
    bool pulled() const;
    // The k-th write from now (k >= 1) is refused with status word sw and
    // not carried out; the card stays in the reader and serves every other
    // command, as a card whose memory fails once does.
    void failWrite(unsigned k, uint16_t sw = 0x6581);
    // Whether the write failWrite waits for is still to come.
    bool writeFaultPending() const;
    void clearFaults();
    size_t pendingFaults() const;

    // Secure messaging. A card holds no keys of its own: a wrapped command
    // is refused until a session installs keys (the host's cryptogram under
    // the key-transport key, deciphered with that key selected); the session
    // lasts until its end command or a reset. Tests of the wire format alone
    // may give the card keys of its own here: four keys of keyLen (16 or 24)
    // bytes in the order command encryption, command MAC, reply encryption,
    // reply MAC.
    void loadSmKeys(const Bytes& keys, unsigned keyLen, bool ivFromChallenge = false);
    // Four 16-byte keys 10 11 .. 1F, 20 .. 2F, 30 .. 3F, 40 .. 4F for such
    // tests (command enc, command MAC, reply enc, reply MAC).
    static Bytes testSmKeys();
    // The key-transport key every built-in content carries (one per process:
    // generating a 1024-bit key for each card would slow the tests down).
    static const CardCrypto::RsaKey& keyTransportKey();
    void setSmEncryptReplies(bool on);

    // The log of every command as received.
    std::vector<LoggedCommand> commandLog() const;
    void clearCommandLog();

    // State open to tests. withState runs fn under the card's lock and,
    // with an image, between picking up other holders' changes and writing
    // fn's back (a file failure: std::runtime_error).
    CardState& state() { return m_state; }
    void withState(const std::function<void(CardState&)>& fn);

    // Builds the default file system (MF, a DF with a name, a few EFs and
    // PINs); called by the constructor, again by tests that want it fresh.
    void loadDefaultContent();
    // Replaces the content by a small personalised CNS-like card (see
    // DemoCard below), with a freshly generated RSA key of rsaBits bits and
    // a self-signed certificate for it.
    void loadDemoContent(unsigned rsaBits = 2048);

    // A blank CNS card as it leaves the factory, or a freshly personalised
    // one (cardsim/CnsContent.h: their layout and secrets).
    void loadBlankContent();
    void loadPersonalisedContent(const CnsCard::PersonalisedOptions& options = {});

    // Contents by name. Built in: "test" (loadDefaultContent), "demo"
    // (loadDemoContent with a 2048-bit key; the qor-cardsim program
    // registers its own "demo", a personalised card on which the module has
    // made a key pair and its certificate), "blank", "personalised" and
    // "personalised-bio" (with a biometric reference). A program that makes
    // a card by driving the module over one of these (the demonstration
    // card, whose certificate, key pair, data object and container map are
    // written through the token) registers its builder under a name of its
    // own, and tests and qor-cardsim --content can then ask for it. The
    // builder runs without the card's lock, so it may send the card
    // commands through a talker; a card with an image keeps the result.
    using ContentBuilder = std::function<void(Card&)>;
    static void registerContent(const std::string& name, const std::string& description,
                                ContentBuilder builder);
    // Throws std::invalid_argument for a name nothing is registered under.
    void loadContent(const std::string& name);
    // Every name with its description, in name order.
    static std::vector<std::pair<std::string, std::string>> contents();

    // Whether the card has a handler for this command of the table.
    static bool handles(CNSLib::CommandId id);

    // ---- one card for several processes ----------------------------------------
    // Keeps the card's lasting state (CardImage.h) in the image file at
    // path, shared with every Card of any process that uses the same path:
    // each command takes the file's lock, picks up what others wrote, and a
    // command that changed the card writes the image back before its reply
    // goes out. Selection and security status stay this object's own. An
    // existing image replaces this card's content (true is answered); a
    // missing one is made from the current content (false). Throws
    // std::runtime_error when the file cannot be used or holds no card.
    // While an image is in use, a command the card cannot read or write it
    // for is answered 6F00 without being served.
    bool useImage(const std::string& path);
    // Back to memory only; the card keeps the content it has.
    void detachImage();
    bool usesImage() const;

    // ---- counters ----------------------------------------------------------------
    // Commands served per file (by path), since construction or the last
    // reset, and every command served (GET RESPONSE included).
    std::map<FilePath, FileCounters> fileCounters() const;
    // The counters of every file with this id (0x3F00: the MF), summed.
    FileCounters fileCounters(uint16_t fid) const;
    FileCounters fileCounters(const FilePath& path) const;
    uint64_t commandCount() const;
    void resetCounters();
    // The counters as text, one line per file in path order:
    // "3F00/1100/1001 select=1 read=2 update=0 create=0 remove=0 other=0",
    // then "commands N".
    std::string countersText() const;

private:
    struct Reply {
        Bytes data;
        uint16_t sw = 0x9000;
        bool dataWithoutLe = false;  // INTERNAL AUTHENTICATE answers without an Le
    };
    // A recognised command: the plain command and every descriptor that fits
    // it, the most specific first.
    struct Request {
        const Command& cmd;
        std::vector<const CNSLib::CommandDescriptor*> candidates;
        // The command the handler took it for (logged); the first candidate
        // unless the handler decides otherwise.
        mutable CNSLib::CommandId chosen = CNSLib::CommandId::Count;
        bool is(CNSLib::CommandId id) const;
        CNSLib::CommandId first() const { return candidates.front()->id; }
    };
    using Handler = Reply (Card::*)(const Request&);

    Response processLocked(const Bytes& command);
    // 0: run cmd (with the data of every part when it ends a chain); else
    // the status word that answers it.
    uint16_t chainPart(Command& cmd);
    // Keeps the reply's data from `sent` on for GET RESPONSE and answers 61xx.
    void holdBack(Bytes& reply, size_t sent);
    Reply execute(const Command& cmd, std::string& recognised);
    Reply executeCommand(const Command& cmd, std::string& recognised);
    void resetVolatile();
    static Handler handlerFor(CNSLib::CommandId id);

    // One handler per command family.
    Reply onSelect(const Request& rq);
    Reply onReadBinary(const Request& rq);
    Reply onUpdateBinary(const Request& rq);
    Reply onRecord(const Request& rq);
    Reply onGetChallenge(const Request& rq);
    Reply onGiveRandom(const Request& rq);
    Reply onGetResponse(const Command& cmd);
    Reply onData(const Request& rq);
    Reply onListChildren(const Request& rq);
    Reply onSecurityStatus(const Request& rq);
    Reply onLifeCycle(const Request& rq);
    Reply onDelete(const Request& rq);
    Reply onCreateFile(const Request& rq);
    Reply onCreateObject(const Request& rq);
    Reply onManageConditions(const Request& rq);
    Reply onPin(const Request& rq);
    Reply onAuthenticate(const Request& rq);
    Reply onChangeKey(const Request& rq);
    Reply onGenerate(const Request& rq);
    Reply onSecurityOperation(const Request& rq);
    Reply onSessionKeys(const Request& rq);
    Reply onHash(const Request& rq);
    Reply onManageSE(const Request& rq);
    Reply onBiometricKey(const Request& rq);
    Reply onBiometricTicket(const Request& rq);

    // Shared by the handlers.
    // Whether the command being served lacks the protection the condition
    // block asks for op (CnsLayout's secure-messaging blocks); the file and
    // object forms of allowed() ask it too, and a refusal for that reason
    // is answered 6987 instead of 6982.
    bool smRefuses(const Bytes& conditions, AC::Index op) const;
    // Whether the reply to this wrapped command leaves the card only
    // enciphered, whatever the host's mode.
    bool replyIsSecret(const Command& wire) const;
    // Session keys go, the card's own (if any) come back.
    void endSession();
    bool allowed(const CardFile* where, AccessRule rule) const;
    bool allowed(const CardFile& file, AC::Index op) const;
    bool allowed(const CardFile* where, const SecurityObject& object, AC::Index op) const;
    bool objectSatisfied(const CardFile* where, const SecurityObject& object, unsigned depth) const;
    CardFile* currentFile() const;
    CardFile* transparentEF(AC::Index op, uint16_t& sw) const;
    Bytes fci(const CardFile& file) const;
    Bytes fci(const CardFile& df, const SecurityObject& object) const;
    uint16_t selectResult(CardFile* target);
    Reply createSecurityObject(const Request& rq, const std::vector<std::pair<uint8_t, Bytes>>& tlv);
    Reply pinCheck(SecurityObject& pin, const Bytes& candidate);
    bool rsaKeyOf(uint16_t keyId, bool needPrivate, CardCrypto::RsaKey& out) const;
    SecurityObject* keyByRef(uint8_t objectClass, uint8_t ref) const;
    uint16_t keyFor(uint16_t chosen) const;

    // Builds the CNS-like demonstration content (see loadDemoContent).
    void buildDemo(unsigned rsaBits);

    // The image file around one command or state change (CardShared.cpp):
    // begin takes its lock and picks up another process's changes (false on
    // failure, the lock then not held); end writes what changed and lets go
    // (false when the change could not be written).
    bool imageBegin();
    bool imageEnd();
    // After new content was built: the image gets it at once.
    void storeContentLocked();
    // The file a command acted on, for the counters.
    void touch(const CardFile* file);
    void countCommand(CNSLib::CommandId id);

    // The protection of the command being served (CnsLayout::kSmEnciphered,
    // kSmMac), and whether a check refused it for lack of protection.
    uint8_t m_protection = 0;
    mutable bool m_smRefused = false;

    mutable std::mutex m_lock;
    Personality m_personality;
    CardState m_state;
    std::vector<Fault> m_faults;
    long m_writesLeft = -1;  // -1: no stop set
    bool m_pulled = false;   // a command came after the last allowed write
    long m_failWriteIn = -1;  // the write failWrite refuses, counted down; -1: none
    uint16_t m_failWriteSw = 0;
    std::vector<LoggedCommand> m_log;

    std::unique_ptr<ImageFile> m_image;
    Bytes m_imageBytes;         // the image as last read or written
    bool m_imageStale = false;  // memory and image may differ: read it again
    std::map<FilePath, FileCounters> m_counters;
    uint64_t m_commands = 0;
    bool m_touched = false;
    FilePath m_touchedPath;
};

}  // namespace CardSim
