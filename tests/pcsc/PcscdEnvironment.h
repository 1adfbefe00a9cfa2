// The private pcscd every test of this program talks to, started once per
// test process before any test runs (tests/support/PrivatePcscd.h). Tests
// plug simulated cards into its two vpcd readers.
#pragma once

#include "cardsim/PcscdFixture.h"

namespace QorTest {

CardSim::PcscdFixture& pcscd();

}  // namespace QorTest
