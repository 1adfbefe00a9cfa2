// What one card command costs on the way to the card:
//   Factory/...   a command built by the factory and sent with Apdu::send over
//                 a talker that answers at once (the module's own overhead);
//   InProcess/... CNSCardReadBinary to the simulated card behind the
//                 in-process talker (the card-command frame, secure messaging
//                 and the card, without PC/SC);
//   Pcscd/...     the same through a real talker, the private pcscd and the
//                 vpcd reader (the whole road);
//   PcscdOverhead/... CNSCardReadBinary and a raw SCardTransmit of the same
//                 READ BINARY on the same card handle, alternated call by
//                 call in one run: the module's cost per APDU as a ratio.
// The card benchmarks report how many APDUs the card received per call,
// counted from its command log.
//
// The Pcscd benchmarks start the private pcscd on first use (root only; the
// process leaves the host's mount and network namespaces for it), so a run
// filtered to the others needs neither root nor pcscd.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/PcscdFixture.h"
#include "tests/support/PrivatePcscd.h"
#include "cnslib/apdu/IApdu.h"
#include "cnslib/apdu/IApduTalker.h"
#include "cnslib/apdu/IFactory.h"
#include "cnslib/apdu/SmartPtr.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"
#include "tests/support/StubTalker.h"

namespace {

// ---- a talker that answers at once --------------------------------------------------

class AnsweringTalker : public TestSupport::StubTalker {
public:
    AnsweringTalker(unsigned int maxRequest, unsigned int maxReply)
        : m_maxRequest(maxRequest), m_maxReply(maxReply)
    {
    }

    // Commands with an Le get 16 data bytes, the others the status word alone.
    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply, unsigned long* replyLen,
                 unsigned char*, unsigned int*) override
    {
        const bool withLe = cmdLen == 5 || cmdLen == 7 || (cmdLen > 5 && cmd[4] != 0 && cmdLen > 5u + cmd[4]);
        const unsigned long count = withLe ? 18 : 2;
        if (*replyLen < count)
            return 1;
        std::memset(reply, 0xA5, count - 2);
        reply[count - 2] = 0x90;
        reply[count - 1] = 0x00;
        *replyLen = count;
        return 0;
    }
    unsigned int getMaxRequestSize() const override { return m_maxRequest; }
    unsigned int getMaxReplySize() const override { return m_maxReply; }
    unsigned char getActiveProtocol() override { return 2; }

private:
    unsigned int m_maxRequest;
    unsigned int m_maxReply;
};

// Arguments: the command (0 READ BINARY of 16 bytes, 1 UPDATE BINARY of 16
// bytes, 2 VERIFY with a padded 5-byte PIN) and the talker's transmit limit
// (65535, where both real talkers start, or the short-APDU sizes 261/258).
void Factory_BuildAndSend(benchmark::State& state)
{
    const int command = static_cast<int>(state.range(0));
    const unsigned int limit = static_cast<unsigned int>(state.range(1));
    AnsweringTalker talker(limit, limit == 65535 ? 65535 : 258);
    CNSLib::IFactory& factory = *CNSLib::IFactory::getInstance();
    unsigned char data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char pin[5] = {'1', '2', '3', '4', '5'};
    for (auto _ : state) {
        SmartPtr<CNSLib::IApdu> apdu;
        switch (command) {
        case 0:
            apdu = factory.getCNSCardReadBinaryApdu(0, 16);
            break;
        case 1:
            apdu = factory.getCNSCardUpdateBinaryApdu(0, 0, data, sizeof data);
            break;
        default:
            apdu = factory.getCNSCardVerifyPINApdu(0x10, pin, sizeof pin, true);
            break;
        }
        if (apdu->send(talker, nullptr, nullptr) != 0 || apdu->status() != 0x9000) {
            state.SkipWithError("the command did not go through");
            break;
        }
        benchmark::DoNotOptimize(apdu->begin());
    }
    static const char* const kNames[] = {"READ BINARY 16", "UPDATE BINARY 16", "VERIFY"};
    state.SetLabel(kNames[command < 2 ? command : 2]);
}
BENCHMARK(Factory_BuildAndSend)
    ->ArgNames({"cmd", "limit"})
    ->ArgsProduct({{0, 1, 2}, {65535, 261}})
    ->Unit(benchmark::kNanosecond);

// ---- the simulated card on two roads -----------------------------------------------

// A transparent EF of 4096 bytes, free to read, added to the MF.
constexpr unsigned short kBenchEF = 0x1200;
constexpr size_t kBenchEFSize = 4096;

void AddBenchEF(CardSim::Card& card)
{
    // The talker's own wrapping alone: the test keys on the card as on the
    // talker (the card API's sessions are measured in bench_cardapi).
    card.loadSmKeys(CardSim::Card::testSmKeys(), 16);
    card.withState([](CardSim::CardState& s) {
        CardSim::Bytes content(kBenchEFSize);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<unsigned char>(i * 3 + 7);
        s.mf->addEF(kBenchEF, content, CardSim::AccessRule::always(), CardSim::AccessRule::always());
    });
}

// Keys loaded (the CNS profile), the EF selected.
bool PrepareTalker(void* talker, std::string& error)
{
    CardSim::Bytes keys = CardSim::Card::testSmKeys();
    if (CNSTalkSetSecureMessagingKeys(talker, keys.data(), 16, 1, 0, false) != 0) {
        error = "loading the secure-messaging keys failed";
        return false;
    }
    unsigned short sw = 0;
    if (CNSCardSelect(talker, 0, kBenchEF, nullptr, nullptr, &sw) != 0 || sw != 0x9000) {
        error = "selecting the EF failed";
        return false;
    }
    return true;
}

class InProcessRoad {
public:
    static InProcessRoad& get()
    {
        if (!s_road)
            s_road.reset(new InProcessRoad());
        return *s_road;
    }
    static void shutdown() { s_road.reset(); }

    CardSim::Card& card() { return m_card; }
    void* talker() { return static_cast<CNSLib::IApduTalker*>(&m_talker); }
    const std::string& error() const { return m_error; }

private:
    InProcessRoad() : m_talker(m_card)
    {
        AddBenchEF(m_card);
        char name[] = "QOR Simulated Reader 00";
        m_talker.setReaderName(name);
        if (QORTalkOpenReader(talker(), 2, 1) != 0)
            m_error = "opening the in-process reader failed";
        else
            PrepareTalker(talker(), m_error);
    }

    static std::unique_ptr<InProcessRoad> s_road;
    CardSim::Card m_card;
    CardSim::InProcessTalker m_talker;
    std::string m_error;
};
std::unique_ptr<InProcessRoad> InProcessRoad::s_road;

// The private pcscd, the extended card in the first vpcd reader and a PC/SC
// talker opened on it, made once for every Pcscd benchmark. The namespaces
// are entered on the main thread while no other thread exists (the other
// benchmarks start none).
class PcscdRoad {
public:
    // Null, with the reason in error, when the road cannot be built; the
    // first failure is kept and not retried.
    static PcscdRoad* get(std::string& error)
    {
        static bool tried = false;
        if (!tried) {
            tried = true;
            // The in-process card puts a simulated PC/SC in force while it
            // lives; the real one must be back before pcscd is reached.
            InProcessRoad::shutdown();
            std::unique_ptr<PcscdRoad> road(new PcscdRoad());
            try {
                road->build();
                s_road = std::move(road);
            } catch (const std::exception& e) {
                s_error = e.what();
            }
        }
        error = s_error;
        return s_road.get();
    }
    static void shutdown() { s_road.reset(); }

    ~PcscdRoad()
    {
        if (m_talker) {
            QORTalkCloseReader(m_talker);
            QORTalkDestroyTalker(m_talker);
        }
        m_reader.reset();
    }

    CardSim::Card& card() { return m_reader->card(); }
    void* talker() { return m_talker; }

private:
    void build()
    {
        TestSupport::RequirePrivatePcscd();
        m_reader.reset(new CardSim::SimulatedReader(0, CardSim::Personality::extended()));
        AddBenchEF(m_reader->card());
        m_reader->insert();
        std::string name = m_reader->readerName();
        if (QORTalkCreateTalker(&name[0], &m_talker) != 0)
            throw std::runtime_error("creating the talker failed");
        if (QORTalkOpenReader(m_talker, 2, 1) != 0)
            throw std::runtime_error("opening the vpcd reader failed");
        std::string error;
        if (!PrepareTalker(m_talker, error))
            throw std::runtime_error(error);
    }

    static std::unique_ptr<PcscdRoad> s_road;
    static std::string s_error;
    std::unique_ptr<CardSim::SimulatedReader> m_reader;
    void* m_talker = nullptr;
};
std::unique_ptr<PcscdRoad> PcscdRoad::s_road;
std::string PcscdRoad::s_error;

// CNSCardReadBinary of range(0) bytes from the start of the EF with
// secure-messaging mode range(1). The card's log is emptied every 64 calls
// outside the timing so that it does not grow with the run.
void ReadBinaryLoop(benchmark::State& state, CardSim::Card& card, void* talker)
{
    const unsigned short length = static_cast<unsigned short>(state.range(0));
    const unsigned char mode = static_cast<unsigned char>(state.range(1));
    card.setSmEncryptReplies((mode & 0x04) != 0);
    std::vector<unsigned char> out(length);
    card.clearCommandLog();
    uint64_t apdus = 0;
    unsigned batch = 0;
    for (auto _ : state) {
        unsigned int got = length;
        unsigned short sw = 0;
        const int rc = CNSCardReadBinary(talker, mode, 0, length, out.data(), &got, &sw);
        if (rc != 0 || sw != 0x9000 || got != length) {
            state.SkipWithError(("CNSCardReadBinary: code " + std::to_string(rc) + ", status word " +
                                 std::to_string(sw) + ", " + std::to_string(got) + " bytes")
                                    .c_str());
            break;
        }
        if (++batch == 64) {
            state.PauseTiming();
            apdus += card.commandLog().size();
            card.clearCommandLog();
            batch = 0;
            state.ResumeTiming();
        }
    }
    apdus += card.commandLog().size();
    card.clearCommandLog();
    if (state.iterations() > 0)
        state.counters["apdus_per_call"] =
            benchmark::Counter(static_cast<double>(apdus) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void InProcess_ReadBinary(benchmark::State& state)
{
    InProcessRoad& road = InProcessRoad::get();
    if (!road.error().empty()) {
        state.SkipWithError(road.error().c_str());
        return;
    }
    ReadBinaryLoop(state, road.card(), road.talker());
}

void Pcscd_ReadBinary(benchmark::State& state)
{
    std::string error;
    PcscdRoad* road = PcscdRoad::get(error);
    if (road == nullptr) {
        state.SkipWithError(("private pcscd: " + error).c_str());
        return;
    }
    ReadBinaryLoop(state, road->card(), road->talker());
}

// The module against raw PC/SC on one card handle, range(0) bytes from the
// start of the EF, plain. Each iteration times one raw SCardTransmit of the
// READ BINARY the module builds (extended form, Le = the length) and one
// CNSCardReadBinary, alternately, so that both see the same daemon, reader
// and load; the reported time is the module's call.
void PcscdOverhead_ReadBinary(benchmark::State& state)
{
    std::string error;
    PcscdRoad* road = PcscdRoad::get(error);
    if (road == nullptr) {
        state.SkipWithError(("private pcscd: " + error).c_str());
        return;
    }
    auto* pcsc = dynamic_cast<CNSLib::PcscTalker*>(static_cast<CNSLib::IApduTalker*>(road->talker()));
    if (pcsc == nullptr) {
        state.SkipWithError("not a PC/SC talker");
        return;
    }
    const unsigned short length = static_cast<unsigned short>(state.range(0));
    const unsigned char command[7] = {0x00, 0xB0, 0x00, 0x00, 0x00, static_cast<unsigned char>(length >> 8),
                                      static_cast<unsigned char>(length & 0xFF)};
    std::vector<unsigned char> raw(65538), out(length);
    road->card().setSmEncryptReplies(false);
    using Clock = std::chrono::steady_clock;
    Clock::duration rawTotal{}, moduleTotal{};
    bool rawFirst = true;  // the order alternates, so neither always follows the other
    for (auto _ : state) {
        DWORD rawLen = static_cast<DWORD>(raw.size());
        LONG rv = SCARD_S_SUCCESS;
        unsigned int got = length;
        unsigned short sw = 0;
        int rc = 0;
        Clock::duration rawTime{}, moduleTime{};
        for (int turn = 0; turn < 2; ++turn) {
            const Clock::time_point start = Clock::now();
            if ((turn == 0) == rawFirst) {
                rv = SCardTransmit(static_cast<SCARDHANDLE>(pcsc->getCardHandle()), SCARD_PCI_T1, command,
                                   sizeof command, nullptr, raw.data(), &rawLen);
                rawTime = Clock::now() - start;
            } else {
                rc = CNSCardReadBinary(road->talker(), 0, 0, length, out.data(), &got, &sw);
                moduleTime = Clock::now() - start;
            }
        }
        rawFirst = !rawFirst;
        if (rv != SCARD_S_SUCCESS || rawLen != length + 2u || rc != 0 || sw != 0x9000 || got != length) {
            state.SkipWithError("a READ BINARY did not go through");
            break;
        }
        rawTotal += rawTime;
        moduleTotal += moduleTime;
        state.SetIterationTime(std::chrono::duration<double>(moduleTime).count());
        if ((state.iterations() & 63) == 0) {
            state.PauseTiming();
            road->card().clearCommandLog();
            state.ResumeTiming();
        }
    }
    road->card().clearCommandLog();
    if (state.iterations() > 0 && rawTotal.count() > 0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["raw_us"] = std::chrono::duration<double, std::micro>(rawTotal).count() / n;
        state.counters["module_us"] = std::chrono::duration<double, std::micro>(moduleTotal).count() / n;
        state.counters["ratio"] = static_cast<double>(moduleTotal.count()) / static_cast<double>(rawTotal.count());
    }
}

BENCHMARK(InProcess_ReadBinary)
    ->ArgNames({"bytes", "sm"})
    ->ArgsProduct({{16, 255, 1024}, {0x00, 0x0B}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(Pcscd_ReadBinary)
    ->ArgNames({"bytes", "sm"})
    ->ArgsProduct({{16, 255, 1024}, {0x00, 0x0B}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(PcscdOverhead_ReadBinary)
    ->ArgName("bytes")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The talkers go before their cards, the cards before the daemon.
    InProcessRoad::shutdown();
    PcscdRoad::shutdown();
    TestSupport::StopPrivatePcscd();
    benchmark::Shutdown();
    return 0;
}
