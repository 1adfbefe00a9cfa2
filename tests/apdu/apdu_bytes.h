// Byte strings, arguments and helpers of the command, parser and secure-messaging tests.
#pragma once
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include "cnslib/apdu/CommandTable.h"
#include "cnslib/apdu/IFactory.h"
#include "tests/support/Hex.h"
#include "tests/support/ScriptedTalker.h"
namespace apdutest {
using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::ScriptedTalker;
using TestSupport::SpacedHex;
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.reserve(a.size() + b.size());  // without it gcc 12 warns of a false array bound
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes run(unsigned char first, std::size_t count)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(first + i);
    return out;
}
// Arguments of the known answers (the factory takes mutable pointers); big is for every limit.
inline Bytes ac = run(0xA0, 9), sm16 = run(0xB0, 16), sm24 = run(0xC0, 24), key16 = run(0x40, 16), eight = run(0xE0, 8), big(70000, 0x5A);
inline Bytes value128 = run(0x01, 128), value256 = run(0x00, 256), challenge = run(0x01, 8), hash20 = run(0x60, 20), pin4 = Hex("31 32 33 34");
inline Bytes pin5 = Hex("31 32 33 34 35"), pin5b = Hex("36 37 38 39 30"), pin6 = Hex("31 32 33 34 35 36"), puk8 = Hex("38 37 36 35 34 33 32 31");
inline Bytes three = Hex("01 02 03"), two = Hex("01 02"), four = Hex("D0 D1 D2 D3"), name5 = Hex("A0 00 00 00 30"), nameAB = Hex("41 42");
inline Bytes nameABCD = Hex("41 42 43 44"), path = Hex("3F 00 50 00"), entries = Hex("11 12 13"), joiners = Hex("A1 A2 A3"), seven8 = Hex("07 08");
inline Bytes six = Hex("01 02 03 04 05 06"), exponent3 = Hex("01 00 01"), exponent4 = Hex("00 01 00 01"), abc = Hex("61 62 63");
inline Bytes pubKey = Hex("04 AA BB"), curve4 = Hex("04 05"), curve3 = Hex("03"), curve5 = Hex("06");
#define P(name) name.data()
using Builder = std::function<SmartPtr<CNSLib::IApdu>(CNSLib::IFactory&)>;
inline std::set<CNSLib::CommandId> idsOf(const std::vector<const CNSLib::CommandDescriptor*>& found)
{
    std::set<CNSLib::CommandId> ids;
    for (const auto* d : found) ids.insert(d->id);
    return ids;
}
// An exact-size heap copy: a read past either end is caught under ASan.
inline std::unique_ptr<unsigned char[]> Exact(const Bytes& b)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[b.size()]);
    std::copy(b.begin(), b.end(), p.get());
    return p;
}
}  // namespace apdutest
