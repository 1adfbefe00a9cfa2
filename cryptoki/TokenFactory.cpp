#include "cryptoki/TokenFactory.h"

#include <atomic>

namespace {

IToken* NoToken(CSlot&)
{
    return nullptr;
}

std::atomic<TokenMaker> g_maker{NoToken};

}  // namespace

IToken* GetTheToken(CSlot& slot)
{
    return g_maker.load()(slot);
}

TokenMaker SetTokenMaker(TokenMaker maker)
{
    return g_maker.exchange(maker != nullptr ? maker : NoToken);
}
