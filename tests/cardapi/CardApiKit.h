// The card API over the shared simulated-card kit, with the demonstration
// card (the CNS card layout) in the reader and its files and PINs at hand.
#pragma once

#include "tests/support/CardKit.h"

namespace CardApiTest {

using CardSim::Bytes;
using TestSupport::Pattern;
using TestSupport::Rv;
using TestSupport::U;

const CnsLayout::Path kToken{CnsLayout::kTokenDF};
const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};

class ApiKit : public TestSupport::CardKit {
public:
    explicit ApiKit(const CardSim::Personality& p = CardSim::Personality::extended())
        : CardKit(p, [](CardSim::Card& c) { c.loadDemoContent(1024); }), card(CardKit::card())
    {
    }

    CardSim::CardFile* file(const CnsLayout::Path& path) { return card.state().find(path); }
    CardSim::SecurityObject* pin(uint8_t ref) { return card.state().pin(ref); }
    // A file the card holds before the test starts.
    void addEF(const CnsLayout::Path& dir, uint16_t fid, const Bytes& content)
    {
        card.withState([&](CardSim::CardState& s) { s.find(dir)->addEF(fid, content); });
    }
    // The code of a verification of the PIN ref with the given value.
    CK_RV verify(const IFID& ref, const std::string& value)
    {
        return Rv([&] { CardKit::api().VerifyPIN(ref, U(value), value.size()); });
    }
    // Up to n bytes of a file from offset 0, as the card API reads them.
    Bytes read(const IFID& file, size_t n)
    {
        Bytes out(n);
        unsigned short length = static_cast<unsigned short>(n);
        EXPECT_EQ(CKR_OK, Rv([&] { CardKit::api().ReadBinary(file, 0, &length, out.data()); }));
        out.resize(length);
        return out;
    }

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
