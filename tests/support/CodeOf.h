// The CK_RV a call ends with: CKR_OK when it returns, the code of the ckExcept it throws.
#pragma once

#include <utility>

#include "platform/ckExcept.h"

namespace TestSupport {

template <class F>
CK_RV CodeOf(F&& f)
{
    try {
        std::forward<F>(f)();
        return CKR_OK;
    } catch (const ckExcept& e) {
        return e.code();
    }
}

}  // namespace TestSupport
