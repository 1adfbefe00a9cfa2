#include "cryptoki/Resolve.h"

#include "cryptoki/Module.h"
#include "cryptoki/SlotVector.h"
#include "platform/ckExcept.h"

namespace Resolve {

CSlot& Slot(CK_SLOT_ID id)
{
    return Module::Slots().Slot(id);
}

IToken& Token(CSlot& slot)
{
    if (!slot.TokenPresent())
        throw ckeTokenNotPresent();
    IToken* token = slot.Token();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

}  // namespace Resolve
