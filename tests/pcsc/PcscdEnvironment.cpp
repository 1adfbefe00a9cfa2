#include "PcscdEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace QorTest {

namespace {

std::unique_ptr<CardSim::PcscdFixture> g_pcscd;

class PcscdEnvironment : public ::testing::Environment {
public:
    // Runs on the main thread before any test, so no thread exists yet when
    // the process leaves the host's namespaces.
    void SetUp() override
    {
        try {
            CardSim::PcscdFixture::enterPrivateNamespaces();
            CardSim::PcscdFixture::Options options;
            if (const char* log = std::getenv("QOR_PCSCD_LOG")) {
                options.logFile = log;
                options.apduLog = true;
            }
            g_pcscd = std::make_unique<CardSim::PcscdFixture>(options);
            g_pcscd->start();
        } catch (const std::exception& e) {
            FAIL() << "private pcscd: " << e.what();
        }
    }

    void TearDown() override { g_pcscd.reset(); }
};

::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PcscdEnvironment);

}  // namespace

CardSim::PcscdFixture& pcscd()
{
    return *g_pcscd;
}

}  // namespace QorTest
