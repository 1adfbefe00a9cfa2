// The card API over the module's own talker and the simulated PC/SC, with
// the demonstration card (the CNS card layout) in the reader. Tests look at
// the card's state directly and count the commands it received.
#pragma once

#include "cardapi/CnsCardAPI.h"
#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/QorTalk.h"
#include "platform/ckExcept.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "tests/support/CodeOf.h"

namespace CardApiTest {

using CardSim::Bytes;

class ApiKit {
public:
    explicit ApiKit(const CardSim::Personality& p = CardSim::Personality::extended()) : card(p)
    {
        card.loadDemoContent(1024);
        connect();
    }
    ~ApiKit()
    {
        api.reset();
        talker.reset();
    }

    // A new talker and card API over the same card (a card pulled and put
    // back, a new process): faults cleared, nothing remembered.
    void connect()
    {
        api.reset();
        talker.reset();
        card.clearFaults();
        talker = std::make_unique<CardSim::InProcessTalker>(card);
        char name[] = "QOR Simulated Reader 00";
        talker->setReaderName(name);
        talker->open(2, 1, 1);
        api = std::make_unique<CnsCardAPI>(static_cast<CNSLib::IApduTalker*>(talker.get()));
    }

    // Commands the card received since the last call.
    std::vector<CardSim::LoggedCommand> take()
    {
        auto log = card.commandLog();
        card.clearCommandLog();
        return log;
    }
    size_t count(uint8_t ins)
    {
        size_t n = 0;
        for (const auto& c : card.commandLog())
            n += c.plain.size() > 1 && c.plain[1] == ins;
        return n;
    }

    CardSim::CardFile* file(const CnsLayout::Path& path) { return card.state().find(path); }
    CardSim::SecurityObject* pin(uint8_t ref) { return card.state().pin(ref); }

    void verifyUser()
    {
        const std::string v = CardSim::DemoCard::UserPinValue;
        api->VerifyPIN(UserPin(), reinterpret_cast<const unsigned char*>(v.data()), v.size());
    }
    void verifySo()
    {
        const std::string v = CardSim::DemoCard::SoPinValue;
        api->VerifyPIN(SoPin(), reinterpret_cast<const unsigned char*>(v.data()), v.size());
    }

    static BSOInCNSPathDFFID RoleFID(int role)
    {
        const CnsLayout::Role* r = CnsLayout::FindRole(role);
        return BSOInCNSPathDFFID(r->dir, r->id);
    }
    static FidInCNSPathDFFID RoleFile(int role)
    {
        const CnsLayout::Role* r = CnsLayout::FindRole(role);
        return FidInCNSPathDFFID(r->dir, r->id);
    }
    static BSOInCNSPathDFFID UserPin() { return RoleFID(18); }
    static BSOInCNSPathDFFID SoPin() { return RoleFID(19); }

    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessTalker> talker;
    std::unique_ptr<CnsCardAPI> api;
};

inline Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + seed);
    return b;
}

inline const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The CK_RV a call throws (CKR_OK when it returns).
using TestSupport::Rv;

}  // namespace CardApiTest
