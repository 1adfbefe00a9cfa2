/*
 * Tests the TLV templates by encoding each into a TLVBuffer and comparing the octets with hex
 * strings, and by decoding encoded octets back into a template. Encoded is the single path to
 * octets, and it also checks that the buffer's size matches GetSizeInOctets. Exact holds input
 * octets in a heap block of exactly the given size, so a read past the stated count shows up under
 * the address sanitizer. Other cases check the longest length form, the size limit of each child,
 * the refusal of huge or null inputs, where the outer tag comes from, and that a template copies
 * the caller's octets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "cnslib/apdu/Templates.h"
#include "tests/support/Hex.h"

namespace {

using TestSupport::Bytes;
using TestSupport::Hex;

// Encodes into a fresh buffer and returns its octets. Every known-answer check also checks the
// size prediction, because a mismatch between GetSizeInOctets and the encoded size fails the test
// here.
Bytes Encoded(const TLVDataObject& object)
{
    TLVBuffer buffer;
    object.Encode(buffer);
    EXPECT_EQ(buffer.GetSize(), object.GetSizeInOctets());
    return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// Joins the parts in the given order. It is used to build expected wire images from a header, raw
// blocks and a trailer.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Octets held in an exactly-sized heap block, so that reading one past the
// count is caught by the address sanitizer.
struct Exact {
    // Each octet is fill plus its index, wrapping modulo 256. For example, fill 0x5A at index 0xA6
    // gives 0x00. Any 256 consecutive octets are therefore all distinct, so a shifted or truncated
    // copy changes the encoded image.
    explicit Exact(std::size_t n, unsigned char fill = 0x5A) : data(new unsigned char[n]), size(n)
    {
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<unsigned char>(fill + i);
    }
    Bytes bytes() const { return Bytes(data.get(), data.get() + size); }
    std::unique_ptr<unsigned char[]> data;
    std::size_t size;
};

}  // namespace

// Each outer length counts its children. In the private ECC row, 96 03 plus 3 octets of key plus
// the 5 octets 89 03 00 EC 01 make 0x0A. The two reference arguments sit on either side of EC. The
// biometric rows expect EA or 8F as the outer tag whatever the first argument is; that argument
// appears only inside 8A 01.
TEST(Templates, KnownAnswers)
{
    const Bytes key = Hex("01 02 03");
    const Bytes name = Hex("41 42");
    struct Row { const char* what; std::function<Bytes()> encode; const char* wire; };
    const Row rows[] = {
        {"private ECC", [&] { return Encoded(TLVPrivateECCData(0x8F, key.data(), 3, 0x00, 0x01)); },
         "8F 0A 96 03 01 02 03 89 03 00 EC 01"},
        {"public ECC", [&] { return Encoded(TLVPublicECCData(0x8F, key.data(), 3, 0x12, 0x34)); },
         "8F 0A 97 03 01 02 03 89 03 12 EC 34"},
        {"biometric key",
         [&] { return Encoded(TLVBiometricKeyData(0x02, name.data(), 2, nullptr, 0, nullptr, 0)); },
         "EA 0B 8A 01 02 84 02 41 42 81 00 82 00"},
        {"empty biometric key",
         [&] { return Encoded(TLVEmptyBiometricKeyData(name.data(), 2, nullptr, 0)); },
         "8F 06 84 02 41 42 81 00"},
        {"biometric key with data",
         [&] {
             return Encoded(TLVBiometricKeyData(0x07, name.data(), 2, key.data(), 2, key.data(), 3));
         },
         "EA 10 8A 01 07 84 02 41 42 81 02 01 02 82 03 01 02 03"},
        {"empty ECC key", [&] { return Encoded(TLVPrivateECCData(0x8F, nullptr, 0, 0xAA, 0xBB)); },
         "8F 07 96 00 89 03 AA EC BB"},
        {"empty curve",
         [&] {
             return Encoded(TLVECCCurveData(0x8F, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                            nullptr, 0));
         },
         "8F 0A 90 00 91 00 92 00 93 00 95 00"},
        {"small curve",
         [&] {
             return Encoded(TLVECCCurveData(0x8F, key.data(), 1, key.data(), 2, key.data(), 3,
                                            name.data(), 2, name.data(), 1));
         },
         "8F 13 90 01 01 91 02 01 02 92 03 01 02 03 93 02 41 42 95 01 41"},
    };
    // SCOPED_TRACE puts the row's name into any failure message, so a mismatch can be traced to
    // its row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.encode(), Hex(row.wire));
    }
}

TEST(Templates, CurveWithLongLength)
{
    // A 256-octet child needs the long form: FF and then a two-octet big-endian length, so 90 FF
    // 01 00 means 0x0100. The outer length 0x010C is 268.
    const Exact first(256);
    const TLVECCCurveData curve(0x8F, first.data.get(), 256, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0);
    // 90 FF 01 00 + 256, then four empty children: 268 octets of value.
    const Bytes expected = Concat({Hex("8F FF 01 0C 90 FF 01 00"), first.bytes(),
                                   Hex("91 00 92 00 93 00 95 00")});
    EXPECT_EQ(Encoded(curve), expected);
}

TEST(Templates, CurveWithEveryPartAtItsMaximum)
{
    const Exact d1(256, 1), d2(256, 2), d3(256, 3), d4(512, 4), d5(257, 5);
    const TLVECCCurveData curve(0x8F, d1.data.get(), 256, d2.data.get(), 256, d3.data.get(), 256,
                                d4.data.get(), 512, d5.data.get(), 257);
    // Each child costs 4 header octets plus its data. That gives 3 × 260 + 516 + 261 = 1557 =
    // 0x0615, which is split into the two length octets that follow 8F FF.
    const unsigned int value = 3 * (4 + 256) + (4 + 512) + (4 + 257);
    const Bytes expected = Concat({
        Hex("8F FF"), Bytes{static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)},
        Hex("90 FF 01 00"), d1.bytes(), Hex("91 FF 01 00"), d2.bytes(), Hex("92 FF 01 00"),
        d3.bytes(), Hex("93 FF 02 00"), d4.bytes(), Hex("95 FF 01 01"), d5.bytes()});
    EXPECT_EQ(Encoded(curve), expected);
}

// The rows pin each limit at its edge. Keys go to 256 private and 512 public, device names run 1
// to 32, biometric key data goes to 10000, and curve parts go to 256, 256, 256, 512 and 257. One
// past each limit must throw IllegalSizeClass.
TEST(Templates, SizeClasses)
{
    // Each row builds a template with one child given `count` octets; the
    // other children are valid. An exactly-sized block shows that nothing
    // past the count is read.
    using Build = std::function<void(const unsigned char*, unsigned int)>;
    const unsigned char n2[2] = {0x41, 0x42};
    const Build privKey = [](const unsigned char* p, unsigned int c) { TLVPrivateECCData(0x8F, p, c, 0, 0); };
    const Build pubKey = [](const unsigned char* p, unsigned int c) { TLVPublicECCData(0x8F, p, c, 0, 0); };
    const Build bioName = [&](const unsigned char* p, unsigned int c) {
        TLVBiometricKeyData(1, p, c, nullptr, 0, nullptr, 0);
    };
    const Build emptyName = [&](const unsigned char* p, unsigned int c) {
        TLVEmptyBiometricKeyData(p, c, nullptr, 0);
    };
    const Build bioPriv = [&](const unsigned char* p, unsigned int c) {
        TLVBiometricKeyData(1, n2, 2, p, c, nullptr, 0);
    };
    const Build bioPub = [&](const unsigned char* p, unsigned int c) {
        TLVBiometricKeyData(1, n2, 2, nullptr, 0, p, c);
    };
    const Build emptyPriv = [&](const unsigned char* p, unsigned int c) {
        TLVEmptyBiometricKeyData(n2, 2, p, c);
    };
    auto curvePart = [](int which) {
        return Build([which](const unsigned char* p, unsigned int c) {
            const unsigned char* d[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
            unsigned int l[5] = {0, 0, 0, 0, 0};
            d[which] = p;
            l[which] = c;
            TLVECCCurveData(0x8F, d[0], l[0], d[1], l[1], d[2], l[2], d[3], l[3], d[4], l[4]);
        });
    };

    struct Row { const char* what; Build build; unsigned int count; bool ok; };
    const Row rows[] = {
        {"private key 256", privKey, 256, true},   {"private key 257", privKey, 257, false},
        {"public key 512", pubKey, 512, true},     {"public key 513", pubKey, 513, false},
        {"device name 0", bioName, 0, false},      {"device name 1", bioName, 1, true},
        {"device name 32", bioName, 32, true},     {"device name 33", bioName, 33, false},
        {"empty-key name 0", emptyName, 0, false}, {"empty-key name 32", emptyName, 32, true},
        {"empty-key name 33", emptyName, 33, false},
        {"bio private 10000", bioPriv, 10000, true}, {"bio private 10001", bioPriv, 10001, false},
        {"bio public 10000", bioPub, 10000, true},   {"bio public 10001", bioPub, 10001, false},
        {"empty-key private 10000", emptyPriv, 10000, true},
        {"empty-key private 10001", emptyPriv, 10001, false},
        {"curve 90 256", curvePart(0), 256, true}, {"curve 90 257", curvePart(0), 257, false},
        {"curve 91 256", curvePart(1), 256, true}, {"curve 91 257", curvePart(1), 257, false},
        {"curve 92 256", curvePart(2), 256, true}, {"curve 92 257", curvePart(2), 257, false},
        {"curve 93 512", curvePart(3), 512, true}, {"curve 93 513", curvePart(3), 513, false},
        {"curve 95 257", curvePart(4), 257, true}, {"curve 95 258", curvePart(4), 258, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The block holds only what an accepted call reads; refused counts
        // get a one-octet block, which must not be read at all.
        const Exact block(row.ok ? row.count : 1);
        // A zero count is passed with a null pointer, so a zero-length name is refused on its size
        // and not on the pointer.
        const unsigned char* data = row.count == 0 ? nullptr : block.data.get();
        if (row.ok)
            EXPECT_NO_THROW(row.build(data, row.count));
        else
            EXPECT_THROW(row.build(data, row.count), TLVDynamicStringValue::IllegalSizeClass);
    }
}

// These counts are refused with IllegalSizeClass even though the pointer covers a single octet.
// Any read past it would be caught by the sanitizer before the throw could be seen.
TEST(Templates, AbsurdCountsAreRefusedBeforeReading)
{
    const unsigned char one = 0x11;
    const unsigned int counts[] = {0x80000000u, 0xFFFFFFFFu};
    for (unsigned int count : counts) {
        SCOPED_TRACE(count);
        EXPECT_THROW(TLVPrivateECCData(0x8F, &one, count, 0, 0), TLVDynamicStringValue::IllegalSizeClass);
        EXPECT_THROW(TLVBiometricKeyData(1, &one, 1, &one, count, nullptr, 0),
                     TLVDynamicStringValue::IllegalSizeClass);
        EXPECT_THROW(TLVECCCurveData(0x8F, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, &one, count),
                     TLVDynamicStringValue::IllegalSizeClass);
    }
}

// A null pointer with a nonzero count must throw exactly TLVError. The typeid comparison rejects
// any type derived from it, so the null case stays apart from the size refusal.
TEST(Templates, NullOctetsWithACountAreRefused)
{
    const unsigned char n2[2] = {0x41, 0x42};
    struct Row { const char* what; std::function<void()> build; };
    const Row rows[] = {
        {"private key", [] { TLVPrivateECCData(0x8F, nullptr, 3, 0, 0); }},
        {"public key", [] { TLVPublicECCData(0x8F, nullptr, 3, 0, 0); }},
        {"device name", [] { TLVEmptyBiometricKeyData(nullptr, 2, nullptr, 0); }},
        {"bio public", [&] { TLVBiometricKeyData(1, n2, 2, nullptr, 0, nullptr, 5); }},
        {"curve", [] { TLVECCCurveData(0x8F, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, 0, nullptr, 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // try/catch is used in place of EXPECT_THROW because the exact dynamic type of the caught
        // object has to be compared.
        try {
            row.build();
            ADD_FAILURE() << "accepted";
        } catch (const TLVError& e) {
            EXPECT_EQ(typeid(e), typeid(TLVError));
        }
    }
}

// The pairs include EC in either position and both extremes. Each must come out verbatim as 89 03
// p0 EC p1 at the end of both ECC templates. The curve FID template is expected to give the same
// three value octets after 00 03.
TEST(Templates, CurveReferenceIsAlwaysAEcB)
{
    const unsigned char pairs[][2] = {{0x00, 0x00}, {0x00, 0x01}, {0xFF, 0xFF}, {0xEC, 0x20}, {0x20, 0x20}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p[0] * 256 + p[1]);
        const Bytes tail = {0x89, 0x03, p[0], 0xEC, p[1]};
        const Bytes priv = Encoded(TLVPrivateECCData(0x8F, nullptr, 0, p[0], p[1]));
        const Bytes pub = Encoded(TLVPublicECCData(0x8F, nullptr, 0, p[0], p[1]));
        EXPECT_EQ(Bytes(priv.end() - 5, priv.end()), tail);
        EXPECT_EQ(Bytes(pub.end() - 5, pub.end()), tail);
        EXPECT_EQ(Encoded(TLVECCCurveFIDData(p[0], p[1])), Concat({Hex("00 03"), Bytes(tail.begin() + 2, tail.end())}));
    }
}

// The outer tag passed in is written unchanged as the first octet, even for tags that are not 8F.
TEST(Templates, OuterTagComesFromTheArgument)
{
    const Bytes priv = Encoded(TLVPrivateECCData(0xA1, nullptr, 0, 1, 2));
    const Bytes curve = Encoded(TLVECCCurveData(0x7C, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(priv.front(), 0xA1);
    EXPECT_EQ(curve.front(), 0x7C);
}

TEST(Templates, DecodeRoundTrip)
{
    const Exact priv(700, 0x10), pub(300, 0x20), name(32, 0x30);
    // The source has a 7-octet name and 700- and 300-octet keys, so both keys need the long length
    // form on the wire.
    const TLVBiometricKeyData source(0x05, name.data.get(), 7, priv.data.get(), 700, pub.data.get(), 300);
    const Bytes wire = Encoded(source);

    // The target's values start at their maximum size, so the decoded ones fit.
    const Exact big(10000, 0x40);
    TLVBiometricKeyData target(0x09, name.data.get(), 32, big.data.get(), 10000, big.data.get(), 10000);
    TLVBuffer buffer(wire.data(), wire.size());
    auto it = buffer.const_begin();
    // Decode must return the number of octets it consumed, equal to the whole wire image, and must
    // leave the iterator at the buffer's end. Re-encoding the target must then reproduce the
    // source exactly.
    EXPECT_EQ(target.Decode(buffer, it, 0), wire.size());
    EXPECT_TRUE(it.equals(buffer.const_end()));
    EXPECT_EQ(Encoded(target), wire);

    const Exact key(256, 0x50);
    // A 256-octet key also uses the long form. The reference octets 01 02 replace the target's 00
    // 00 during decoding, as the re-encoded image shows.
    const TLVPrivateECCData ecc(0x8F, key.data.get(), 256, 0x01, 0x02);
    const Bytes eccWire = Encoded(ecc);
    TLVPrivateECCData eccTarget(0x8F, key.data.get(), 256, 0x00, 0x00);
    TLVBuffer eb(eccWire.data(), eccWire.size());
    auto eit = eb.const_begin();
    EXPECT_EQ(eccTarget.Decode(eb, eit, 0), eccWire.size());
    EXPECT_EQ(Encoded(eccTarget), eccWire);
}

TEST(Templates, ChildrenKeepTheirOwnCopies)
{
    unsigned char key[3] = {1, 2, 3};
    // The expected image still holds 01 after key[0] is overwritten, which shows the octets were
    // copied when the template was built.
    const TLVPrivateECCData ecc(0x8F, key, 3, 0, 1);
    key[0] = 0xEE;  // the caller's buffer may change or go away after construction
    EXPECT_EQ(Encoded(ecc), Hex("8F 0A 96 03 01 02 03 89 03 00 EC 01"));
}
