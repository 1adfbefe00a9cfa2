// The login suite's kit: the token double over the simulated card
// (tests/support/TokenDouble.h) and the tests' PIN-dialog library.
#pragma once

#include <gtest/gtest.h>

#include "platform/PinDialog.h"
#include "tests/support/pindialog/DialogLibrary.h"
#include "tests/support/TokenDouble.h"

namespace LoginTest {

using Kit = TestSupport::TokenKit;
using TestSupport::Rv;

// The tests' dialog library, loaded by the glue; each test scripts it.
using Dialog = TestSupport::DialogLibrary;

}  // namespace LoginTest
