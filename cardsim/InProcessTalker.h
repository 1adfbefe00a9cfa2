// The module's own PC/SC talker with a simulated card in a reader of the
// simulated PC/SC: the fast road for tests that need a card but not pcscd.
// Everything the talker does (connection probes, short-form conversion,
// secure messaging, 6Cxx resend, log buffer, card events) is the real code;
// only the PC/SC beneath it is simulated, and present while the talker is.
//
// The context the talker makes at construction is bound to its own reader,
// so that each in-process talker reaches its own card, even when several
// exist with the same reader name.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/SimulatedPcsc.h"
#include "cnslib/transport/PcscTalker.h"

#include <string>
#include <utility>

namespace CardSim {

// The reader comes first so that it is there before the talker connects and
// still there while the talker gives its handles back.
class InProcessTalker : private InProcessReader, public CNSLib::PcscTalker {
public:
    explicit InProcessTalker(Card& card, std::string readerName = "QOR Simulated Reader 00")
        : InProcessReader(card, std::move(readerName))
    {
        establishContext();
        bindContext(getCardContext());
    }

    // The card in the reader (a new talker starts with it inserted).
    using InProcessReader::card;
    using InProcessReader::insertCard;
    using InProcessReader::removeCard;
};

}  // namespace CardSim
