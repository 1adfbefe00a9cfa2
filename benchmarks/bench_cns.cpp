// Listing a CNS card's public objects through the module, as a client does:
// C_FindObjectsInit + C_FindObjects + C_GetAttributeValue of every attribute
// of every object. Cold: the first listing after C_Initialize (the token is
// new, nothing of the card is known yet). Warm: the same listing again in
// the same session on an unchanged card. With 10 and 50 data objects, in
// process (the module's own talker over the simulated PC/SC) and through
// the private pcscd and the vpcd reader.
//
// Counters: apdus (commands the card served per listing, GET RESPONSE
// included), objects (found per listing), reads_max and reads_min (READ
// BINARY commands per object file in one listing; the target is one each
// cold, none warm). Targets: a warm listing costs at most 2 APDUs.
//
// Every token transaction first reads the card's cache counter (SELECT and
// READ BINARY of the counter file), unless the application asked for the
// memory counter: the ...MemoryCounter rows are the same work without that
// look, as every transaction ran before it. OneRead: C_GetAttributeValue of
// one object's label on a warm token, one token transaction. BesideRawCheck
// (root, pcscd): in each iteration that read and, on a card handle of its
// own, the same transaction's PC/SC work done raw (SCardBeginTransaction,
// the two commands of the look at the counter, SCardEndTransaction), timed
// one after the other in alternating order; BesideRawTransaction: the read
// on the memory counter beside a raw begin and end alone.
//
// DemoListing (N = 5, 20, 50): a client's fresh process on the demonstration
// card holding N public data objects of 500 bytes: log in, find every
// object, read CKA_CLASS, CKA_LABEL and CKA_ID of each. Counters: cold and
// warm commands, the looks at the counter among them (cold_checks,
// warm_checks; warm_memory: the warm listing after
// C_StartUsingMemoryCacheCounter), and minimum: one SELECT and one READ
// BINARY per object file and the login's two commands. Through pcscd also
// cold_ms, the cold login and listing, beside raw_ms, the very commands of
// it sent with bare SCardTransmit in one PC/SC transaction on a card handle
// of its own, in the same run.
//
// The pcscd benchmarks need root (private namespaces); they start the
// daemon on first use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/CnsContent.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/PcscdFixture.h"
#include "tests/support/PrivatePcscd.h"
#include "cardsim/SimulatedPcsc.h"
#include "cns/TokenLibrary.h"
#include "cnslib/transport/QorTalk.h"
#include "cryptoki/handles/SuperCollection.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "cnslib/transport/PcscApi.h"
#include "platform/cryptoki.h"
#include "tests/cns/CnsObjects.h"
#include "tests/cns/Listing.h"
#include "tests/support/TestToken.h"

namespace {

CK_FUNCTION_LIST* P11()
{
    CK_FUNCTION_LIST* list = nullptr;
    C_GetFunctionList(&list);
    return list;
}

// Writes count data objects through a CNS token over talker.
void PutObjects(void* talker, unsigned count)
{
    CSuperCollection::ms_pCollections = new CSuperCollection();
    {
        TestSupport::TestSlot slot;
        std::unique_ptr<IToken> token(CnsTokenLibrary::GetLibToken(slot, talker));
        CCnsToken* cns = dynamic_cast<CCnsToken*>(token.get());
        if (cns == nullptr)
            throw std::runtime_error("no CNS token");
        CnsTest::PutPublicObjects(*cns, count);
    }
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
}

const CK_ATTRIBUTE_TYPE kEveryAttribute[] = {
    CKA_CLASS,    CKA_TOKEN,        CKA_PRIVATE,          CKA_LABEL,         CKA_APPLICATION,
    CKA_VALUE,    CKA_OBJECT_ID,    CKA_MODIFIABLE,       CKA_ID,            CKA_SUBJECT,
    CKA_ISSUER,   CKA_SERIAL_NUMBER, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE,     CKA_MODULUS,
    CKA_PUBLIC_EXPONENT, CKA_START_DATE, CKA_END_DATE,   CKA_DERIVE,        CKA_LOCAL,
};
constexpr size_t kAttributes = sizeof kEveryAttribute / sizeof kEveryAttribute[0];

// One whole listing; answers the number of objects found.
size_t ListAll(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    if (p11->C_FindObjectsInit(session, nullptr, 0) != CKR_OK)
        throw std::runtime_error("C_FindObjectsInit failed");
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    do {
        if (p11->C_FindObjects(session, batch, 64, &n) != CKR_OK)
            throw std::runtime_error("C_FindObjects failed");
        found.insert(found.end(), batch, batch + n);
    } while (n == 64);
    p11->C_FindObjectsFinal(session);
    static unsigned char buffers[kAttributes][1024];
    for (CK_OBJECT_HANDLE h : found) {
        CK_ATTRIBUTE tmpl[kAttributes];
        for (size_t i = 0; i < kAttributes; ++i)
            tmpl[i] = {kEveryAttribute[i], buffers[i], sizeof buffers[i]};
        const CK_RV rv = p11->C_GetAttributeValue(session, h, tmpl, kAttributes);
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE)
            throw std::runtime_error("C_GetAttributeValue failed");
    }
    return found.size();
}

// The card and the module around it, for one road (in process or pcscd).
struct Road {
    CardSim::Card* card = nullptr;
    unsigned objects = 0;

    // READ BINARY commands on each of the object files since the last reset.
    std::pair<unsigned, unsigned> ReadsPerObjectFile() const
    {
        unsigned lo = ~0u, hi = 0;
        for (unsigned i = 0; i < objects; ++i) {
            CardSim::FilePath path = CnsLayout::ScopeDir(2);
            path.push_back(static_cast<uint16_t>(CnsTest::kFirstDataFid + i));
            const unsigned reads = card->fileCounters(path).read;
            lo = std::min(lo, reads);
            hi = std::max(hi, reads);
        }
        return {lo, hi};
    }
};

struct InProcessRoad : Road {
    explicit InProcessRoad(unsigned count)
    {
        m_card.loadPersonalisedContent();
        {
            std::string name = "QOR Bench CNS writer " + std::to_string(getpid());
            CardSim::InProcessTalker talker(m_card, name);
            talker.setReaderName(&name[0]);
            PutObjects(static_cast<CNSLib::IApduTalker*>(&talker), count);
        }
        m_reader.reset(new CardSim::InProcessReader(m_card, "QOR Bench CNS " + std::to_string(getpid())));
        card = &m_card;
        objects = count;
    }
    CardSim::Card m_card;
    std::unique_ptr<CardSim::InProcessReader> m_reader;
};

struct PcscdRoad : Road {
    static PcscdRoad* Get(unsigned count, std::string& why)
    {
        static std::unique_ptr<PcscdRoad> road;
        static unsigned made = 0;
        static std::string error;
        if (made != count) {
            road.reset();
            made = count;
            error.clear();
            try {
                road.reset(new PcscdRoad(count));
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        why = error;
        return road.get();
    }

    explicit PcscdRoad(unsigned count)
    {
        TestSupport::RequirePrivatePcscd();
        m_reader.reset(new CardSim::SimulatedReader(0));
        m_reader->card().loadPersonalisedContent();
        m_reader->insert();
        std::string name = m_reader->readerName();
        void* talker = nullptr;
        if (QORTalkCreateTalker(&name[0], &talker) != CNSLib::kTalkOk)
            throw std::runtime_error("no talker for the vpcd reader");
        try {
            PutObjects(talker, count);
        } catch (...) {
            QORTalkDestroyTalker(talker);
            throw;
        }
        QORTalkDestroyTalker(talker);
        card = &m_reader->card();
        objects = count;
    }
    std::string ReaderName() const { return m_reader->readerName(); }
    std::unique_ptr<CardSim::SimulatedReader> m_reader;
};

struct Session {
    explicit Session(CK_FUNCTION_LIST* list) : p11(list)
    {
        if (p11->C_Initialize(nullptr) != CKR_OK)
            throw std::runtime_error("C_Initialize failed");
        CK_SLOT_ID slots[4];
        CK_ULONG n = 4;
        if (p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
            p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK) {
            p11->C_Finalize(nullptr);
            throw std::runtime_error("no session on the card's slot");
        }
    }
    ~Session()
    {
        p11->C_CloseSession(handle);
        p11->C_Finalize(nullptr);
    }
    CK_FUNCTION_LIST* p11;
    CK_SESSION_HANDLE handle = 0;
};

void Report(benchmark::State& state, double apdus, size_t found, std::pair<unsigned, unsigned> reads)
{
    state.counters["apdus"] = apdus;
    state.counters["objects"] = static_cast<double>(found);
    state.counters["reads_min"] = reads.first;
    state.counters["reads_max"] = reads.second;
}

void Cold(benchmark::State& state, Road& road)
{
    CK_FUNCTION_LIST* p11 = P11();
    double apdus = 0;
    size_t found = 0;
    std::pair<unsigned, unsigned> reads{0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Session> session(new Session(p11));
        road.card->resetCounters();
        state.ResumeTiming();
        found = ListAll(p11, session->handle);
        state.PauseTiming();
        apdus = static_cast<double>(road.card->commandCount());
        reads = road.ReadsPerObjectFile();
        session.reset();
        state.ResumeTiming();
    }
    Report(state, apdus, found, reads);
}

void Warm(benchmark::State& state, Road& road, bool memoryCounter)
{
    CK_FUNCTION_LIST* p11 = P11();
    Session session(p11);
    if (memoryCounter && C_StartUsingMemoryCacheCounter(session.handle) != CKR_OK)
        throw std::runtime_error("no memory counter");
    ListAll(p11, session.handle);
    road.card->resetCounters();
    size_t found = 0;
    for (auto _ : state)
        found = ListAll(p11, session.handle);
    const double per = static_cast<double>(road.card->commandCount()) / static_cast<double>(state.iterations());
    auto reads = road.ReadsPerObjectFile();
    Report(state, per, found, reads);
}

CK_OBJECT_HANDLE FirstObject(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(session, t, 1) != CKR_OK || p11->C_FindObjects(session, &h, 1, &n) != CKR_OK ||
        n != 1)
        throw std::runtime_error("no data object");
    p11->C_FindObjectsFinal(session);
    return h;
}

// One warm read of a label: one token transaction.
void OneRead(benchmark::State& state, Road& road, bool memoryCounter)
{
    CK_FUNCTION_LIST* p11 = P11();
    Session session(p11);
    if (memoryCounter && C_StartUsingMemoryCacheCounter(session.handle) != CKR_OK)
        throw std::runtime_error("no memory counter");
    const CK_OBJECT_HANDLE h = FirstObject(p11, session.handle);
    char label[64];
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
    if (p11->C_GetAttributeValue(session.handle, h, &a, 1) != CKR_OK)
        throw std::runtime_error("C_GetAttributeValue failed");
    road.card->resetCounters();
    for (auto _ : state) {
        a.ulValueLen = sizeof label;
        if (p11->C_GetAttributeValue(session.handle, h, &a, 1) != CKR_OK) {
            state.SkipWithError("C_GetAttributeValue failed");
            break;
        }
    }
    state.counters["apdus"] =
        static_cast<double>(road.card->commandCount()) / static_cast<double>(state.iterations());
}

enum class Run { Cold, Warm, WarmMemory, OneRead, OneReadMemory };

void RunOn(benchmark::State& state, Road& road, Run run)
{
    switch (run) {
    case Run::Cold: return Cold(state, road);
    case Run::Warm: return Warm(state, road, false);
    case Run::WarmMemory: return Warm(state, road, true);
    case Run::OneRead: return OneRead(state, road, false);
    case Run::OneReadMemory: return OneRead(state, road, true);
    }
}

void InProcess(benchmark::State& state, Run run)
{
    try {
        InProcessRoad road(static_cast<unsigned>(state.range(0)));
        RunOn(state, road, run);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void Pcscd(benchmark::State& state, Run run)
{
    std::string why;
    PcscdRoad* road = PcscdRoad::Get(static_cast<unsigned>(state.range(0)), why);
    if (road == nullptr) {
        state.SkipWithError(("private pcscd: " + why).c_str());
        return;
    }
    try {
        RunOn(state, *road, run);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// What building the token costs: C_Initialize (the slot recognises the card
// and builds its token) and C_Finalize, with the card's APDUs.
void InProcess_InitializeFinalize(benchmark::State& state)
{
    try {
        InProcessRoad road(static_cast<unsigned>(state.range(0)));
        CK_FUNCTION_LIST* p11 = P11();
        road.card->resetCounters();
        for (auto _ : state) {
            if (p11->C_Initialize(nullptr) != CKR_OK)
                throw std::runtime_error("C_Initialize failed");
            p11->C_Finalize(nullptr);
        }
        state.counters["apdus"] =
            static_cast<double>(road.card->commandCount()) / static_cast<double>(state.iterations());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The raw PC/SC side: a card handle of its own on the pcscd reader; with
// check, the two commands the module's look at the counter sends, taken
// from the card's log of one module read.
void PcscdRaw(benchmark::State& state, bool check)
{
    std::string why;
    PcscdRoad* road = PcscdRoad::Get(static_cast<unsigned>(state.range(0)), why);
    if (road == nullptr) {
        state.SkipWithError(("private pcscd: " + why).c_str());
        return;
    }
    std::vector<CardSim::Bytes> commands;
    try {
        CK_FUNCTION_LIST* p11 = P11();
        Session session(p11);
        const CK_OBJECT_HANDLE h = FirstObject(p11, session.handle);
        char label[64];
        CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
        road->card->clearCommandLog();
        if (p11->C_GetAttributeValue(session.handle, h, &a, 1) != CKR_OK)
            throw std::runtime_error("C_GetAttributeValue failed");
        for (const CardSim::LoggedCommand& c : road->card->commandLog())
            commands.push_back(c.raw);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (commands.size() != 2) {
        state.SkipWithError("the look at the counter was not two commands");
        return;
    }
    const CNSLib::PcscFunctions& pcsc = CNSLib::Pcsc();
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const std::string reader = road->ReaderName();
    if (pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS ||
        pcsc.Connect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
        state.SkipWithError("no raw card handle");
        return;
    }
    unsigned char reply[300];
    auto raw = [&] {
        LONG rv = pcsc.BeginTransaction(card);
        for (size_t i = 0; check && i < commands.size() && rv == SCARD_S_SUCCESS; ++i) {
            DWORD length = sizeof reply;
            rv = pcsc.Transmit(card, SCARD_PCI_T1, commands[i].data(), static_cast<DWORD>(commands[i].size()),
                               nullptr, reply, &length);
            if (rv == SCARD_S_SUCCESS && (length < 2 || reply[length - 2] != 0x90 || reply[length - 1] != 0x00))
                rv = SCARD_F_UNKNOWN_ERROR;  // the replay must do what the module's commands did
        }
        if (rv == SCARD_S_SUCCESS)
            rv = pcsc.EndTransaction(card, SCARD_LEAVE_CARD);
        return rv == SCARD_S_SUCCESS;
    };
    // Side by side with the module's read of one label (its look at the
    // counter included, unless check is false: then on the memory counter),
    // in alternating order, so that the machine's load falls on both alike.
    CK_FUNCTION_LIST* p11 = P11();
    Session session(p11);
    if (!check && C_StartUsingMemoryCacheCounter(session.handle) != CKR_OK) {
        state.SkipWithError("no memory counter");
        return;
    }
    const CK_OBJECT_HANDLE h = FirstObject(p11, session.handle);
    char label[64];
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
    using Clock = std::chrono::steady_clock;
    Clock::duration rawTotal{}, moduleTotal{};
    bool rawFirst = true;
    for (auto _ : state) {
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            const Clock::time_point start = Clock::now();
            if ((turn == 0) == rawFirst) {
                ok = raw() && ok;
                rawTotal += Clock::now() - start;
            } else {
                a.ulValueLen = sizeof label;
                ok = p11->C_GetAttributeValue(session.handle, h, &a, 1) == CKR_OK && ok;
                moduleTotal += Clock::now() - start;
            }
        }
        rawFirst = !rawFirst;
        if (!ok) {
            state.SkipWithError("a read did not go through");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(rawTotal).count() / n;
    state.counters["module_us"] = std::chrono::duration<double, std::micro>(moduleTotal).count() / n;
    state.counters["apdus"] = check ? 2 : 0;
    pcsc.Disconnect(card, SCARD_LEAVE_CARD);
    pcsc.ReleaseContext(context);
}

// The cold commands sent again raw: answers their wall time in ms, or -1.
double RawReplayMs(const std::string& reader, const std::vector<CardSim::Bytes>& commands)
{
    const CNSLib::PcscFunctions& pcsc = CNSLib::Pcsc();
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (pcsc.EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return -1;
    double ms = -1;
    if (pcsc.Connect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) ==
        SCARD_S_SUCCESS) {
        std::vector<unsigned char> reply(70000);
        const auto start = std::chrono::steady_clock::now();
        LONG rv = pcsc.BeginTransaction(card);
        for (size_t i = 0; i < commands.size() && rv == SCARD_S_SUCCESS; ++i) {
            DWORD length = static_cast<DWORD>(reply.size());
            rv = pcsc.Transmit(card, SCARD_PCI_T1, commands[i].data(), static_cast<DWORD>(commands[i].size()),
                               nullptr, reply.data(), &length);
        }
        if (rv == SCARD_S_SUCCESS && pcsc.EndTransaction(card, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS)
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        pcsc.Disconnect(card, SCARD_LEAVE_CARD);
    }
    pcsc.ReleaseContext(context);
    return ms;
}

void DemoListing(benchmark::State& state, bool pcscd)
{
    try {
        const unsigned n = static_cast<unsigned>(state.range(0));
        std::unique_ptr<CardSim::Card> own;
        std::unique_ptr<CardSim::SimulatedReader> vpcd;
        CardSim::Card* card = nullptr;
        if (pcscd) {
            TestSupport::RequirePrivatePcscd();
            vpcd.reset(new CardSim::SimulatedReader(0));
            card = &vpcd->card();
        } else {
            own.reset(new CardSim::Card());
            card = own.get();
        }
        CnsTest::MakeListingCard(*card, n);
        if (vpcd)
            vpcd->insert();
        CnsTest::ListingCounts c, memory;
        double raw = 0;
        for (auto _ : state) {
            c = CnsTest::CountListing(*card, false, !pcscd);
            memory = CnsTest::CountListing(*card, true, !pcscd);
            if (vpcd)
                raw = RawReplayMs(vpcd->readerName(), c.coldCommands);
        }
        state.counters["objects"] = static_cast<double>(c.objects);
        state.counters["minimum"] = static_cast<double>(c.Minimum());
        state.counters["cold"] = static_cast<double>(c.cold);
        state.counters["cold_checks"] = static_cast<double>(c.coldChecks);
        state.counters["warm"] = static_cast<double>(c.warm);
        state.counters["warm_checks"] = static_cast<double>(c.warmChecks);
        state.counters["warm_memory"] = static_cast<double>(memory.warm);
        if (pcscd) {
            state.counters["cold_ms"] = c.coldMs;
            state.counters["raw_ms"] = raw;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void InProcess_DemoListing(benchmark::State& state) { DemoListing(state, false); }
void Pcscd_DemoListing(benchmark::State& state) { DemoListing(state, true); }
void InProcess_ColdListing(benchmark::State& state) { InProcess(state, Run::Cold); }
void InProcess_WarmListing(benchmark::State& state) { InProcess(state, Run::Warm); }
void InProcess_WarmListingMemoryCounter(benchmark::State& state) { InProcess(state, Run::WarmMemory); }
void InProcess_OneRead(benchmark::State& state) { InProcess(state, Run::OneRead); }
void InProcess_OneReadMemoryCounter(benchmark::State& state) { InProcess(state, Run::OneReadMemory); }
void Pcscd_ColdListing(benchmark::State& state) { Pcscd(state, Run::Cold); }
void Pcscd_WarmListing(benchmark::State& state) { Pcscd(state, Run::Warm); }
void Pcscd_WarmListingMemoryCounter(benchmark::State& state) { Pcscd(state, Run::WarmMemory); }
void Pcscd_OneRead(benchmark::State& state) { Pcscd(state, Run::OneRead); }
void Pcscd_OneReadMemoryCounter(benchmark::State& state) { Pcscd(state, Run::OneReadMemory); }
void Pcscd_OneReadBesideRawCheck(benchmark::State& state) { PcscdRaw(state, true); }
void Pcscd_OneReadMemoryCounterBesideRawTransaction(benchmark::State& state) { PcscdRaw(state, false); }

BENCHMARK(InProcess_DemoListing)->Arg(5)->Arg(20)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Pcscd_DemoListing)->Arg(5)->Arg(20)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(InProcess_InitializeFinalize)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InProcess_ColdListing)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(InProcess_WarmListing)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InProcess_WarmListingMemoryCounter)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InProcess_OneRead)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InProcess_OneReadMemoryCounter)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_ColdListing)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Pcscd_WarmListing)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_WarmListingMemoryCounter)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_OneRead)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_OneReadMemoryCounter)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_OneReadBesideRawCheck)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_OneReadMemoryCounterBesideRawTransaction)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread exists: the pcscd benchmarks' daemon (skipped with
    // their reason when it cannot start).
    TestSupport::PrivatePcscd();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
