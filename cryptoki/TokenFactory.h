// The one place where a slot gets the token for the card in its reader.
// Until the card-specific token exists the default maker recognises no card
// (the slot then reports its card present but the token not recognised);
// tests install a maker of their own.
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
