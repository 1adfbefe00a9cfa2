/*
 * Builds the talker on its own reader, then opens a PC/SC context and binds it to that reader.
 */
#include "cardsim/InProcessTalker.h"

namespace CardSim {

InProcessTalker::InProcessTalker(Card& card, std::string readerName)
    : InProcessReader(card, std::move(readerName))
{
    establishContext();
    bindContext(getCardContext());
}

InProcessTalker::~InProcessTalker() = default;

}  // namespace CardSim
