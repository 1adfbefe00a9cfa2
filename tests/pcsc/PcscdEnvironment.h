// The private pcscd that every test of this program talks to: started once
// per test process, before any test runs, in the process's own mount and
// network namespaces (see cardsim/PcscdFixture.h). Tests plug simulated
// cards into its two vpcd readers with CardSim::SimulatedReader.
//
// Set QOR_PCSCD_LOG=<file> to keep pcscd's output (with APDU tracing).
#pragma once

#include "cardsim/PcscdFixture.h"

namespace QorTest {

CardSim::PcscdFixture& pcscd();

}  // namespace QorTest
