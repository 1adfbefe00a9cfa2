#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "objects/CertificateData.h"
#include "platform/ckExcept.h"
#include "tests/x509/X509TestSupport.h"

using namespace x509test;

namespace {

// The reader is always handed an exactly sized heap copy so that AddressSanitizer
// sees any read past its end.
struct ExactBuffer {
    explicit ExactBuffer(const Bytes& bytes, size_t count)
        : size(count), data(new unsigned char[count])
    {
        if (count != 0)
            std::memcpy(data.get(), bytes.data(), count);
    }
    explicit ExactBuffer(const Bytes& bytes) : ExactBuffer(bytes, bytes.size()) {}
    size_t size;
    std::unique_ptr<unsigned char[]> data;
};

const CK_RV kNoThrow = ~CK_RV(0);

// Runs Init and answers CKR_OK or the code of the ckExcept it threw.
CK_RV InitCode(CCertificateData& data, const Bytes& bytes, size_t count)
{
    ExactBuffer buffer(bytes, count);
    try {
        data.Init(buffer.data.get(), static_cast<unsigned int>(buffer.size));
    } catch (const ckExcept& e) {
        return e.code();
    }
    return CKR_OK;
}

CK_RV InitCode(CCertificateData& data, const Bytes& bytes)
{
    return InitCode(data, bytes, bytes.size());
}

Bytes Copy(const unsigned char* p, unsigned int length)
{
    return p ? Bytes(p, p + length) : Bytes();
}

Bytes Reversed(Bytes bytes)
{
    return Bytes(bytes.rbegin(), bytes.rend());
}

std::string DateText(const CK_DATE& date)
{
    return std::string(reinterpret_cast<const char*>(date.year), 4) +
           std::string(reinterpret_cast<const char*>(date.month), 2) +
           std::string(reinterpret_cast<const char*>(date.day), 2);
}

bool IsZero(const CK_DATE& date)
{
    static const CK_DATE zero{};
    return std::memcmp(&date, &zero, sizeof date) == 0;
}

void ExpectFields(const CCertificateData& data, const CertFields& want, const std::string& context)
{
    SCOPED_TRACE(context);
    EXPECT_EQ(Copy(data.GetCertificate(), data.GetCertificateLength()), want.der);
    EXPECT_EQ(Copy(data.GetSubject(), data.GetSubjectLength()), want.subject);
    EXPECT_EQ(Copy(data.GetIssuer(), data.GetIssuerLength()), want.issuer);
    EXPECT_EQ(Copy(data.GetSerial(), data.GetSerialLength()), Reversed(want.serialContent));
    EXPECT_EQ(DateText(data.GetNotBefore()), want.notBefore);
    EXPECT_EQ(DateText(data.GetNotAfter()), want.notAfter);
}

// --- Certificates made with OpenSSL ------------------------------------------

struct CertRow {
    CertSpec spec;
    const char* notBefore;       // expected YYYYMMDD
    const char* notAfter;
    unsigned char subjectForm;   // first length octet of the subject: 0x81, 0x82 or 0 (short)
    unsigned char issuerForm;
};

const CertRow kCerts[] = {
    {{"rsa1024_v3_utc_century_edges", 1024, 3, "01",
      {false, "491231235959Z"}, {false, "500101000000Z"}, 0, 0, 0},
     "20491231", "19500101", 0, 0},
    {{"rsa2048_v3_generalized_big_serial", 2048, 3, "0102030405060708090A0B0C0D0E0F1011121314",
      {true, "20250101120000Z"}, {true, "20501231235959Z"}, 0, 0, 0},
     "20250101", "20501231", 0, 0},
    {{"rsa1024_v1_utc", 1024, 1, "7F",
      {false, "600101000000Z"}, {false, "991231235959Z"}, 0, 0, 0},
     "19600101", "19991231", 0, 0},
    {{"rsa2048_v1_long_names_sign_byte", 2048, 1, "80",
      {false, "000101000000Z"}, {true, "99991231235959Z"}, 6, 6, 0},
     "20000101", "99991231", 0x82, 0x82},
    {{"rsa2048_v3_names_0x81_0x82_serial_all_ones", 2048, 3, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
      {false, "230615083000Z"}, {false, "330615083000Z"}, 5, 2, 0},
     "20230615", "20330615", 0x82, 0x81},
    {{"rsa1024_v2_zero_serial", 1024, 2, "00",
      {true, "19491231235959Z"}, {false, "010203040506Z"}, 0, 1, 0},
     "19491231", "20010203", 0, 0x81},
    {{"rsa2048_v3_negative_serial", 2048, 3, "-01",
      {false, "240229000000Z"}, {false, "490228000000Z"}, 1, 0, 0},
     "20240229", "20490228", 0x81, 0},
    {{"rsa2048_v3_60k_extension", 2048, 3, "1234",
      {false, "200101000000Z"}, {false, "300101000000Z"}, 0, 0, 60000},
     "20200101", "20300101", 0, 0},
};

// Certificates are made once for the whole suite (RSA key generation is slow).
const CertFields& CertOf(const CertRow& row)
{
    static std::map<std::string, CertFields> made;
    auto found = made.find(row.spec.name);
    if (found == made.end())
        found = made.emplace(row.spec.name, MakeCertificate(row.spec)).first;
    return found->second;
}

TEST(CertificateData, StartsEmpty)
{
    CCertificateData data;
    EXPECT_EQ(data.GetSubject(), nullptr);
    EXPECT_EQ(data.GetIssuer(), nullptr);
    EXPECT_EQ(data.GetSerial(), nullptr);
    EXPECT_EQ(data.GetCertificate(), nullptr);
    EXPECT_EQ(data.GetSubjectLength() + data.GetIssuerLength() + data.GetSerialLength() +
                  data.GetCertificateLength(), 0u);
    EXPECT_TRUE(IsZero(data.GetNotBefore()));
    EXPECT_TRUE(IsZero(data.GetNotAfter()));
}

TEST(CertificateData, ReadsCertificatesAsOpenSslDoes)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        CCertificateData data;
        ASSERT_EQ(InitCode(data, cert.der), CKR_OK) << row.spec.name;
        ExpectFields(data, cert, row.spec.name);

        // Known answers, independent of OpenSSL's reading.
        EXPECT_EQ(DateText(data.GetNotBefore()), row.notBefore) << row.spec.name;
        EXPECT_EQ(DateText(data.GetNotAfter()), row.notAfter) << row.spec.name;
        EXPECT_EQ(cert.version, row.spec.version - 1) << row.spec.name;
        ASSERT_GE(data.GetSubjectLength(), 2u);
        EXPECT_EQ(data.GetSubject()[0], 0x30);
        EXPECT_EQ(data.GetIssuer()[0], 0x30);
        EXPECT_EQ(data.GetSubject()[1] >= 0x80 ? data.GetSubject()[1] : 0, row.subjectForm) << row.spec.name;
        EXPECT_EQ(data.GetIssuer()[1] >= 0x80 ? data.GetIssuer()[1] : 0, row.issuerForm) << row.spec.name;
    }
}

TEST(CertificateData, SerialIsStoredLeastSignificantByteFirst)
{
    struct Row { const char* serialHex; Bytes want; };
    const Row rows[] = {
        {"010203", {0x03, 0x02, 0x01}},
        {"80", {0x80, 0x00}},             // the sign byte stays and ends up last
        {"00", {0x00}},
        {"-01", {0xFF}},
        {"FF00", {0x00, 0xFF, 0x00}},
    };
    for (const Row& row : rows) {
        const CertSpec spec{"serial", 1024, 3, row.serialHex, {false, "200101000000Z"},
                            {false, "300101000000Z"}, 0, 0, 0};
        CCertificateData data;
        ASSERT_EQ(InitCode(data, MakeCertificate(spec).der), CKR_OK) << row.serialHex;
        EXPECT_EQ(Copy(data.GetSerial(), data.GetSerialLength()), row.want) << row.serialHex;
    }
}

TEST(CertificateData, BytesAfterTheCertificateAreNeitherReadNorKept)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (unsigned char pad : {0x00, 0xFF, 0x30}) {
            Bytes padded = cert.der;
            padded.insert(padded.end(), 100, pad);
            CCertificateData data;
            ASSERT_EQ(InitCode(data, padded), CKR_OK) << row.spec.name;
            ExpectFields(data, cert, row.spec.name);
        }
    }
}

TEST(CertificateData, CertificateLongerThanTwoLengthOctetsIsRefused)
{
    const CertSpec spec{"rsa2048_v3_70k_extension", 2048, 3, "01", {false, "200101000000Z"},
                        {false, "300101000000Z"}, 0, 0, 70000};
    const CertFields cert = MakeCertificate(spec);
    ASSERT_EQ(cert.der[1], 0x83);
    CCertificateData data;
    EXPECT_EQ(InitCode(data, cert.der), CKR_DATA_INVALID);
}

// --- Damaged certificates --------------------------------------------------------

TEST(CertificateData, EveryTruncationThrows)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (size_t length = 0; length < cert.der.size(); ++length) {
            CCertificateData data;
            ASSERT_EQ(InitCode(data, cert.der, length), CKR_DATA_LEN_RANGE)
                << row.spec.name << " cut to " << length;
        }
    }
}

// The certificate and tbsCertificate headers are rebuilt around a cut
// tbsCertificate, so that the cut is met inside the fields themselves.
TEST(CertificateData, CutInsideTheFieldsThrowsUntilTheSubjectIsWhole)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        const std::vector<HeaderAt> headers = WalkedHeaders(cert.der);
        const HeaderAt& tbs = headers[1];
        const HeaderAt& subject = headers.back();
        const size_t contentStart = tbs.offset + tbs.headerLength;
        const size_t subjectEnd = subject.offset + subject.headerLength + subject.contentLength - contentStart;
        for (size_t cut = 0; cut <= subjectEnd + 4; ++cut) {
            const Bytes content(cert.der.begin() + contentStart, cert.der.begin() + contentStart + cut);
            const Bytes rebuilt = Tlv(0x30, Tlv(0x30, content));
            CCertificateData data;
            const CK_RV rv = InitCode(data, rebuilt);
            if (cut < subjectEnd) {
                EXPECT_EQ(rv, CKR_DATA_LEN_RANGE) << row.spec.name << " cut at " << cut;
            } else {
                ASSERT_EQ(rv, CKR_OK) << row.spec.name << " cut at " << cut;
                CertFields want = cert;
                want.der = rebuilt;
                ExpectFields(data, want, row.spec.name);
            }
        }
    }
}

TEST(CertificateData, LengthRunningPastItsEnclosingElementThrows)
{
    size_t checked = 0;
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (const HeaderAt& h : WalkedHeaders(cert.der)) {
            const size_t lengthOctets = h.headerLength - 1;
            const size_t maxForm = lengthOctets == 1 ? 0x7F : lengthOctets == 2 ? 0xFF : 0xFFFF;
            const size_t overrun = h.parentEnd - (h.offset + h.headerLength) + 1;
            if (overrun > maxForm)
                continue;  // this form cannot say that much; the sweep below covers it
            // The value octets are the last ones of the header, big-endian.
            const size_t valueOctets = lengthOctets == 1 ? 1 : lengthOctets - 1;
            Bytes bad = cert.der;
            for (size_t i = 0; i < valueOctets; ++i)
                bad[h.offset + h.headerLength - 1 - i] = static_cast<unsigned char>(overrun >> (8 * i));
            ++checked;
            CCertificateData data;
            EXPECT_EQ(InitCode(data, bad), CKR_DATA_LEN_RANGE) << row.spec.name << " " << h.what;
        }
    }
    // At least the certificate and tbsCertificate headers of every certificate.
    EXPECT_GE(checked, 2 * (sizeof kCerts / sizeof kCerts[0]));
}

TEST(CertificateData, LongAndIndefiniteLengthFormsAreRefused)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (const HeaderAt& h : WalkedHeaders(cert.der)) {
            for (unsigned char form : {0x80, 0x83, 0x84, 0x88, 0xFF}) {
                Bytes bad = cert.der;
                bad[h.offset + 1] = form;
                CCertificateData data;
                EXPECT_EQ(InitCode(data, bad), CKR_DATA_INVALID)
                    << row.spec.name << " " << h.what << " form " << int(form);
            }
        }
    }
}

// Every value in every tag and length octet the reader walks: it must either
// throw a ckExcept or succeed with fields that fit in the buffer, never read
// outside it.
TEST(CertificateData, EveryHeaderOctetValueIsHandledSafely)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        if (cert.der.size() > 4096)
            continue;  // the same headers as the smaller ones, far more copying
        for (const HeaderAt& h : WalkedHeaders(cert.der)) {
            for (size_t octet = h.offset; octet < h.offset + h.headerLength; ++octet) {
                for (int value = 0; value < 256; ++value) {
                    Bytes bad = cert.der;
                    bad[octet] = static_cast<unsigned char>(value);
                    CCertificateData data;
                    const CK_RV rv = InitCode(data, bad);
                    if (rv == CKR_OK) {
                        EXPECT_LE(data.GetCertificateLength(), bad.size());
                        EXPECT_LT(data.GetSubjectLength(), data.GetCertificateLength());
                        EXPECT_LT(data.GetIssuerLength(), data.GetCertificateLength());
                        EXPECT_LT(data.GetSerialLength(), data.GetCertificateLength());
                    } else {
                        EXPECT_TRUE(rv == CKR_DATA_LEN_RANGE || rv == CKR_DATA_INVALID)
                            << row.spec.name << " " << h.what << " octet " << octet << " = " << value
                            << " rv " << rv;
                    }
                }
            }
        }
    }
}

// --- Hand-shaped certificates ----------------------------------------------------

struct Parts {
    Bytes version = Tlv(0xA0, Tlv(0x02, {0x02}));
    Bytes serial = Tlv(0x02, {0x01, 0x02, 0x03});
    Bytes signature = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}),
                                     Tlv(0x05, {})}));
    Bytes issuer = NameOf({"Issuer"});
    Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("491231235959Z")), Tlv(0x18, Ascii("20501231235959Z"))}));
    Bytes subject = NameOf({"Subject"});
    Bytes rest = Tlv(0x30, {0x05, 0x00});  // stands for the public key; not read
    unsigned char certTag = 0x30;

    Bytes Tbs() const { return Tlv(0x30, Cat({version, serial, signature, issuer, validity, subject, rest})); }
    Bytes Der() const
    {
        return Tlv(certTag, Cat({Tbs(), signature, Tlv(0x03, {0x00, 0xAB, 0xCD})}));
    }
};

struct ShapeRow {
    const char* name;
    std::function<void(Parts&)> shape;
    CK_RV want;
    Bytes serial;  // expected when want is CKR_OK
};

TEST(CertificateData, HandShapedCertificates)
{
    const Bytes s321{0x03, 0x02, 0x01};
    const ShapeRow rows[] = {
        {"as built", [](Parts&) {}, CKR_OK, s321},
        {"version 1 value", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x00})); }, CKR_OK, s321},
        {"version 2 value", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x01})); }, CKR_OK, s321},
        {"no version field: version 1, serial first", [](Parts& p) { p.version.clear(); }, CKR_OK, s321},
        {"version value 3", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x03})); }, CKR_DATA_INVALID, {}},
        {"version value 0xFF", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0xFF})); }, CKR_DATA_INVALID, {}},
        {"version INTEGER of two octets", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x00, 0x02})); },
         CKR_DATA_INVALID, {}},
        {"version INTEGER empty", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {})); }, CKR_DATA_INVALID, {}},
        {"version not an INTEGER", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x04, {0x02})); },
         CKR_DATA_INVALID, {}},
        {"version wrapper with a byte after the INTEGER",
         [](Parts& p) { p.version = Tlv(0xA0, Cat({Tlv(0x02, {0x02}), {0x00}})); }, CKR_DATA_INVALID, {}},
        {"version wrapper empty", [](Parts& p) { p.version = Tlv(0xA0, {}); }, CKR_DATA_LEN_RANGE, {}},
        {"version wrapper in 0x81 form", [](Parts& p) { p.version = {0xA0, 0x81, 0x03, 0x02, 0x01, 0x02}; },
         CKR_OK, s321},
        {"serial with a sign byte", [](Parts& p) { p.serial = Tlv(0x02, {0x00, 0x80}); }, CKR_OK, {0x80, 0x00}},
        {"serial of 130 octets (0x81 length)", [](Parts& p) { p.serial = Tlv(0x02, Bytes(130, 0x11)); },
         CKR_OK, Bytes(130, 0x11)},
        {"serial not an INTEGER", [](Parts& p) { p.serial = Tlv(0x04, {0x01}); }, CKR_DATA_INVALID, {}},
        {"serial empty", [](Parts& p) { p.serial = Tlv(0x02, {}); }, CKR_DATA_INVALID, {}},
        {"NULL before the serial is stepped over",
         [](Parts& p) { p.serial = Cat({Tlv(0x05, {}), Tlv(0x02, {0x05, 0x06})}); }, CKR_OK, {0x06, 0x05}},
        {"NULL before the issuer: kept from the Name's tag",
         [](Parts& p) { p.signature = Cat({p.signature, Tlv(0x05, {})}); }, CKR_OK, s321},
        {"NULL before the subject: kept from the Name's tag",
         [](Parts& p) { p.validity = Cat({p.validity, Tlv(0x05, {})}); }, CKR_OK, s321},
        {"NULL with content", [](Parts& p) { p.serial = Cat({Bytes{0x05, 0x01, 0x00}, p.serial}); },
         CKR_DATA_INVALID, {}},
        {"signature not a SEQUENCE", [](Parts& p) { p.signature = Tlv(0x06, {0x2A}); }, CKR_DATA_INVALID, {}},
        {"issuer not a SEQUENCE", [](Parts& p) { p.issuer = Tlv(0x31, {}); }, CKR_DATA_INVALID, {}},
        {"empty issuer and subject Names", [](Parts& p) { p.issuer = Tlv(0x30, {}); p.subject = Tlv(0x30, {}); },
         CKR_OK, s321},
        {"validity not a SEQUENCE", [](Parts& p) { p.validity[0] = 0x31; }, CKR_DATA_INVALID, {}},
        {"validity with one date", [](Parts& p) { p.validity = Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))); },
         CKR_DATA_LEN_RANGE, {}},
        {"validity with a third element",
         [](Parts& p) { p.validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("491231235959Z")),
                                                    Tlv(0x18, Ascii("20501231235959Z")), Tlv(0x05, {})})); },
         CKR_DATA_INVALID, {}},
        {"date neither UTCTime nor GeneralizedTime",
         [](Parts& p) { p.validity = Tlv(0x30, Cat({Tlv(0x04, Ascii("491231235959Z")),
                                                    Tlv(0x17, Ascii("491231235959Z"))})); },
         CKR_DATA_INVALID, {}},
        {"UTCTime of GeneralizedTime length",
         [](Parts& p) { p.validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("20491231235959Z")),
                                                    Tlv(0x17, Ascii("491231235959Z"))})); },
         CKR_DATA_INVALID, {}},
        {"GeneralizedTime of UTCTime length",
         [](Parts& p) { p.validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("491231235959Z")),
                                                    Tlv(0x18, Ascii("491231235959Z"))})); },
         CKR_DATA_INVALID, {}},
        {"UTCTime with seconds left out",
         [](Parts& p) { p.validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("4912312359Z")),
                                                    Tlv(0x17, Ascii("491231235959Z"))})); },
         CKR_DATA_INVALID, {}},
        {"subject not a SEQUENCE", [](Parts& p) { p.subject = Tlv(0x31, {}); }, CKR_DATA_INVALID, {}},
        {"subject missing", [](Parts& p) { p.subject.clear(); p.rest.clear(); }, CKR_DATA_LEN_RANGE, {}},
        {"certificate not a SEQUENCE", [](Parts& p) { p.certTag = 0x31; }, CKR_DATA_INVALID, {}},
    };
    for (const ShapeRow& row : rows) {
        Parts parts;
        row.shape(parts);
        CCertificateData data;
        ASSERT_EQ(InitCode(data, parts.Der()), row.want) << row.name;
        if (row.want != CKR_OK)
            continue;
        EXPECT_EQ(Copy(data.GetSerial(), data.GetSerialLength()), row.serial) << row.name;
        EXPECT_EQ(Copy(data.GetIssuer(), data.GetIssuerLength()), parts.issuer) << row.name;
        EXPECT_EQ(Copy(data.GetSubject(), data.GetSubjectLength()), parts.subject) << row.name;
        EXPECT_EQ(Copy(data.GetCertificate(), data.GetCertificateLength()), parts.Der()) << row.name;
        EXPECT_EQ(DateText(data.GetNotBefore()), "20491231") << row.name;
        EXPECT_EQ(DateText(data.GetNotAfter()), "20501231") << row.name;
    }
}

// Each field must lie inside the element that holds it, not merely inside
// the buffer.
TEST(CertificateData, FieldsMustStayInsideTheirElements)
{
    struct Row { const char* name; std::function<Bytes()> build; };
    const Row rows[] = {
        {"tbsCertificate longer than the certificate", [] {
             Parts p;
             Bytes tbs = p.Tbs();
             Bytes der = Tlv(0x30, tbs);  // nothing after tbs in the certificate
             der[3] = static_cast<unsigned char>(der[3] + 1);  // tbs claims one more byte...
             der.push_back(0x00);                                 // ...which the buffer has
             return der;
         }},
        {"subject running past tbsCertificate into the signature", [] {
             Parts p;
             p.rest.clear();
             Bytes tbs = Tlv(0x30, Cat({p.version, p.serial, p.signature, p.issuer, p.validity, p.subject}));
             tbs[tbs.size() - p.subject.size() + 1] += 2;  // subject claims two bytes of what follows
             return Tlv(0x30, Cat({tbs, p.signature}));
         }},
        {"notBefore running past validity", [] {
             Parts p;
             p.validity = Cat({Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))), Tlv(0x17, Ascii("500101000000Z"))});
             p.validity[1] = 0x02;  // validity holds only the notBefore header
             return p.Der();
         }},
        {"version INTEGER running past its wrapper", [] {
             Parts p;
             p.version = {0xA0, 0x02, 0x02, 0x01, 0x02};
             return p.Der();
         }},
    };
    for (const Row& row : rows) {
        CCertificateData data;
        EXPECT_EQ(InitCode(data, row.build()), CKR_DATA_LEN_RANGE) << row.name;
    }
}

TEST(CertificateData, DataFilledBeforeAFailureStaysOwned)
{
    Parts p;
    p.subject = Tlv(0x31, {});
    CCertificateData data;
    ASSERT_EQ(InitCode(data, p.Der()), CKR_DATA_INVALID);
    EXPECT_EQ(Copy(data.GetCertificate(), data.GetCertificateLength()), p.Der());
    EXPECT_EQ(Copy(data.GetIssuer(), data.GetIssuerLength()), p.issuer);
    EXPECT_EQ(DateText(data.GetNotAfter()), "20501231");
    EXPECT_EQ(data.GetSubject(), nullptr);
    EXPECT_EQ(data.GetSubjectLength(), 0u);
}

// Under LeakSanitizer this also shows that the first call's buffers are freed.
TEST(CertificateData, SecondInitReplacesTheFirst)
{
    const CertFields& first = CertOf(kCerts[3]);
    const CertFields& second = CertOf(kCerts[1]);
    CCertificateData data;
    ASSERT_EQ(InitCode(data, first.der), CKR_OK);
    ASSERT_EQ(InitCode(data, second.der), CKR_OK);
    ExpectFields(data, second, "second Init");

    // A failing call leaves nothing of the one before it.
    ASSERT_EQ(InitCode(data, Bytes{0x31, 0x00}), CKR_DATA_INVALID);
    EXPECT_EQ(data.GetCertificate(), nullptr);
    EXPECT_EQ(data.GetSerial(), nullptr);
    EXPECT_EQ(data.GetIssuer(), nullptr);
    EXPECT_EQ(data.GetSubject(), nullptr);
    EXPECT_EQ(data.GetCertificateLength() + data.GetSerialLength() + data.GetIssuerLength() +
                  data.GetSubjectLength(), 0u);
    EXPECT_TRUE(IsZero(data.GetNotBefore()));
    EXPECT_TRUE(IsZero(data.GetNotAfter()));

    ASSERT_EQ(InitCode(data, first.der), CKR_OK);
    ExpectFields(data, first, "after a failure");
}

TEST(CertificateData, NullBeforeTheCertificateIsNotKept)
{
    Parts p;
    const Bytes withNull = Cat({Tlv(0x05, {}), p.Der()});
    CCertificateData data;
    ASSERT_EQ(InitCode(data, withNull), CKR_OK);
    EXPECT_EQ(Copy(data.GetCertificate(), data.GetCertificateLength()), p.Der());
    EXPECT_EQ(Copy(data.GetSubject(), data.GetSubjectLength()), p.subject);
}

TEST(CertificateData, NullCertificateIsRefused)
{
    CCertificateData data;
    EXPECT_THROW(data.Init(nullptr, 100), ckeDataLenRange);
    EXPECT_THROW(data.Init(nullptr, 0), ckeDataLenRange);
}

// --- ParseNextTLV ---------------------------------------------------------------

TEST(CertificateData, ParseNextTLV)
{
    struct Row {
        const char* name;
        Bytes bytes;
        unsigned int offset;
        CK_RV want;
        unsigned int tag, length, header;
    };
    Bytes long81 = Cat({{0x30, 0x81, 0x80}, Bytes(0x80, 0xEE)});
    Bytes long82 = Cat({{0x04, 0x82, 0x01, 0x00}, Bytes(0x100, 0xEE)});
    const Row rows[] = {
        {"short form", {0x02, 0x01, 0x07}, 0, CKR_OK, 0x02, 1, 2},
        {"at an offset", {0xFF, 0x02, 0x01, 0x07}, 1, CKR_OK, 0x02, 1, 2},
        {"empty element at the very end", {0x30, 0x00}, 0, CKR_OK, 0x30, 0, 2},
        {"0x81 form", long81, 0, CKR_OK, 0x30, 0x80, 3},
        {"0x82 form", long82, 0, CKR_OK, 0x04, 0x100, 4},
        {"NULL stepped over, counted in the header", {0x05, 0x00, 0x02, 0x01, 0x07}, 0, CKR_OK, 0x02, 1, 4},
        {"NULL then 0x81 form", Cat({{0x05, 0x00, 0x30, 0x81, 0x80}, Bytes(0x80, 0)}), 0, CKR_OK, 0x30, 0x80, 5},
        {"value one byte short", {0x02, 0x02, 0x07}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"only the tag", {0x30}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"empty buffer", {}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"0x81 without its length octet", {0x30, 0x81}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"0x82 without its length octets", {0x30, 0x82}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"0x82 with one length octet", {0x30, 0x82, 0x00}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"0x81 value short", Cat({{0x30, 0x81, 0x80}, Bytes(0x7F, 0)}), 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"0x82 value short", Cat({{0x30, 0x82, 0x01, 0x00}, Bytes(0xFF, 0)}), 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"NULL alone", {0x05, 0x00}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"NULL then a lone tag", {0x05, 0x00, 0x30}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"NULL then 0x81 without its octet", {0x05, 0x00, 0x30, 0x81}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"NULL then 0x82 with one octet", {0x05, 0x00, 0x30, 0x82, 0x00}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"NULL then a value too long", {0x05, 0x00, 0x02, 0x02, 0x07}, 0, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"NULL with content", {0x05, 0x01, 0x00, 0x02, 0x01, 0x07}, 0, CKR_DATA_INVALID, 0, 0, 0},
        {"indefinite form", {0x30, 0x80, 0x00, 0x00}, 0, CKR_DATA_INVALID, 0, 0, 0},
        {"0x83 form", {0x30, 0x83, 0x00, 0x00, 0x01, 0x00}, 0, CKR_DATA_INVALID, 0, 0, 0},
        {"0x84 form", {0x30, 0x84, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, CKR_DATA_INVALID, 0, 0, 0},
        {"0xFF form", {0x30, 0xFF, 0x00, 0x00}, 0, CKR_DATA_INVALID, 0, 0, 0},
        {"offset at the end", {0x02, 0x01, 0x07}, 3, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"offset past the end", {0x02, 0x01, 0x07}, 7, CKR_DATA_LEN_RANGE, 0, 0, 0},
        {"offset near the top of the range", {0x02, 0x01, 0x07}, UINT_MAX - 1, CKR_DATA_LEN_RANGE, 0, 0, 0},
    };
    CCertificateData data;
    for (const Row& row : rows) {
        ExactBuffer buffer(row.bytes);
        unsigned int tag = 0xDEAD, length = 0xDEAD, header = 0xDEAD;
        CK_RV rv = CKR_OK;
        try {
            data.ParseNextTLV(buffer.data.get(), static_cast<unsigned int>(buffer.size), row.offset,
                              tag, length, header);
        } catch (const ckExcept& e) {
            rv = e.code();
        }
        EXPECT_EQ(rv, row.want) << row.name;
        if (row.want == CKR_OK && rv == CKR_OK) {
            EXPECT_EQ(tag, row.tag) << row.name;
            EXPECT_EQ(length, row.length) << row.name;
            EXPECT_EQ(header, row.header) << row.name;
        }
    }
}

TEST(CertificateData, ParseNextTLVHonoursTheGivenLengthNotTheMemory)
{
    const Bytes bytes{0x02, 0x03, 0x01, 0x02, 0x03, 0x30, 0x81, 0x10};
    CCertificateData data;
    unsigned int tag, length, header;
    EXPECT_THROW(data.ParseNextTLV(bytes.data(), 4, 0, tag, length, header), ckeDataLenRange);
    EXPECT_NO_THROW(data.ParseNextTLV(bytes.data(), 5, 0, tag, length, header));
    EXPECT_THROW(data.ParseNextTLV(bytes.data(), 7, 5, tag, length, header), ckeDataLenRange);
    EXPECT_THROW(data.ParseNextTLV(nullptr, 8, 0, tag, length, header), ckeDataLenRange);
}

// --- DateFromBuffer ---------------------------------------------------------------

TEST(CertificateData, DateFromBuffer)
{
    struct Row { const char* text; CK_RV want; const char* date; };
    const Row rows[] = {
        {"491231235959Z", CKR_OK, "20491231"},
        {"500101000000Z", CKR_OK, "19500101"},
        {"591231235959Z", CKR_OK, "19591231"},
        {"600101000000Z", CKR_OK, "19600101"},
        {"991231235959Z", CKR_OK, "19991231"},
        {"000101000000Z", CKR_OK, "20000101"},
        {"20501231235959Z", CKR_OK, "20501231"},
        {"19491231235959Z", CKR_OK, "19491231"},
        {"", CKR_DATA_INVALID, nullptr},
        {"4912312359Z", CKR_DATA_INVALID, nullptr},
        {"49123123595Z", CKR_DATA_INVALID, nullptr},
        {"4912312359590Z", CKR_DATA_INVALID, nullptr},
        {"2050123123595Z0", CKR_OK, "20501231"},  // 15 bytes: read as GeneralizedTime
        {"20501231235959.5Z", CKR_DATA_INVALID, nullptr},
        {"491231235959+0100", CKR_DATA_INVALID, nullptr},
    };
    CCertificateData data;
    for (const Row& row : rows) {
        const Bytes bytes = Ascii(row.text);
        ExactBuffer buffer(bytes);
        CK_DATE date{};
        CK_RV rv = CKR_OK;
        try {
            data.DateFromBuffer(buffer.data.get() ? buffer.data.get() : reinterpret_cast<const unsigned char*>(""),
                                static_cast<unsigned int>(buffer.size), date);
        } catch (const ckExcept& e) {
            rv = e.code();
        }
        EXPECT_EQ(rv, row.want) << row.text;
        if (row.want == CKR_OK)
            EXPECT_EQ(DateText(date), row.date) << row.text;
        else
            EXPECT_TRUE(IsZero(date)) << row.text;
    }
    CK_DATE date{};
    EXPECT_THROW(data.DateFromBuffer(nullptr, 13, date), ckeArgumentsBad);
}

}  // namespace
