// The certificate reader over hand-shaped DER, padded as card files are and cut anywhere; years 60-99 are 19YY.
#include <gtest/gtest.h>
#include <climits>
#include <functional>
#include <memory>
#include "objects/CertificateData.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Hex.h"

namespace {
using namespace TestSupport;
// Builds one DER element: lengths under 0x80 take one octet, under 0x100 the 0x81 form, and larger
// ones the 0x82 form with the high byte first. For example, 200 gives 0x81 0xC8 and 300 gives 0x82
// 0x01 0x2C.
Bytes Tlv(unsigned char tag, const Bytes& content)
{
    const size_t n = content.size();
    Bytes out{tag};
    out.reserve(4 + n);  // also keeps gcc's bounds warning quiet
    if (n >= 0x80)
        n >= 0x100 ? out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8)}) : out.insert(out.end(), 0x81);
    out.push_back(static_cast<unsigned char>(n));
    // The comma operator appends the content and then returns the finished vector.
    return out.insert(out.end(), content.begin(), content.end()), out;
}
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }
// The reader always gets an exactly sized heap copy, so that AddressSanitizer sees any read past its end.
std::unique_ptr<unsigned char[]> Exact(const Bytes& bytes, size_t count)
{
    // A zero count still allocates one byte, so the reader always gets a real pointer, even when
    // it is told there are no bytes.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[count + (count == 0)]);
    // Only the first count bytes are copied, so a cut test hands the reader a true prefix with
    // nothing readable beyond it.
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(count), exact.get());
    return exact;
}
CK_RV InitCode(CCertificateData& data, const Bytes& bytes, size_t count)
{
    // The temporary buffer is freed as soon as Init returns, so any pointer Init kept into it
    // would dangle and the later field checks would read freed memory.
    return CodeOf([&] { data.Init(Exact(bytes, count).get(), static_cast<unsigned int>(count)); });
}
CK_RV InitCode(CCertificateData& data, const Bytes& bytes) { return InitCode(data, bytes, bytes.size()); }
// A null field pointer gives empty bytes, so a field left unset compares equal to an empty
// expectation instead of crashing.
Bytes Copy(const unsigned char* p, unsigned int length) { return p ? Bytes(p, p + length) : Bytes(); }
// A CK_DATE is compared as its eight raw characters, so a date that was never set shows up as
// eight zero bytes.
std::string DateText(const CK_DATE& date) { return std::string(reinterpret_cast<const char*>(&date), 8); }
bool IsEmpty(const CCertificateData& d)
{
    return !d.GetCertificate() && !d.GetSerial() && !d.GetIssuer() && !d.GetSubject() &&
           d.GetCertificateLength() + d.GetSerialLength() + d.GetIssuerLength() + d.GetSubjectLength() == 0 &&
           DateText(d.GetNotBefore()) + DateText(d.GetNotAfter()) == std::string(16, '\0');
}
// A Name of one common name and `units` more of 59 characters: 2 give the 0x81 length form, 6 the 0x82 one.
Bytes NameOf(const std::string& cn, int units = 0)
{
    Bytes rdns;
    for (int i = 0; i <= units; ++i) {
        // Each extra unit text is 59 characters, which makes a 70-byte RDN. With "Issuer" and 2
        // units the Name content is 17 + 140 = 157 bytes (0x81 form), and with "Subject" and 6
        // units it is 18 + 420 = 438 bytes (0x82 form).
        const std::string text = i == 0 ? cn : "Unit " + std::to_string(10 + i) + std::string(52, '.');
        rdns = Cat({rdns, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, 0x03}), Tlv(0x0C, Ascii(text))})))});
    }
    return Tlv(0x30, rdns);
}
Bytes Validity(const char* a, unsigned char tagA, const char* b, unsigned char tagB)
{
    return Tlv(0x30, Cat({Tlv(tagA, Ascii(a)), Tlv(tagB, Ascii(b))}));
}
// The default pieces of a version 3 certificate. Each row changes some of them and rebuilds with
// Der, so the expectation always comes from the same bytes the reader got.
struct Parts {
    Bytes version = Tlv(0xA0, Tlv(0x02, {0x02}));
    Bytes serial = Tlv(0x02, {0x01, 0x02, 0x03});
    // The same algorithm identifier, with NULL parameters, also serves as the outer
    // signatureAlgorithm in Der.
    Bytes signature = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Tlv(0x05, {})}));
    Bytes issuer = NameOf("Issuer");
    // 49 as a UTCTime year reads as 2049 and the GeneralizedTime gives 2050, which is where the
    // default dates "2049123120501231" come from.
    Bytes validity = Validity("491231235959Z", 0x17, "20501231235959Z", 0x18);
    Bytes subject = NameOf("Subject");
    Bytes rest = Tlv(0x30, {0x05, 0x00});  // stands for the public key; not read
    unsigned char certTag = 0x30;
    Bytes Tbs() const { return Tlv(0x30, Cat({version, serial, signature, issuer, validity, subject, rest})); }
    // certTag lets a row give the outer element a tag other than SEQUENCE; the trailing BIT STRING
    // stands for the signature value.
    Bytes Der() const { return Tlv(certTag, Cat({Tbs(), signature, Tlv(0x03, {0x00, 0xAB, 0xCD})})); }
};
// The fields Init must give for parts; the serial is kept least significant byte first.
void ExpectFields(const CCertificateData& data, const Parts& parts, const Bytes& serial, const std::string& dates)
{
    // The certificate copy must equal the DER alone, without padding. Subject and issuer are
    // compared as whole Name elements, header included.
    EXPECT_EQ(std::make_tuple(Copy(data.GetCertificate(), data.GetCertificateLength()),
                              Copy(data.GetSubject(), data.GetSubjectLength()), Copy(data.GetIssuer(), data.GetIssuerLength()),
                              Copy(data.GetSerial(), data.GetSerialLength()), DateText(data.GetNotBefore()) + DateText(data.GetNotAfter())),
              std::make_tuple(parts.Der(), parts.subject, parts.issuer, serial, dates));
}
}  // namespace

TEST(CertificateData, HandShapedCertificates)
{
    // The default serial is the content 01 02 03 in reverse, because the reader keeps the least
    // significant byte first.
    const struct { const char* name; std::function<void(Parts&)> shape; CK_RV want;
                   Bytes serial = {0x03, 0x02, 0x01}; const char* dates = "2049123120501231"; } rows[] = {
        {"as built", [](Parts&) {}, CKR_OK},
        {"UTCTime century edges", [](Parts& p) { p.validity = Validity("600101000000Z", 0x17, "591231235959Z", 0x17); },
         CKR_OK, {0x03, 0x02, 0x01}, "1960010120591231"},
        {"GeneralizedTime both", [](Parts& p) { p.validity = Validity("19491231235959Z", 0x18, "20500101000000Z", 0x18); },
         CKR_OK, {0x03, 0x02, 0x01}, "1949123120500101"},
        {"names of the 0x81 and 0x82 forms",
         [](Parts& p) { p.issuer = NameOf("Issuer", 2), p.subject = NameOf("Subject", 6); }, CKR_OK},
        {"v1, long names", [](Parts& p) { p.version.clear(), p.issuer = p.subject = NameOf("Both", 6); }, CKR_OK},
        {"certificate of the 0x82 form", [](Parts& p) { p.rest = Tlv(0x30, Bytes(60000, 0x5A)); }, CKR_OK},
        {"serial of 20 octets", [](Parts& p) { p.serial = Tlv(0x02, Bytes(20, 0xFF)); }, CKR_OK, Bytes(20, 0xFF)},
        {"negative serial", [](Parts& p) { p.serial = Tlv(0x02, {0xFF}); }, CKR_OK, {0xFF}},
        {"zero serial", [](Parts& p) { p.serial = Tlv(0x02, {0x00}); }, CKR_OK, {0x00}},
        {"serial's sign byte kept last", [](Parts& p) { p.serial = Tlv(0x02, {0x00, 0x80}); }, CKR_OK, {0x80, 0}},
        {"no version field: version 1, serial first", [](Parts& p) { p.version.clear(); }, CKR_OK},
        {"version value 3", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x03})); }, CKR_DATA_INVALID},
        {"version of two octets", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x00, 0x02})); }, CKR_DATA_INVALID},
        {"byte after version", [](Parts& p) { p.version = Tlv(0xA0, Cat({Tlv(0x02, {0x02}), {0x00}})); }, CKR_DATA_INVALID},
        {"version wrapper empty", [](Parts& p) { p.version = Tlv(0xA0, {}); }, CKR_DATA_LEN_RANGE},
        {"INTEGER past its wrapper", [](Parts& p) { p.version = {0xA0, 0x02, 0x02, 0x01, 0x02}; }, CKR_DATA_LEN_RANGE},
        {"serial of 130 octets", [](Parts& p) { p.serial = Tlv(0x02, Bytes(130, 0x11)); }, CKR_OK, Bytes(130, 0x11)},
        {"serial not an INTEGER", [](Parts& p) { p.serial = Tlv(0x04, {0x01}); }, CKR_DATA_INVALID},
        {"serial empty: not an INTEGER either", [](Parts& p) { p.serial = Tlv(0x02, {}); }, CKR_DATA_INVALID},
        {"NULL, serial", [](Parts& p) { p.serial = Cat({Tlv(0x05, {}), Tlv(0x02, {0x05, 0x06})}); }, CKR_OK, {6, 5}},
        {"NULL before the issuer", [](Parts& p) { p.signature = Cat({p.signature, Tlv(0x05, {})}); }, CKR_OK},
        {"NULL with content", [](Parts& p) { p.serial = Cat({Bytes{0x05, 0x01, 0x00}, p.serial}); }, CKR_DATA_INVALID},
        {"issuer a SET, not a Name", [](Parts& p) { p.issuer = Tlv(0x31, {}); }, CKR_DATA_INVALID},
        {"one date", [](Parts& p) { p.validity = Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))); }, CKR_DATA_LEN_RANGE},
        {"notBefore past validity (its header holds only notBefore's)", [](Parts& p) {
             p.validity = Cat({Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))), Tlv(0x17, Ascii("500101000000Z"))});
             // The validity header now claims only the 2 header bytes of notBefore, so notBefore's
             // content lies outside validity although it is still inside tbsCertificate.
             p.validity[1] = 0x02; }, CKR_DATA_LEN_RANGE},
        {"date an OCTET STRING", [](Parts& p) { p.validity = Validity("491231235959Z", 0x04, "491231235959Z", 0x17); }, CKR_DATA_INVALID},
        {"UTCTime of GeneralizedTime length (a time zone, not a century)",
         [](Parts& p) { p.validity = Validity("4912312359+0100", 0x17, "491231235959Z", 0x17); }, CKR_DATA_INVALID},
        {"subject missing", [](Parts& p) { p.subject.clear(), p.rest.clear(); }, CKR_DATA_LEN_RANGE},
        {"certificate a SET", [](Parts& p) { p.certTag = 0x31; }, CKR_DATA_INVALID},
    };
    // A certificate taken is taken the same after padding (neither read nor kept), and refused when cut anywhere.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Parts parts;
        row.shape(parts);
        const Bytes der = parts.Der();
        CCertificateData data;
        // The first Init gets an exactly sized buffer; rows that expect an error stop here.
        ASSERT_EQ(InitCode(data, der), row.want);
        if (row.want != CKR_OK) continue;
        // -1 means no padding. The 0x30 padding looks like the start of another SEQUENCE, so the
        // reader must take the certificate's end from its outer header, not from the buffer size.
        for (int pad : {-1, 0x00, 0xFF, 0x30}) {
            ASSERT_EQ(InitCode(data, Cat({der, Bytes(pad < 0 ? 0 : 100, static_cast<unsigned char>(pad))})), CKR_OK);
            ExpectFields(data, parts, row.serial, row.dates);
        }
        // Every prefix must be refused with the length error, the empty one included.
        for (size_t length = 0; length < der.size(); ++length)
            ASSERT_EQ(InitCode(data, der, length), CKR_DATA_LEN_RANGE) << "cut to " << length;
    }
    // Each field must lie inside the element holding it, not merely the buffer: each claiming one byte past it.
    for (size_t field = 0; field < 6; ++field) {
        Parts p;
        Bytes* fields[] = {&p.version, &p.serial, &p.signature, &p.issuer, &p.validity, &p.subject};
        size_t after = p.rest.size() + 1;
        for (size_t later = field + 1; later < 6; ++later) after += fields[later]->size();
        (*fields[field])[1] = static_cast<unsigned char>((*fields[field])[1] + after);
        CCertificateData data;
        EXPECT_EQ(InitCode(data, p.Der()), CKR_DATA_LEN_RANGE) << "field " << field;
    }
    Parts p;
    // Here the outer SEQUENCE holds only tbsCertificate, with no signature after it, and one stray
    // byte follows in the buffer.
    Bytes der = Cat({Tlv(0x30, p.Tbs()), {0x00}});
    der[3] = static_cast<unsigned char>(der[3] + 1);  // tbs claims a byte the buffer has
    CCertificateData data;
    EXPECT_EQ(InitCode(data, der), CKR_DATA_LEN_RANGE);
    // With rest gone the subject is the last field of tbsCertificate, so its length octet sits
    // right after its tag at the computed index.
    p.rest.clear();
    Bytes tbs = Tlv(0x30, Cat({p.version, p.serial, p.signature, p.issuer, p.validity, p.subject}));
    // The extra 2 bytes exist in the buffer (the signature follows), but they lie outside
    // tbsCertificate.
    tbs[tbs.size() - p.subject.size() + 1] += 2;  // subject runs into the signature
    EXPECT_EQ(InitCode(data, Tlv(0x30, Cat({tbs, p.signature}))), CKR_DATA_LEN_RANGE);
}

// A second Init replaces the first, its buffers freed (LeakSanitizer); a failing one leaves nothing behind.
TEST(CertificateData, InitReplacesWhatWasThere)
{
    // A default-constructed object already reports every field as empty.
    EXPECT_TRUE(IsEmpty(CCertificateData()));
    Parts first, second;
    // The second certificate differs in both names, which use the 0x82 form, and in its serial, so
    // every kept field must change on replacement.
    second.issuer = second.subject = NameOf("Other", 6), second.serial = Tlv(0x02, {0x7F});
    CCertificateData data;
    ASSERT_EQ(InitCode(data, first.Der()), CKR_OK);
    ASSERT_EQ(InitCode(data, second.Der()), CKR_OK);
    ExpectFields(data, second, {0x7F}, "2049123120501231");
    // A refused Init also clears what the previous successful Init left.
    ASSERT_EQ(InitCode(data, Bytes{0x31, 0x00}), CKR_DATA_INVALID);
    EXPECT_TRUE(IsEmpty(data));
    // A NULL element before the certificate is skipped; the kept certificate is the first one's
    // DER alone, without the NULL.
    ASSERT_EQ(InitCode(data, Cat({Tlv(0x05, {}), first.Der()})), CKR_OK);
    ExpectFields(data, first, {0x03, 0x02, 0x01}, "2049123120501231");
    // A null buffer with a nonzero length is a length error, not a crash.
    EXPECT_EQ(CodeOf([&] { data.Init(nullptr, 100); }), CKR_DATA_LEN_RANGE);
}

// Positions are computed wide, so an offset near the top cannot wrap; dates of 13 or 15 bytes only.
TEST(CertificateData, ParseNextTLVAndDateFromBuffer)
{
    CCertificateData data;
    const Bytes tlv{0x05, 0x00, 0x02, 0x01, 0x07};
    unsigned int tag = 0, length = 0, header = 0;
    // The leading NULL is skipped: the result is the INTEGER's tag and length, and header counts
    // the NULL's 2 bytes plus the INTEGER's 2 header bytes, giving 4.
    ASSERT_EQ(CodeOf([&] { data.ParseNextTLV(tlv.data(), 5, 0, tag, length, header); }), CKR_OK);
    EXPECT_EQ(std::vector<unsigned int>({tag, length, header}), std::vector<unsigned int>({0x02, 1, 4}));
    // Offset 3 reads 0x01 as a tag with a length of 7 that is not there, offset 5 is the end of
    // the buffer, and UINT_MAX - 1 must be refused without wrapping around to a small position.
    for (unsigned int offset : {3u, 5u, UINT_MAX - 1})
        EXPECT_EQ(CodeOf([&] { data.ParseNextTLV(tlv.data(), 5, offset, tag, length, header); }), CKR_DATA_LEN_RANGE) << offset;
    EXPECT_EQ(CodeOf([&] { data.ParseNextTLV(nullptr, 8, 0, tag, length, header); }), CKR_DATA_LEN_RANGE);
    // The indefinite form is not DER; forms longer than 0x82 describe more than any certificate held here.
    for (unsigned char form : {0x80, 0x83, 0x84, 0x88, 0xFF}) {
        // Ten bytes leave room for any length octets, so only the form octet decides the result.
        const Bytes f{0x30, form, 0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_EQ(CodeOf([&] { data.ParseNextTLV(f.data(), 10, 0, tag, length, header); }), CKR_DATA_INVALID) << +form;
    }
    // A 15-byte text is taken as GeneralizedTime and only its first eight characters become the
    // date. A 13-byte text is UTCTime: 50 and 59 map to 20YY and 60 and 99 to 19YY. Any other
    // length is invalid and leaves the date all zero.
    const struct { const char* text; CK_RV rv; const char* date; } dates[] = {
        {"2050123123595Z0", CKR_OK, "20501231"}, {"491231235959Z", CKR_OK, "20491231"}, {"500101000000Z", CKR_OK, "20500101"},
        {"591231235959Z", CKR_OK, "20591231"}, {"600101000000Z", CKR_OK, "19600101"}, {"991231235959Z", CKR_OK, "19991231"},
        {"", CKR_DATA_INVALID, ""}, {"4912312359590Z", CKR_DATA_INVALID, ""}, {"491231235959+0100", CKR_DATA_INVALID, ""}};
    for (const auto& d : dates) {
        CK_DATE date{};
        const Bytes text = Ascii(d.text);
        const CK_RV rv = CodeOf([&] { data.DateFromBuffer(Exact(text, text.size()).get(), unsigned(text.size()), date); });
        EXPECT_EQ(std::make_tuple(rv, DateText(date)), std::make_tuple(d.rv, *d.date ? std::string(d.date) : std::string(8, '\0'))) << d.text;
    }
    CK_DATE date{};
    // Unlike ParseNextTLV, a null buffer here is reported as a bad argument.
    EXPECT_EQ(CodeOf([&] { data.DateFromBuffer(nullptr, 13, date); }), CKR_ARGUMENTS_BAD);
}
