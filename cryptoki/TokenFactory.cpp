// The slot's way to its token (see TokenFactory.h).
#include "cryptoki/TokenFactory.h"

#include <atomic>

#include "cns/TokenLibrary.h"
#include "cryptoki/Slot.h"

namespace {

IToken* CnsToken(CSlot& slot)
{
    // The library globals are set again each time the default maker runs, before the token lookup.
    CnsTokenLibrary::SetGlobals();
    return CnsTokenLibrary::GetLibToken(slot, slot.Talker());
}

// The pointer is atomic, so a maker installed on one thread is seen whole by a thread that makes a
// token.
std::atomic<TokenMaker> g_maker{CnsToken};

}  // namespace

IToken* GetTheToken(CSlot& slot)
{
    return g_maker.load()(slot);
}

TokenMaker SetTokenMaker(TokenMaker maker)
{
    // A null maker puts the default back; the caller gets the maker it replaces.
    return g_maker.exchange(maker != nullptr ? maker : CnsToken);
}
