// The Cryptoki types of PKCS#11 v2.20, from p11-kit's standard header, and the
// vendor values this module adds on top of them.
#pragma once

#include <p11-kit/pkcs11.h>

#include "platform/QorVendor.h"
