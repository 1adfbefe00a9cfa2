// Byte strings of the command tests, which send through the shared scripted
// talker.
#pragma once

#include <vector>

#include "tests/support/Hex.h"
#include "tests/support/ScriptedTalker.h"

namespace apdutest {

using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::ScriptedTalker;
using TestSupport::SpacedHex;

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.reserve(a.size() + b.size());  // without it gcc 12 warns of a false array bound
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// count bytes counting up from first.
inline Bytes run(unsigned char first, std::size_t count)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(first + i);
    return out;
}

}  // namespace apdutest
