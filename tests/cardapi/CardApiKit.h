// The card API over the shared simulated-card kit, with the demonstration
// card (the CNS card layout) in the reader and its files and PINs at hand.
#pragma once

#include "tests/support/CardKit.h"

namespace CardApiTest {

using CardSim::Bytes;
using TestSupport::Pattern;
using TestSupport::Rv;
using TestSupport::U;

class ApiKit : public TestSupport::CardKit {
public:
    explicit ApiKit(const CardSim::Personality& p = CardSim::Personality::extended())
        : CardKit(p, [](CardSim::Card& c) { c.loadDemoContent(1024); }), card(CardKit::card())
    {
    }

    CardSim::CardFile* file(const CnsLayout::Path& path) { return card.state().find(path); }
    CardSim::SecurityObject* pin(uint8_t ref) { return card.state().pin(ref); }

    static BSOInCNSPathDFFID RoleFID(int role) { return RolePin(role); }
    static FidInCNSPathDFFID RoleFile(int role)
    {
        const CnsLayout::Role* r = CnsLayout::FindRole(role);
        return FidInCNSPathDFFID(r->dir, r->id);
    }

    // The card and the card API as members (k.card.x, k.api->x, *k.api), as
    // the suites over this kit write them; the API is the kit's current one.
    struct Api {
        CardKit& kit;
        CnsCardAPI* operator->() const { return &kit.api(); }
        CnsCardAPI& operator*() const { return kit.api(); }
    };
    CardSim::Card& card;
    const Api api{*this};
};

}  // namespace CardApiTest
