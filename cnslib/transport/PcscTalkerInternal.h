// Helpers shared by the two source files of PcscTalker; not part of any
// interface.
#pragma once

#include <PCSC/winscard.h>

#include "cnslib/apdu/CNSErrors.h"

namespace CNSLib {
namespace TalkerInternal {

// Card-library errors pass unchanged; anything else (an allocation failure,
// say) becomes the operation's generic error.
template <class Fallback, class F>
auto Guarded(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Fallback();
    }
}

// The protocols a talker keeps; false for anything else PC/SC reports.
inline bool MapProtocol(DWORD protocol, unsigned char& out)
{
    switch (protocol) {
    case SCARD_PROTOCOL_T0:
    case SCARD_PROTOCOL_T1:
    case SCARD_PROTOCOL_RAW:
        out = static_cast<unsigned char>(protocol);
        return true;
    default:
        return false;
    }
}

}  // namespace TalkerInternal
}  // namespace CNSLib
