// The private pcscd with its two vpcd readers, one per process, for tests and benchmarks through a real PC/SC.
// The first call enters namespaces of its own and starts the daemon: before any thread exists. QOR_PCSCD_LOG=<file>
// keeps pcscd's output with APDU tracing.
#pragma once

#include "cardsim/PcscdFixture.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace TestSupport {

struct PrivatePcscdState { bool tried = false; std::string failure; std::unique_ptr<CardSim::PcscdFixture> daemon; };

inline PrivatePcscdState& PrivatePcscdSlot() { static PrivatePcscdState state; return state; }

// The running daemon, or null with the reason in why (not root, pcscd or the vpcd driver missing).
inline CardSim::PcscdFixture* PrivatePcscd(std::string* why = nullptr)
{
    PrivatePcscdState& s = PrivatePcscdSlot();
    if (!s.tried) {
        s.tried = true;
        try {
            CardSim::PcscdFixture::enterPrivateNamespaces();
            CardSim::PcscdFixture::Options options;
            if (const char* log = std::getenv("QOR_PCSCD_LOG")) options.logFile = log, options.apduLog = true;
            s.daemon = std::make_unique<CardSim::PcscdFixture>(options);
            s.daemon->start();
        } catch (const std::exception& e) {
            s.daemon.reset(), s.failure = e.what();
        }
    }
    if (!s.daemon && why) *why = s.failure;
    return s.daemon.get();
}

// The running daemon; std::runtime_error when it cannot start.
inline CardSim::PcscdFixture& RequirePrivatePcscd()
{
    std::string why;
    CardSim::PcscdFixture* daemon = PrivatePcscd(&why);
    if (!daemon) throw std::runtime_error("private pcscd: " + why);
    return *daemon;
}

// Stops the daemon before the process ends (readers pulled first).
inline void StopPrivatePcscd() { PrivatePcscdSlot().daemon.reset(); }

}  // namespace TestSupport
