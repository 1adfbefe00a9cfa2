#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/PrivatePcscd.h"

namespace QorTest {

namespace {

// Runs on the main thread before any test, so no thread exists yet when the
// process leaves the host's namespaces.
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

CardSim::PcscdFixture& pcscd()
{
    return *TestSupport::PrivatePcscd();
}

}  // namespace QorTest
