// What writing objects to a CNS card costs, through the CNS token and the
// object layer, with the user logged in (APDUs per operation as a counter):
//   .../ImportCertificate2K   a token certificate object of 2 KB created
//                             (and deleted again outside the timing);
//   .../GenerateKeyPair2048   a 2048-bit key pair generated on the card;
//   .../LabelInPlace          a label of the same length changed on a small
//                             object (the atomic rewrite);
//   .../LabelThroughBackup    a label changed on an object whose image is
//                             above the atomic limit (the backup file);
//   .../LabelGrowth           a small data object's label grown from 5 to
//                             200 bytes: its image outgrows its file, which
//                             is made again through the backup file;
//   .../KeyPairSeries         ten 2048-bit key pairs on a card that holds
//                             none, with the container map object the first
//                             one makes and the fifth one grows: time and
//                             APDUs of pairs 1, 5 and 10 as counters.
// Through pcscd each figure comes with raw_us_per_apdu, the time of a bare
// SCardTransmit round trip (a SELECT of the MF) on a second connection to
// the same reader, measured in the same run: the floor the APDUs alone cost.
// InProcess/... talks to the simulated card in this process; Pcscd/...
// through a private pcscd and the vpcd reader (root only; started on first
// use).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cardsim/PcscdFixture.h"
#include "tests/support/PrivatePcscd.h"
#include "cnslib/transport/QorTalk.h"
#include "cryptoki/handles/SuperCollection.h"
#include "objects/AttributeValueSet.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "tests/cns/WriteToken.h"
#include "tests/support/TestToken.h"
#include "tests/support/TokenDouble.h"
#include "token/api/TokenTransaction.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A card in a reader, a token over it, the registries the object layer uses.
class Road {
public:
    virtual ~Road()
    {
        token.reset();
        delete IPKCSObject::ms_valueSet;
        IPKCSObject::ms_valueSet = nullptr;
        delete CSuperCollection::ms_pCollections;
        CSuperCollection::ms_pCollections = nullptr;
    }
    CardSim::Card* card = nullptr;
    std::unique_ptr<TestSupport::TokenDouble> token;
    std::string error;
    // Microseconds of one bare round trip to the card; 0 where there is no
    // PC/SC road.
    virtual double RawMicrosPerApdu() { return 0; }

protected:
    void Start(void* talker)
    {
        CSuperCollection::ms_pCollections = new CSuperCollection();
        IPKCSObject::ms_valueSet = new CAttributeValueSet();
        token = std::make_unique<TestSupport::TokenDouble>(m_slot, talker);
        token->CheckValidity();
        token->ActAs(IToken::kLoginUser, TestSupport::TokenKit::UserPin());
    }
    TestSupport::TestSlot m_slot;
};

class InProcessRoad : public Road {
public:
    InProcessRoad()
    {
        m_card.loadPersonalisedContent();
        card = &m_card;
        m_talker = std::make_unique<CardSim::InProcessTalker>(m_card);
        char name[] = "QOR Simulated Reader 00";
        m_talker->setReaderName(name);
        m_talker->open(2, 1, 1);
        Start(static_cast<CNSLib::IApduTalker*>(m_talker.get()));
    }
    ~InProcessRoad() override { token.reset(); }

private:
    CardSim::Card m_card;
    std::unique_ptr<CardSim::InProcessTalker> m_talker;
};

class PcscdRoad : public Road {
public:
    PcscdRoad()
    {
        try {
            TestSupport::RequirePrivatePcscd();
            m_reader = std::make_unique<CardSim::SimulatedReader>(0, CardSim::Personality::extended());
            m_reader->card().loadPersonalisedContent();
            card = &m_reader->card();
            m_reader->insert();
            std::string name = m_reader->readerName();
            if (QORTalkCreateTalker(&name[0], &m_talker) != 0 || QORTalkOpenReader(m_talker, 2, 1) != 0)
                throw std::runtime_error("opening the vpcd reader failed");
            Start(m_talker);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "the token over pcscd could not be built";
        }
    }
    double RawMicrosPerApdu() override
    {
        if (m_raw == 0) {
            std::string name = m_reader->readerName();
            DWORD protocol = 0;
            if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_context) != SCARD_S_SUCCESS ||
                SCardConnect(m_context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &m_raw, &protocol) !=
                    SCARD_S_SUCCESS)
                return 0;
        }
        const unsigned char selectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        unsigned char reply[258];
        constexpr int kRounds = 200;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            DWORD n = sizeof reply;
            SCardTransmit(m_raw, SCARD_PCI_T1, selectMf, sizeof selectMf, nullptr, reply, &n);
        }
        const auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
    }
    ~PcscdRoad() override
    {
        if (m_raw)
            SCardDisconnect(m_raw, SCARD_LEAVE_CARD);
        if (m_context)
            SCardReleaseContext(m_context);
        token.reset();
        if (m_talker) {
            QORTalkCloseReader(m_talker);
            QORTalkDestroyTalker(m_talker);
        }
        m_reader.reset();
    }

private:
    std::unique_ptr<CardSim::SimulatedReader> m_reader;
    void* m_talker = nullptr;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_raw = 0;
};

std::unique_ptr<Road> g_inProcess;

Road& InProcess()
{
    if (!g_inProcess)
        g_inProcess = std::make_unique<InProcessRoad>();
    return *g_inProcess;
}

Road& Pcscd()
{
    // The in-process card goes first: one token registry at a time.
    g_inProcess.reset();
    static PcscdRoad road;
    return road;
}

// Runs one measured operation; a failure ends the benchmark with its code.
template <class F>
bool Try(benchmark::State& state, F&& f)
{
    try {
        f();
        return true;
    } catch (const ckExcept& e) {
        state.SkipWithError(("CK_RV " + std::to_string(e.code())).c_str());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    return false;
}

// A template whose values it keeps.
struct Template {
    Template& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        Bytes b(sizeof value);
        std::memcpy(b.data(), &value, sizeof value);
        return Add(type, b);
    }
    Template& Bool(CK_ATTRIBUTE_TYPE type, bool value) { return Add(type, Bytes{static_cast<unsigned char>(value)}); }
    Template& Add(CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        values.push_back(std::make_unique<Bytes>(value));
        attrs.push_back({type, values.back()->data(), static_cast<CK_ULONG>(value.size())});
        return *this;
    }
    std::vector<std::unique_ptr<Bytes>> values;
    std::vector<CK_ATTRIBUTE> attrs;
};

std::unique_ptr<CPKCSObject> Create(Road& road, Template& t)
{
    CPKCSObject* raw = nullptr;
    CPKCSObject::CreateObject(road.token.get(), 0, &raw, t.attrs.data(), t.attrs.size(), CPKCSObject::FunctionCreate,
                              0, CKO_QOR_ANY, CKO_QOR_ANY, nullptr, 0);
    return std::unique_ptr<CPKCSObject>(raw);
}

void Delete(Road& road, CPKCSObject& object)
{
    ObjectFactory factory;
    CTokenTransaction transaction(*road.token, nullptr, true);
    road.token->DeleteObject(0, factory, &object);
    transaction.End();
}

Template Certificate(size_t size)
{
    Template t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Add(CKA_VALUE, Bytes(size, 0x30));
    t.Add(CKA_SUBJECT, Bytes{0x30, 0x00}).Add(CKA_LABEL, Bytes(8, 'L')).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
    return t;
}

void RawFloor(benchmark::State& state, Road& road)
{
    const double raw = road.RawMicrosPerApdu();
    if (raw > 0)
        state.counters["raw_us_per_apdu"] = raw;
}

using Made = std::vector<std::unique_ptr<CPKCSObject>>;

// Each round times create (its card commands counted) and then, untimed,
// deletes what it made in order; the first failure ends the benchmark.
template <class Make>
void CreateAndDelete(benchmark::State& state, Road& road, Make create)
{
    uint64_t commands = 0;
    for (auto _ : state) {
        Made made;
        const uint64_t before = road.card->commandCount();
        if (!Try(state, [&] { create(made); }))
            break;
        state.PauseTiming();
        commands += road.card->commandCount() - before;
        const bool deleted = Try(state, [&] {
            for (const auto& object : made)
                Delete(road, *object);
        });
        // A failure ends the rounds while the timing is paused.
        if (!deleted)
            break;
        state.ResumeTiming();
    }
    state.counters["apdus"] = benchmark::Counter(double(commands), benchmark::Counter::kAvgIterations);
}

template <Road& (*Get)()>
void ImportCertificate2K(benchmark::State& state)
{
    Road& road = Get();
    if (!road.error.empty()) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    CreateAndDelete(state, road, [&](Made& made) {
        Template t = Certificate(2048);
        made.push_back(Create(road, t));
    });
}

template <Road& (*Get)()>
void GenerateKeyPair2048(benchmark::State& state)
{
    Road& road = Get();
    if (!road.error.empty()) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    CreateAndDelete(state, road, [&](Made& made) {
        Template pub, priv;
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, 2048);
        pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
        priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
        priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Add(CKA_ID, Bytes{1, 2, 3});
        CPKCSObject* rawPub = nullptr;
        CPKCSObject* rawPriv = nullptr;
        CPKCSObject::GenerateKeyPairObjects(road.token.get(), 0, &rawPub, &rawPriv, pub.attrs.data(),
                                            pub.attrs.size(), priv.attrs.data(), priv.attrs.size(),
                                            CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
        made.emplace_back(rawPub);
        made.emplace_back(rawPriv);
    });
}

template <Road& (*Get)(), size_t kValueSize>
void Relabel(benchmark::State& state)
{
    Road& road = Get();
    if (!road.error.empty()) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    Template t = Certificate(kValueSize);
    std::unique_ptr<CPKCSObject> object;
    if (!Try(state, [&] { object = Create(road, t); }))
        return;
    uint64_t commands = 0;
    unsigned round = 0;
    for (auto _ : state) {
        // The same length every time: the image keeps its size.
        Bytes label(8, static_cast<unsigned char>('A' + round++ % 26));
        CK_ATTRIBUTE a{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
        const uint64_t before = road.card->commandCount();
        if (!Try(state, [&] { object->SetAttributes(0, &a, 1); }))
            break;
        commands += road.card->commandCount() - before;
    }
    Try(state, [&] { Delete(road, *object); });
    state.counters["apdus"] = benchmark::Counter(double(commands), benchmark::Counter::kAvgIterations);
    RawFloor(state, road);
}

// A data object's label grown past the room its image was made with.
template <Road& (*Get)()>
void LabelGrowth(benchmark::State& state)
{
    Road& road = Get();
    if (!road.error.empty()) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    uint64_t commands = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Template t;
        t.ULong(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, Bytes(40, 0x44)).Add(CKA_LABEL, Bytes(5, 'l'));
        t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
        std::unique_ptr<CPKCSObject> object;
        if (!Try(state, [&] { object = Create(road, t); }))
            break;
        Bytes label(200, 'L');
        CK_ATTRIBUTE a{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
        const uint64_t before = road.card->commandCount();
        state.ResumeTiming();
        if (!Try(state, [&] { object->SetAttributes(0, &a, 1); }))
            break;
        state.PauseTiming();
        commands += road.card->commandCount() - before;
        const bool deleted = Try(state, [&] { Delete(road, *object); });
        if (!deleted)
            break;
        state.ResumeTiming();
    }
    state.counters["apdus"] = benchmark::Counter(double(commands), benchmark::Counter::kAvgIterations);
    RawFloor(state, road);
}

// Ten key pairs on a card that holds none: the first makes the container
// map object, the fifth grows it, the tenth updates it in place. Run once:
// the figures are those of a fresh card.
template <Road& (*Get)()>
void KeyPairSeries(benchmark::State& state)
{
    Road& road = Get();
    if (!road.error.empty()) {
        state.SkipWithError(road.error.c_str());
        return;
    }
    for (auto _ : state) {
        Made made;
        CK_OBJECT_HANDLE map = 0;
        double total = 0;
        for (int n = 1; n <= 10; ++n) {
            Template pub, priv;
            pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).ULong(CKA_MODULUS_BITS, 2048);
            pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
            priv.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
            priv.Bool(CKA_PRIVATE, true).Bool(CKA_DECRYPT, true).Add(CKA_ID, Bytes{0x50, static_cast<unsigned char>(n)});
            CPKCSObject* rawPub = nullptr;
            CPKCSObject* rawPriv = nullptr;
            if (map == 0)
                map = CnsTest::MapHandle(*road.token);
            const uint64_t before = road.card->commandCount();
            const auto t0 = std::chrono::steady_clock::now();
            if (!Try(state, [&] {
                    CPKCSObject::GenerateKeyPairObjects(road.token.get(), map, &rawPub, &rawPriv, pub.attrs.data(),
                                                        pub.attrs.size(), priv.attrs.data(), priv.attrs.size(),
                                                        CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
                }))
                return;
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            total += ms;
            made.emplace_back(rawPub);
            made.emplace_back(rawPriv);
            if (n == 1 || n == 5 || n == 10) {
                state.counters["pair" + std::to_string(n) + "_ms"] = ms;
                state.counters["pair" + std::to_string(n) + "_apdus"] = double(road.card->commandCount() - before);
            }
        }
        state.SetIterationTime(total / 1000.0);
        // The card is left as it was found, the map object kept.
        Try(state, [&] {
            ObjectFactory factory;
            for (const auto& object : made) {
                CTokenTransaction transaction(*road.token, nullptr, true);
                road.token->DeleteObject(map, factory, object.get());
                transaction.End();
            }
        });
    }
    RawFloor(state, road);
}

// The series first on each road: its first pair meets a card without a map.
BENCHMARK_TEMPLATE(KeyPairSeries, InProcess)
    ->Name("InProcess/KeyPairSeries")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_TEMPLATE(ImportCertificate2K, InProcess)->Name("InProcess/ImportCertificate2K")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(GenerateKeyPair2048, InProcess)->Name("InProcess/GenerateKeyPair2048")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Relabel, InProcess, 200)->Name("InProcess/LabelInPlace")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Relabel, InProcess, 3100)->Name("InProcess/LabelThroughBackup")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(LabelGrowth, InProcess)->Name("InProcess/LabelGrowth")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(KeyPairSeries, Pcscd)
    ->Name("Pcscd/KeyPairSeries")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_TEMPLATE(ImportCertificate2K, Pcscd)->Name("Pcscd/ImportCertificate2K")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(GenerateKeyPair2048, Pcscd)->Name("Pcscd/GenerateKeyPair2048")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Relabel, Pcscd, 200)->Name("Pcscd/LabelInPlace")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Relabel, Pcscd, 3100)->Name("Pcscd/LabelThroughBackup")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(LabelGrowth, Pcscd)->Name("Pcscd/LabelGrowth")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The in-process card and its token go before the program's statics.
    g_inProcess.reset();
    return 0;
}
