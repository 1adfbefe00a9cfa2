// The one place where a slot gets the token for the card in its reader.
// The default maker asks the CNS token library: a CNS card gets its CNS
// token, any other card none (the slot then reports its card present but
// the token not recognised). Tests install a maker of their own.
#pragma once

class CSlot;
class IToken;

// Makes the token for the card in the slot's reader, or answers null when
// the card is not one the module serves. May throw (the slot then has no
// token).
using TokenMaker = IToken* (*)(CSlot& slot);

IToken* GetTheToken(CSlot& slot);

// Installs a maker (null: the default) and answers the one it replaces.
// Not for use while the module is initialised.
TokenMaker SetTokenMaker(TokenMaker maker);
