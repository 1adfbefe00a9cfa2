// The one place where the C_* bodies turn slot ids and handles into the
// slots, tokens, sessions and objects they name, or into the CK_RV a wrong
// one answers. The callers run inside the call frame.
#pragma once

#include "platform/cryptoki.h"

class CSlot;
class IToken;

namespace Resolve {

// Unknown id: ckeSlotIdInvalid.
CSlot& Slot(CK_SLOT_ID id);
// The slot's token: no card ckeTokenNotPresent; a card without a token
// ckeTokenNotRecognized.
IToken& Token(CSlot& slot);

}  // namespace Resolve
