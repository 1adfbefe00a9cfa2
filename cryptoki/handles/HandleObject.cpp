// Out-of-line destructor of the handle base, so its vtable lives here.
#include "cryptoki/handles/HandleObject.h"

CHandleObject::~CHandleObject() = default;
