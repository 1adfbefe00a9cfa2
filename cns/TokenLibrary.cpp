// Recognition of CNS cards and the making of their tokens.
#include "cns/TokenLibrary.h"

#include <memory>

#include "cardapi/CnsCardAPI.h"
#include "cns/CnsToken.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/CardInfo.h"
#include "cnslib/transport/QorTalk.h"
#include "platform/ckExcept.h"

namespace CnsTokenLibrary {

void SetGlobals()
{
    CNSLib::InitCardInfoMaps();
}

bool CardIsSupportedByLib(void* talker)
{
    if (talker == nullptr)
        return false;
    try {
        CnsCardAPI api(talker);
        if (api.Selects(StringFID(CnsLayout::kTokenDFName)))
            return true;
        // A blank card from the factory: no token yet, but C_InitToken
        // makes one; its first transport key says what card it is.
        return api.PinExists(BSOInCNSPathDFFID(std::vector<uint16_t>{}, CnsLayout::kTransportKey));
    } catch (const ckExcept&) {
        return false;
    }
}

IToken* GetLibToken(ISlot& slot, void* talker)
{
    SetGlobals();
    const unsigned rc = QORTalkOpenReader(talker, 2, 1);
    if (rc != CNSLib::kTalkOk && rc != CNSLib::kTalkReaderAlreadyOpen)
        return nullptr;
    bool supported;
    if (QORTalkBeginTransaction(talker) == CNSLib::kTalkOk) {
        supported = CardIsSupportedByLib(talker);
        QORTalkEndTransaction(talker);
    } else {
        supported = CardIsSupportedByLib(talker);
    }
    if (!supported) {
        QORTalkCloseReader(talker);
        return nullptr;
    }
    std::unique_ptr<CCnsToken> token(new CCnsToken(slot, talker));
    token->CheckValidity();
    return token.release();
}

}  // namespace CnsTokenLibrary
