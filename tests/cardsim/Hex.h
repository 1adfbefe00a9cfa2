// Hex strings for readable byte vectors in the card tests.
#pragma once

#include "cardsim/CardState.h"
#include "tests/support/Hex.h"

namespace CardSimTest {

inline CardSim::Bytes hex(const std::string& s) { return TestSupport::Hex(s); }
inline std::string toHex(const CardSim::Bytes& b) { return TestSupport::SpacedHex(b); }
inline uint16_t swOf(const CardSim::Bytes& r)
{
    return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back());
}

}  // namespace CardSimTest
