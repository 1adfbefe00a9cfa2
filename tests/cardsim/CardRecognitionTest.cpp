// How the card recognises commands: every command of the table has a
// handler, and random or malformed commands get a status word, never a
// crash. (Each exported function's command taken for its class: in the
// card-command tests.)
#include "tests/support/CardKit.h"

#include "cnslib/apdu/CommandTable.h"

#include <random>

using CardSim::Bytes;
using namespace TestSupport;
using CNSLib::CommandId;

namespace {

// Every command of the table has a handler; its header with random bodies of
// every length up to a limit, short and extended, whole and cut short,
// always gets a status word.
TEST(CardRecognition, RandomAndMalformedCommandsNeverCrash)
{
    std::mt19937 rng(12345);
    CardSim::Card card;
    card.loadDemoContent(512);
    size_t sent = 0;
    for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        EXPECT_TRUE(CardSim::Card::handles(d.id)) << d.className;
        for (unsigned len = 0; len < 48; len += 3) {
            Bytes body(len);
            for (auto& b : body)
                b = uint8_t(rng());
            // Half of them start as the table says the body starts.
            if (len && (len % 2)) {
                const char* p = d.bodyPrefix;
                for (size_t at = 0; *p && at < body.size();) {
                    if (*p == ' ') {
                        ++p;
                        continue;
                    }
                    if (*p != '?')
                        body[at] = uint8_t(std::stoi(std::string(p, 2), nullptr, 16));
                    ++at;
                    p += 2;
                }
            }
            const uint8_t p1 = d.p1.build(uint8_t(rng())), p2 = d.p2.build(uint8_t(rng()));
            Bytes ext{d.cla, d.ins, p1, p2, 0x00, uint8_t(len >> 8), uint8_t(len)};
            ext.insert(ext.end(), body.begin(), body.end());
            ext.push_back(0x00);
            ext.push_back(0x00);
            Bytes shortForm{d.cla, d.ins, p1, p2, uint8_t(len)};
            shortForm.insert(shortForm.end(), body.begin(), body.end());
            for (const Bytes& cmd : {ext, shortForm, Bytes(ext.begin(), ext.end() - 3),
                                     Bytes(ext.begin(), ext.begin() + std::min<size_t>(ext.size(), 6))}) {
                const Bytes reply = card.transmit(cmd);
                ASSERT_GE(reply.size(), 2u) << SpacedHex(cmd);
                ++sent;
            }
            // Now and then the card goes back to a known place.
            if (rng() % 8 == 0)
                card.transmit(Hex("00A4080004 3F00 1100"));
        }
    }
    EXPECT_GT(sent, 5000u);
}

}  // namespace
