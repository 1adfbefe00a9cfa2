// What sharing a simulated card through its image file costs per command:
// a READ BINARY (nothing changes, the lock and a look at the file) and an
// UPDATE BINARY (the image written anew), on the personalised CNS card in
// memory and with an image under /tmp.
#include "cardsim/Card.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

const CardSim::Bytes kSelect{0x00, 0xA4, 0x08, 0x00, 0x04, 0x11, 0x00, 0x10, 0x01};
const CardSim::Bytes kVerifySo{0x00, 0x20, 0x00, 0x91, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
const CardSim::Bytes kRead{0x00, 0xB0, 0x00, 0x00, 0x20};

void Prepare(CardSim::Card& card, bool image, std::string& dir)
{
    card.loadPersonalisedContent();
    if (image) {
        char tmpl[] = "/tmp/qor-cardbench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        card.useImage(dir + "/card.img");
    }
    card.transmit(kSelect);
    card.transmit(kVerifySo);
}

void Cleanup(const std::string& dir)
{
    if (!dir.empty())
        std::system(("rm -rf " + dir).c_str());
}

void Read(benchmark::State& state, bool image)
{
    CardSim::Card card;
    std::string dir;
    Prepare(card, image, dir);
    for (auto _ : state)
        benchmark::DoNotOptimize(card.transmit(kRead));
    Cleanup(dir);
}

void Update(benchmark::State& state, bool image)
{
    CardSim::Card card;
    std::string dir;
    Prepare(card, image, dir);
    uint8_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(card.transmit({0x00, 0xD6, 0x00, 0x00, 0x01, n++}));
    Cleanup(dir);
}

void InMemory_Read(benchmark::State& s) { Read(s, false); }
void Image_Read(benchmark::State& s) { Read(s, true); }
void InMemory_Update(benchmark::State& s) { Update(s, false); }
void Image_Update(benchmark::State& s) { Update(s, true); }

BENCHMARK(InMemory_Read);
BENCHMARK(Image_Read);
BENCHMARK(InMemory_Update);
BENCHMARK(Image_Update);

}  // namespace

BENCHMARK_MAIN();
