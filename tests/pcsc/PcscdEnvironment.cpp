// Starts the private pcscd on the main thread before any test, so that no
// thread exists yet when the process leaves the host's namespaces.
#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include "tests/support/PrivatePcscd.h"

namespace {

class PcscdEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string why;
        if (!TestSupport::PrivatePcscd(&why))
            FAIL() << "private pcscd: " << why;
    }
    void TearDown() override { TestSupport::StopPrivatePcscd(); }
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PcscdEnvironment);

}  // namespace
