// A PC/SC of its own inside the process, whose readers (InProcessReader
// objects) hold simulated cards: the module's talker runs over it unchanged,
// through its swappable PC/SC table, with no pcscd. The first reader made
// installs the table, the last one to go puts back the one it found; while
// any exists, every PC/SC call of the process goes here.
//
// It answers as pcsc-lite would, with T=1 only. A pulled card (or a dropped
// connection) leaves older handles stale (SCARD_W_REMOVED_CARD until
// reconnected; SCARD_E_NO_SMARTCARD while the reader is empty).
// GetStatusChange reports presence, the ATR and, in the upper 16 bits, the
// count of card events. Transactions nest on one handle and shut out the
// reader's other handles. A context bound to a reader sees that reader alone.
// All state sits behind one lock; a card's command runs outside it.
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
