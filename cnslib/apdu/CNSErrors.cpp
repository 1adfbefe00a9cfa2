#include "cnslib/apdu/CNSErrors.h"

namespace CNSLib {

// Out-of-line destructors anchor each class's vtable and type information in
// one object file, so that catching by class works across the libraries.
Error::~Error() = default;

#define CNSLIB_DEFINE_ERROR(Name) Name::~Name() = default;
CNSLIB_ERROR_LIST(CNSLIB_DEFINE_ERROR)
#undef CNSLIB_DEFINE_ERROR

}  // namespace CNSLib
