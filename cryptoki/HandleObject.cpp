/*
 * Out-of-line defaulted virtual destructor of the handle object base.
 */
#include "cryptoki/HandleObject.h"

CHandleObject::~CHandleObject() = default;
