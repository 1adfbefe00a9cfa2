// What the token's common card paths cost through the card API, in APDUs and
// time per operation:
//   SelectRead2K  select a 2048-byte file and read it whole (ReadBinary);
//   VerifyPin     the user PIN (VerifyPIN);
//   CreateKey     a 1024-bit private RSA key in plain form (CreatePrivateRSAKey2
//                 in a secure-messaging session; the key is deleted again
//                 outside the timing);
//   SessionStartEnd  a secure-messaging session opened and closed;
//   Read128Plain / Read128Wrapped  one 128-byte READ BINARY, plain and inside
//                 a session (the same command, so the pair shows what the
//                 wrapping costs);
//   GenerateAesKey  the card's part of C_GenerateKey of an AES-128 key: a
//                 session, the value drawn from the card, the key object.
// InProcess/... runs against the simulated card behind the in-process
// talker; Pcscd/... through a PC/SC talker, the private pcscd and the vpcd
// reader. Pcscd_RawSelectRead2K sends the very commands that
// Pcscd_SelectRead2K made the card receive with bare SCardTransmit calls on
// the same pcscd, so that the card API's cost over PC/SC is a ratio.
//
// The Pcscd benchmarks start the private pcscd on first use (root only).
#include <benchmark/benchmark.h>

#include <PCSC/winscard.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardapi/CnsCardAPI.h"
#include "cardsim/Card.h"
#include "cardsim/CardCrypto.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/PcscdFixture.h"
#include "tests/support/PrivatePcscd.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/QorTalk.h"
#include "platform/ckExcept.h"

namespace {

using CardSim::Bytes;

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};
constexpr uint16_t kFile = 0x0407;
constexpr unsigned char kKeyRef = 0x21;

void Prepare(CardSim::Card& card)
{
    card.loadDemoContent(1024);
    card.withState([](CardSim::CardState& s) {
        Bytes b(2048);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(i * 5 + 2);
        s.find(kPrivate)->addEF(kFile, b);
    });
}

// A card API over a talker, the user PIN verified so that keys may be made.
struct Road {
    CardSim::Card* card = nullptr;
    std::unique_ptr<CnsCardAPI> api;
    std::string error;

    void start(void* talker)
    {
        api = std::make_unique<CnsCardAPI>(talker);
        const std::string pin = CardSim::DemoCard::UserPinValue;
        api->VerifyPIN(BSOInCNSPathDFFID(CnsLayout::FindRole(18)->dir, CnsLayout::kUserPin),
                       reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    }
};

class InProcessRoad : public Road {
public:
    static InProcessRoad& get()
    {
        if (!s_road)
            s_road.reset(new InProcessRoad());
        return *s_road;
    }
    static void shutdown() { s_road.reset(); }

private:
    InProcessRoad()
    {
        Prepare(m_card);
        card = &m_card;
        m_talker = std::make_unique<CardSim::InProcessTalker>(m_card);
        char name[] = "QOR Simulated Reader 00";
        m_talker->setReaderName(name);
        void* t = static_cast<CNSLib::IApduTalker*>(m_talker.get());
        if (QORTalkOpenReader(t, 2, 1) != 0)
            error = "opening the in-process reader failed";
        else
            start(t);
    }
    static std::unique_ptr<InProcessRoad> s_road;
    CardSim::Card m_card;
    std::unique_ptr<CardSim::InProcessTalker> m_talker;
};
std::unique_ptr<InProcessRoad> InProcessRoad::s_road;

class PcscdRoad : public Road {
public:
    static PcscdRoad* get(std::string& why)
    {
        static bool tried = false;
        if (!tried) {
            tried = true;
            InProcessRoad::shutdown();  // the real PC/SC back in force
            std::unique_ptr<PcscdRoad> road(new PcscdRoad());
            try {
                road->build();
                s_road = std::move(road);
            } catch (const std::exception& e) {
                s_error = e.what();
            }
        }
        why = s_error;
        return s_road.get();
    }
    static void shutdown() { s_road.reset(); }

    ~PcscdRoad()
    {
        api.reset();
        if (m_raw)
            SCardDisconnect(m_raw, SCARD_LEAVE_CARD);
        if (m_context)
            SCardReleaseContext(m_context);
        if (m_talker) {
            QORTalkCloseReader(m_talker);
            QORTalkDestroyTalker(m_talker);
        }
        m_reader.reset();
    }

    // A second, bare PC/SC connection to the same reader.
    SCARDHANDLE raw() const { return m_raw; }
    bool Reconnect()
    {
        DWORD protocol = 0;
        return SCardReconnect(m_raw, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol) ==
               SCARD_S_SUCCESS;
    }

private:
    void build()
    {
        TestSupport::RequirePrivatePcscd();
        m_reader.reset(new CardSim::SimulatedReader(0, CardSim::Personality::extended()));
        Prepare(m_reader->card());
        card = &m_reader->card();
        m_reader->insert();
        std::string name = m_reader->readerName();
        if (QORTalkCreateTalker(&name[0], &m_talker) != 0 || QORTalkOpenReader(m_talker, 2, 1) != 0)
            throw std::runtime_error("opening the vpcd reader failed");
        start(m_talker);
        DWORD protocol = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context) !=
                SCARD_S_SUCCESS ||
            SCardConnect(m_context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &m_raw,
                         &protocol) != SCARD_S_SUCCESS)
            throw std::runtime_error("the bare PC/SC connection failed");
    }

    static std::unique_ptr<PcscdRoad> s_road;
    static std::string s_error;
    std::unique_ptr<CardSim::SimulatedReader> m_reader;
    void* m_talker = nullptr;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_raw = 0;
};
std::unique_ptr<PcscdRoad> PcscdRoad::s_road;
std::string PcscdRoad::s_error;

// Runs op once per iteration and reports the APDUs the card received per
// op. The card's log is emptied outside the timing, every 64 calls (or after
// each call when after, which undoes the op, is given).
template <class Op>
void Loop(benchmark::State& state, Road& road, Op&& op, std::function<void()> after = nullptr)
{
    road.card->clearCommandLog();
    uint64_t apdus = 0;
    unsigned batch = 0;
    for (auto _ : state) {
        try {
            op();
        } catch (const ckExcept& e) {
            state.SkipWithError(e.className().c_str());
            break;
        }
        if (after || ++batch == 64) {
            state.PauseTiming();
            apdus += road.card->commandLog().size();
            if (after)
                after();
            road.card->clearCommandLog();
            batch = 0;
            state.ResumeTiming();
        }
    }
    apdus += road.card->commandLog().size();
    road.card->clearCommandLog();
    if (state.iterations() > 0)
        state.counters["apdus_per_call"] =
            benchmark::Counter(double(apdus) / double(state.iterations()));
}

void SelectRead2K(benchmark::State& state, Road& road)
{
    Bytes out(2048);
    const FidInCNSPathDFFID file(kPrivate, kFile);
    Loop(state, road, [&] {
        unsigned short len = 2048;
        road.api->ReadBinary(file, 0, &len, out.data());
        if (len != 2048)
            throw ckeDeviceError();
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}

void VerifyPin(benchmark::State& state, Road& road)
{
    const std::string pin = CardSim::DemoCard::UserPinValue;
    const BSOInCNSPathDFFID ref(CnsLayout::FindRole(18)->dir, CnsLayout::kUserPin);
    Loop(state, road, [&] {
        road.api->VerifyPIN(ref, reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    });
}

void CreateKey(benchmark::State& state, Road& road)
{
    static const CardSim::CardCrypto::RsaKey key = [] {
        CardSim::CardCrypto::RsaKey k;
        CardSim::CardCrypto::generateRsaKey(1024, {}, k);
        return k;
    }();
    const BSOInCNSPathDFFID fid(kPrivate, kKeyRef);
    Loop(
        state, road,
        [&] {
            // A private key's parts go only wrapped: a session per key, as
            // the token opens it.
            IBaseCardAPI::CSecureMessaging session(*road.api);
            road.api->CreatePrivateRSAKey2(fid, key.n.data(), key.n.size(), key.e.data(),
                                           key.e.size(), key.d.data(), key.d.size(), nullptr, 0,
                                           nullptr, false, nullptr, 0);
        },
        [&] {
            for (uint16_t part : {uint16_t(0x2000 | kKeyRef), uint16_t(0x2100 | kKeyRef)})
                road.api->DeleteFile(BSOInCNSPathDFFID(kPrivate, part));
        });
}

// A secure-messaging session opened and closed: the transport key (read
// once per card, before the timing), the cryptogram, the end.
void SessionStartEnd(benchmark::State& state, Road& road)
{
    { IBaseCardAPI::CSecureMessaging warm(*road.api); }
    Loop(state, road, [&] {
        road.api->StartSecureMessaging();
        road.api->EndSecureMessaging();
    });
}

// One 128-byte READ BINARY of a selected file, plain and wrapped (inside a
// session opened before the timing).
void Read128(benchmark::State& state, Road& road, bool wrapped)
{
    const FidInCNSPathDFFID file(kPrivate, kFile);
    Bytes out(128);
    std::unique_ptr<IBaseCardAPI::CSecureMessaging> session;
    if (wrapped)
        session = std::make_unique<IBaseCardAPI::CSecureMessaging>(*road.api);
    road.api->SelectEF(file);
    Loop(state, road, [&] {
        unsigned short len = 128;
        road.api->ReadBinary(ShortFID(kFile), 0, &len, out.data());
        if (len != 128)
            throw ckeDeviceError();
    });
}
void Read128Plain(benchmark::State& state, Road& road)
{
    Read128(state, road, false);
}
void Read128Wrapped(benchmark::State& state, Road& road)
{
    Read128(state, road, true);
}

// The card's part of C_GenerateKey of an AES-128 key: a session, the value
// drawn from the card, the key object made (deleted outside the timing).
void GenerateAesKey(benchmark::State& state, Road& road)
{
    const BSOInCNSPathDFFID fid(kPrivate, kKeyRef);
    Loop(
        state, road,
        [&] {
            IBaseCardAPI::CSecureMessaging session(*road.api);
            unsigned char value[16];
            road.api->GetRandom(sizeof value, value);
            road.api->CreateAESKey(fid, value, sizeof value, false);
        },
        [&] { road.api->DeleteFile(BSOInCNSPathDFFID(kPrivate, uint16_t(0x2000 | kKeyRef))); });
}

template <void (*Body)(benchmark::State&, Road&)>
void InProcess(benchmark::State& state)
{
    InProcessRoad& road = InProcessRoad::get();
    if (!road.error.empty())
        return state.SkipWithError(road.error.c_str());
    Body(state, road);
}

template <void (*Body)(benchmark::State&, Road&)>
void Pcscd(benchmark::State& state)
{
    std::string why;
    PcscdRoad* road = PcscdRoad::get(why);
    if (!road)
        return state.SkipWithError(("private pcscd: " + why).c_str());
    Body(state, *road);
}

// The commands one call of op sends, captured from the card's log, replayed
// with bare SCardTransmit calls per iteration.
void RawReplay(benchmark::State& state, const std::function<void(PcscdRoad&)>& op)
{
    std::string why;
    PcscdRoad* road = PcscdRoad::get(why);
    if (!road)
        return state.SkipWithError(("private pcscd: " + why).c_str());
    // Once before the capture: the first card access of a directory also
    // looks for an unfinished rewrite there, which is not the operation's.
    op(*road);
    road->card->clearCommandLog();
    op(*road);
    std::vector<Bytes> commands;
    for (const auto& c : road->card->commandLog())
        commands.push_back(c.raw);
    Bytes reply(70000);
    bool failed = false;
    for (auto _ : state) {
        for (const Bytes& cmd : commands) {
            DWORD n = DWORD(reply.size());
            LONG rv = SCardTransmit(road->raw(), SCARD_PCI_T1, cmd.data(), DWORD(cmd.size()), nullptr,
                                    reply.data(), &n);
            if (rv == LONG(SCARD_W_RESET_CARD) && road->Reconnect()) {
                // The module's talker reset the card since: the bare handle
                // comes back and tries once more.
                n = DWORD(reply.size());
                rv = SCardTransmit(road->raw(), SCARD_PCI_T1, cmd.data(), DWORD(cmd.size()), nullptr,
                                   reply.data(), &n);
            }
            failed = rv != SCARD_S_SUCCESS || n < 2 || reply[n - 2] != 0x90;
            if (failed)
                break;
        }
        // The library's loop must run to its end, also after an error: a
        // return from inside it breaks repeated runs.
        if (failed) {
            state.SkipWithError("SCardTransmit failed");
            break;
        }
    }
    state.counters["apdus_per_call"] = double(commands.size());
}

// The commands one card-API select+read sends, replayed with SCardTransmit.
void Pcscd_RawSelectRead2K(benchmark::State& state)
{
    RawReplay(state, [](PcscdRoad& road) {
        unsigned short len = 2048;
        Bytes out(2048);
        road.api->ReadBinary(FidInCNSPathDFFID(kPrivate, kFile), 0, &len, out.data());
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}

// The plain 128-byte READ BINARY of Read128Plain, replayed with SCardTransmit.
void Pcscd_RawRead128(benchmark::State& state)
{
    RawReplay(state, [](PcscdRoad& road) {
        road.api->SelectEF(FidInCNSPathDFFID(kPrivate, kFile));
        road.card->clearCommandLog();
        unsigned short len = 128;
        Bytes out(128);
        road.api->ReadBinary(ShortFID(kFile), 0, &len, out.data());
    });
}

// The two side by side, one of each per iteration, so that the ratio does
// not depend on what else the machine does between two runs.
void Pcscd_SelectRead2KPaired(benchmark::State& state)
{
    std::string why;
    PcscdRoad* road = PcscdRoad::get(why);
    if (!road)
        return state.SkipWithError(("private pcscd: " + why).c_str());
    const FidInCNSPathDFFID file(kPrivate, kFile);
    Bytes out(2048), reply(70000);
    road->card->clearCommandLog();
    unsigned short len = 2048;
    road->api->ReadBinary(file, 0, &len, out.data());
    std::vector<Bytes> commands;
    for (const auto& c : road->card->commandLog())
        commands.push_back(c.raw);
    double api = 0, raw = 0;
    using Clock = std::chrono::steady_clock;
    auto viaApi = [&] {
        len = 2048;
        road->api->ReadBinary(file, 0, &len, out.data());
    };
    auto bare = [&] {
        for (const Bytes& cmd : commands) {
            DWORD n = DWORD(reply.size());
            SCardTransmit(road->raw(), SCARD_PCI_T1, cmd.data(), DWORD(cmd.size()), nullptr,
                          reply.data(), &n);
        }
    };
    // range(0): which goes first in each pair (0 the card API, 1 the bare calls).
    const bool bareFirst = state.range(0) != 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        bareFirst ? bare() : viaApi();
        const auto t1 = Clock::now();
        bareFirst ? viaApi() : bare();
        const auto t2 = Clock::now();
        const double first = std::chrono::duration<double, std::micro>(t1 - t0).count();
        const double second = std::chrono::duration<double, std::micro>(t2 - t1).count();
        api += bareFirst ? second : first;
        raw += bareFirst ? first : second;
        if (road->card->commandLog().size() > 256) {
            state.PauseTiming();
            road->card->clearCommandLog();
            state.ResumeTiming();
        }
    }
    if (state.iterations() > 0) {
        state.counters["api_us"] = api / double(state.iterations());
        state.counters["raw_us"] = raw / double(state.iterations());
        state.counters["ratio"] = raw > 0 ? api / raw : 0;
    }
}

BENCHMARK(InProcess<SelectRead2K>)
    ->Name("InProcess_SelectRead2K")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(InProcess<VerifyPin>)
    ->Name("InProcess_VerifyPin")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(InProcess<CreateKey>)
    ->Name("InProcess_CreateKey")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Pcscd<SelectRead2K>)
    ->Name("Pcscd_SelectRead2K")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Pcscd_RawSelectRead2K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_SelectRead2KPaired)
    ->ArgName("bare_first")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(InProcess<SessionStartEnd>)->Name("InProcess_SessionStartEnd")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InProcess<Read128Plain>)->Name("InProcess_Read128Plain")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InProcess<Read128Wrapped>)->Name("InProcess_Read128Wrapped")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(InProcess<GenerateAesKey>)->Name("InProcess_GenerateAesKey")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd<SessionStartEnd>)->Name("Pcscd_SessionStartEnd")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd<Read128Plain>)->Name("Pcscd_Read128Plain")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd_RawRead128)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd<Read128Wrapped>)->Name("Pcscd_Read128Wrapped")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd<GenerateAesKey>)->Name("Pcscd_GenerateAesKey")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd<VerifyPin>)->Name("Pcscd_VerifyPin")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Pcscd<CreateKey>)->Name("Pcscd_CreateKey")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    InProcessRoad::shutdown();
    PcscdRoad::shutdown();
    TestSupport::StopPrivatePcscd();
    benchmark::Shutdown();
    return 0;
}
