// The token library's entry points as the slot uses them: recognising a
// card of the CNS profile in a reader and building its token.
#pragma once

class ISlot;
class IToken;

namespace CnsTokenLibrary {

// Readies what every token of the library shares (the card texts). Safe
// to call more than once.
void SetGlobals();

// Whether the card behind talker (a CNSLib::IApduTalker*, connected) is
// one this library serves: it holds the CNS token application, which is
// found by its name. Card errors answer false.
bool CardIsSupportedByLib(void* talker);

// The token of the card in the slot's reader: connects the talker,
// recognises the card and builds and validates its CNS token. Null when
// the card is not a CNS card; a failure while the token is built passes on.
IToken* GetLibToken(ISlot& slot, void* talker);

}  // namespace CnsTokenLibrary
