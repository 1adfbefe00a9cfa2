// The simulated CNS card: one entry (command bytes in, reply bytes out) over
// a card state that tests can read and change. The front ends (the in-process
// talker, the vpcd client) only move bytes; everything a card decides is here.
//
// Thread safety: every public member takes the card's lock, so a front end
// thread may serve commands while a test injects faults or reads the log.
// `state()` hands out the state without the lock: use it while nothing is
// being served, or go through `withState`.
#pragma once

#include "cardsim/CardState.h"

#include <cstdint>
#include <functional>
#include <map>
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
};

// The card's answer and what the front end must do with it.
struct Response {
    Bytes bytes;            // reply, status word last
    uint32_t delayMs = 0;   // wait this long before answering
    bool dropConnection = false;  // answer nothing, drop the connection (card pulled)
};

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
    void clearFaults();
    size_t pendingFaults() const;

    // Secure messaging keys: four keys of keyLen (16 or 24) bytes in the
    // order command encryption, command MAC, reply encryption, reply MAC.
    void loadSmKeys(const Bytes& keys, unsigned keyLen, bool ivFromChallenge = false);
    // The test keys a new card holds: four 16-byte keys 10 11 .. 1F, 20 .. 2F,
    // 30 .. 3F, 40 .. 4F (command enc, command MAC, reply enc, reply MAC).
    static Bytes testSmKeys();
    void setSmEncryptReplies(bool on);

    // The log of every command as received.
    std::vector<LoggedCommand> commandLog() const;
    void clearCommandLog();

    // State open to tests.
    CardState& state() { return m_state; }
    void withState(const std::function<void(CardState&)>& fn);

    // Builds the default file system (MF, a DF with a name, a few EFs and
    // PINs); called by the constructor, again by tests that want it fresh.
    void loadDefaultContent();

private:
    struct Reply {
        Bytes data;
        uint16_t sw = 0x9000;
    };
    using Handler = Reply (Card::*)(const Command&);

    Response processLocked(const Bytes& command);
    Reply execute(const Command& cmd);
    void resetVolatile();
    void buildDispatch();

    Reply onSelect(const Command& cmd);
    Reply onReadBinary(const Command& cmd);
    Reply onUpdateBinary(const Command& cmd);
    Reply onGetChallenge(const Command& cmd);
    Reply onGiveRandom(const Command& cmd);
    Reply onGetResponse(const Command& cmd);
    Reply onVerify(const Command& cmd);
    Reply onGetData(const Command& cmd);

    bool accessAllowed(const AccessRule& rule) const;
    Bytes fci(const CardFile& file) const;

    mutable std::mutex m_lock;
    Personality m_personality;
    CardState m_state;
    std::vector<Fault> m_faults;
    std::vector<LoggedCommand> m_log;
    std::map<uint16_t, Handler> m_dispatch;  // (class group << 8) | INS
};

}  // namespace CardSim
