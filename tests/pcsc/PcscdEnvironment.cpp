// Starts the private pcscd before any test, while no thread exists yet to stop leaving the host's namespaces.
#include "PcscdEnvironment.h"
#include "tests/support/PrivatePcscd.h"
#include <gtest/gtest.h>
namespace {
struct PcscdEnvironment : public ::testing::Environment {
    void SetUp() override
    {
        std::string why;
        if (!TestSupport::PrivatePcscd(&why)) FAIL() << "private pcscd: " << why;
    }
    void TearDown() override { TestSupport::StopPrivatePcscd(); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PcscdEnvironment);
}  // namespace
