// What the Cryptoki frame costs:
//   InProcess_Finalize    C_Finalize of a module with two slots whose
//                         listeners are waiting for card events, over the
//                         in-process PC/SC (one reader with a card, one
//                         empty);
//   Pcscd_Finalize        the same with the listeners waiting in a private
//                         pcscd (root only; started on first use);
//   InProcess_SlotListOpenClose  C_GetSlotList + C_OpenSession +
//                         C_CloseSession on a slot whose token is the test
//                         token (items per second = rounds per second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cardsim/Card.h"
#include "cardsim/PcscdFixture.h"
#include "tests/support/PrivatePcscd.h"
#include "cardsim/SimulatedPcsc.h"
#include "cryptoki/Slot.h"
#include "cryptoki/TokenFactory.h"
#include "platform/cryptoki.h"
#include "tests/support/TestToken.h"

namespace {

CK_FUNCTION_LIST* P11()
{
    CK_FUNCTION_LIST* list = nullptr;
    C_GetFunctionList(&list);
    return list;
}

struct InProcessReaders {
    InProcessReaders()
        : a(cardA, "QOR Bench Reader " + std::to_string(getpid()) + " A"),
          b(cardB, "QOR Bench Reader " + std::to_string(getpid()) + " B")
    {
        b.removeCard();
    }
    CardSim::Card cardA, cardB;
    CardSim::InProcessReader a, b;
};

void FinalizeWithListenersWaiting(benchmark::State& state)
{
    CK_FUNCTION_LIST* p11 = P11();
    for (auto _ : state) {
        state.PauseTiming();
        if (p11->C_Initialize(nullptr) != CKR_OK) {
            state.SkipWithError("C_Initialize failed");
            break;
        }
        // Let both listeners enter their wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        p11->C_Finalize(nullptr);
    }
}

void InProcess_Finalize(benchmark::State& state)
{
    InProcessReaders readers;
    FinalizeWithListenersWaiting(state);
}
BENCHMARK(InProcess_Finalize)->Unit(benchmark::kMillisecond)->Iterations(20);

IToken* MakeTestToken(CSlot& slot)
{
    return new TestSupport::TestToken(slot);
}

void InProcess_SlotListOpenClose(benchmark::State& state)
{
    InProcessReaders readers;
    CK_FUNCTION_LIST* p11 = P11();
    SetTokenMaker(MakeTestToken);
    if (p11->C_Initialize(nullptr) != CKR_OK) {
        state.SkipWithError("C_Initialize failed");
        return;
    }
    for (auto _ : state) {
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        CK_SESSION_HANDLE h;
        if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0 ||
            p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK ||
            p11->C_CloseSession(h) != CKR_OK) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    p11->C_Finalize(nullptr);
    SetTokenMaker(nullptr);
}
BENCHMARK(InProcess_SlotListOpenClose);

void Pcscd_Finalize(benchmark::State& state)
{
    static std::unique_ptr<CardSim::SimulatedReader> reader;
    if (!reader) {
        try {
            TestSupport::RequirePrivatePcscd();
            reader.reset(new CardSim::SimulatedReader(0));
            reader->insert();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    FinalizeWithListenersWaiting(state);
}
BENCHMARK(Pcscd_Finalize)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
