// C_InitToken on a blank simulated CNS card through the CNS token, in
// process: the time of one personalisation (the build waits one second at
// its end, which dominates) and the APDUs the card served for it.
//
// Counters: apdus (commands the card served per C_InitToken).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cns/CnsToken.h"
#include "cns/TokenLibrary.h"
#include "cryptoki/handles/SuperCollection.h"
#include "tests/support/TestToken.h"

namespace {

void InProcess_InitToken(benchmark::State& state)
{
    CSuperCollection::ms_pCollections = new CSuperCollection();
    uint64_t apdus = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CardSim::Card card;
        card.loadBlankContent();
        auto talker = std::make_unique<CardSim::InProcessTalker>(card);
        char name[] = "QOR Simulated Reader 00";
        talker->setReaderName(name);
        talker->open(2, 1, 1);
        TestSupport::TestSlot slot;
        std::unique_ptr<IToken> token(
            CnsTokenLibrary::GetLibToken(slot, static_cast<CNSLib::IApduTalker*>(talker.get())));
        if (!token) {
            state.SkipWithError("blank card not recognised");
            break;
        }
        unsigned char label[32];
        std::memset(label, ' ', sizeof label);
        unsigned char so[] = "12345678";
        card.resetCounters();
        state.ResumeTiming();
        token->Initialize(so, 8, label, nullptr, nullptr);
        state.PauseTiming();
        apdus = card.commandCount();
        token.reset();
        state.ResumeTiming();
    }
    state.counters["apdus"] = double(apdus);
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
}
BENCHMARK(InProcess_InitToken)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
