// A PC/SC of its own inside the process, whose readers hold simulated cards:
// the module's talker runs over it unchanged, through its swappable PC/SC
// table, with no pcscd and no virtual reader.
//
// Every reader is an InProcessReader object. The first one made puts the
// simulated functions into the talker's PC/SC table; the last one to go puts
// back the table it found. While any exists, all PC/SC calls of the process
// go to the simulation, so it is made and dropped while no talker on another
// table is in use.
//
// What it answers, as pcsc-lite would, with these choices of its own:
// - Connect and Reconnect give T=1 only; Transmit hands the command bytes to
//   the card's one entry and the card's reply back.
// - A card pulled (or a connection dropped by a fault) leaves the handles
//   made before stale: SCARD_W_REMOVED_CARD until reconnected, while
//   SCARD_E_NO_SMARTCARD answers as long as the reader is empty. A dropped
//   connection makes the exchange fail with SCARD_E_NOT_TRANSACTED.
// - GetStatusChange reports present or empty, the card's ATR and, in the
//   upper 16 bits of the event state, the count of insertions and removals.
// - Transactions nest on one handle and exclude the reader's other handles:
//   their transmissions get SCARD_E_SHARING_VIOLATION and BeginTransaction
//   waits. A transaction whose handle the card has since left excludes no
//   one.
// - A context bound to a reader sees that reader alone (an in-process
//   talker's own context, so that two talkers whose readers share a name
//   each reach their own card); other contexts see every reader.
//
// Thread safety: all state sits behind one lock; a card's command is run
// outside it, and a reader is not dropped while one of its commands runs.
#pragma once

#include "cardsim/Card.h"
#include "cnslib/transport/PcscApi.h"

#include <cstdint>
#include <string>

namespace CardSim {

class InProcessReader {
public:
    // The card is powered on and in the reader; it must outlive the reader.
    explicit InProcessReader(Card& card, std::string name = "QOR Simulated Reader 00");
    // Waits for a command in progress on the card; connections to the reader
    // are left to fail with SCARD_E_READER_UNAVAILABLE.
    ~InProcessReader();
    InProcessReader(const InProcessReader&) = delete;
    InProcessReader& operator=(const InProcessReader&) = delete;

    const std::string& name() const { return m_name; }
    Card& card() const { return m_card; }

    // Each real change counts one card event and wakes the waiters.
    void insertCard();
    void removeCard();
    bool cardInserted() const;
    // Transactions open on the reader (nested ones counted).
    unsigned transactionDepth() const;

    // From now on the context sees this reader alone. False for a context
    // the simulation did not make.
    bool bindContext(SCARDCONTEXT context);

private:
    Card& m_card;
    std::string m_name;
    uint64_t m_id;
};

namespace SimulatedPcsc {
// The table the readers install.
CNSLib::PcscFunctions Functions();
}  // namespace SimulatedPcsc

}  // namespace CardSim
