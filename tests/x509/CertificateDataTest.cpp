// The certificate reader over certificates OpenSSL makes (and reads back for
// the fields expected) and over hand-shaped DER, each refusal named with its
// reason. Two-digit years 60-99 are 19YY, 00-59 are 20YY.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "objects/CertificateData.h"
#include "tests/support/CodeOf.h"

namespace {

using Bytes = std::vector<unsigned char>;
using TestSupport::CodeOf;

Bytes Tlv(unsigned char tag, const Bytes& content)
{
    const size_t n = content.size();
    Bytes out{tag};
    out.reserve(4 + n);  // also keeps gcc's bounds warning quiet
    if (n >= 0x100)
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8)});
    else if (n >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Own = std::unique_ptr<T, Deleter<T, Free>>;

template <typename T>
Bytes Der(int (*encode)(const T*, unsigned char**), const T* value)
{
    Bytes out(static_cast<size_t>(encode(value, nullptr)));
    unsigned char* p = out.data();
    Check(!out.empty() && encode(value, &p) > 0, "i2d");
    return out;
}

// The content octets of a DER element.
Bytes Content(const Bytes& der)
{
    const unsigned char* q = der.data();
    long length = 0;
    int tag = 0, cls = 0;
    Check((ASN1_get_object(&q, &length, &tag, &cls, static_cast<long>(der.size())) & 0x80) == 0, "header");
    return Bytes(q, q + length);
}

// Times of 13 characters are made UTCTime, of 15 GeneralizedTime.
struct CertSpec {
    const char* name;
    int keyBits, version;   // RSA modulus size; 1, 2 or 3
    const char* serialHex;  // may start with '-'
    const char *notBefore, *notAfter;
    int subjectUnits, issuerUnits;  // extra 60-character OU entries: Names of 0x81 and 0x82 length forms
    size_t extensionBytes;          // a private extension of that many bytes (v3 only)
    const char* dates;              // expected, notBefore then notAfter
};

// DER of the certificate, of subject and issuer, the serial's content octets.
struct CertFields {
    Bytes der, subject, issuer, serialContent;
};

bool AddNames(X509_NAME* name, const char* role, int units)
{
    auto add = [&](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
    };
    bool ok = add("C", "IT") && add("O", "Certificate Reader Tests") && add("CN", std::string(role) + " \xC3\x91" "ame");
    for (int i = 0; i < units; ++i)
        ok = ok && add("OU", "Unit " + std::to_string(10 + i) + " of a name long enough to need two length octets.");
    return ok;
}

void AddExtension(X509* cert, const char* name, const std::string& value)
{
    Own<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_nconf(nullptr, nullptr, name, value.c_str()));
    Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, name);
}

CertFields MakeCertificate(const CertSpec& spec)
{
    static std::map<int, Own<EVP_PKEY, EVP_PKEY_free>> keys;  // RSA key generation is slow
    auto& key = keys[spec.keyBits];
    if (!key)
        key.reset(EVP_RSA_gen(static_cast<unsigned int>(spec.keyBits)));
    Own<X509, X509_free> owned(X509_new());
    X509* cert = owned.get();
    BIGNUM* bn = nullptr;
    Check(key && cert && BN_hex2bn(&bn, spec.serialHex) > 0, "key, certificate or serial");
    Own<BIGNUM, BN_free> serial(bn);
    Check(X509_set_version(cert, spec.version - 1) && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) &&
              AddNames(X509_get_issuer_name(cert), "Issuer", spec.issuerUnits) &&
              AddNames(X509_get_subject_name(cert), "Subject", spec.subjectUnits) &&
              ASN1_TIME_set_string(X509_getm_notBefore(cert), spec.notBefore) &&
              ASN1_TIME_set_string(X509_getm_notAfter(cert), spec.notAfter) && X509_set_pubkey(cert, key.get()),
          "certificate fields");
    if (spec.version == 3)
        AddExtension(cert, "basicConstraints", "CA:TRUE");
    if (spec.extensionBytes > 0)
        AddExtension(cert, "1.3.6.1.4.1.55555.1.1", "DER:" + std::string(2 * spec.extensionBytes, '5'));
    Check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "X509_sign");
    return {Der(i2d_X509, static_cast<const X509*>(cert)), Der(i2d_X509_NAME, X509_get_subject_name(cert)),
            Der(i2d_X509_NAME, X509_get_issuer_name(cert)),
            Content(Der(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert)))};
}

const CertSpec kCerts[] = {
    {"rsa1024_v3_utc_century_edges", 1024, 3, "01", "491231235959Z", "500101000000Z", 0, 0, 0, "2049123120500101"},
    {"rsa2048_v3_generalized_big_serial", 2048, 3, "0102030405060708090A0B0C0D0E0F1011121314", "20250101120000Z",
     "20501231235959Z", 0, 0, 0, "2025010120501231"},
    {"rsa1024_v1_utc", 1024, 1, "7F", "600101000000Z", "991231235959Z", 0, 0, 0, "1960010119991231"},
    {"rsa2048_v1_long_names_sign_byte", 2048, 1, "80", "000101000000Z", "99991231235959Z", 6, 6, 0,
     "2000010199991231"},
    {"rsa2048_v3_names_0x81_0x82_serial_all_ones", 2048, 3, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "230615083000Z", "590615083000Z", 5, 2, 0, "2023061520590615"},
    {"rsa1024_v2_zero_serial", 1024, 2, "00", "19491231235959Z", "010203040506Z", 0, 1, 0, "1949123120010203"},
    {"rsa2048_v3_negative_serial", 2048, 3, "-01", "240229000000Z", "490228000000Z", 1, 0, 0, "2024022920490228"},
    {"rsa2048_v3_60k_extension", 2048, 3, "1234", "200101000000Z", "300101000000Z", 0, 0, 60000,
     "2020010120300101"},
};

const CertFields& CertOf(const CertSpec& spec)
{
    static std::map<std::string, CertFields> made;
    auto found = made.find(spec.name);
    if (found == made.end())
        found = made.emplace(spec.name, MakeCertificate(spec)).first;
    return found->second;
}

// The reader always gets an exactly sized heap copy, so that AddressSanitizer
// sees any read past its end.
CK_RV InitCode(CCertificateData& data, const Bytes& bytes, size_t count)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[count + (count == 0)]);
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(count), exact.get());
    return CodeOf([&] { data.Init(exact.get(), static_cast<unsigned int>(count)); });
}
CK_RV InitCode(CCertificateData& data, const Bytes& bytes) { return InitCode(data, bytes, bytes.size()); }

Bytes Copy(const unsigned char* p, unsigned int length) { return p ? Bytes(p, p + length) : Bytes(); }
std::string DateText(const CK_DATE& date) { return std::string(reinterpret_cast<const char*>(&date), 8); }

bool IsEmpty(const CCertificateData& data)
{
    return !data.GetCertificate() && !data.GetSerial() && !data.GetIssuer() && !data.GetSubject() &&
           data.GetCertificateLength() + data.GetSerialLength() + data.GetIssuerLength() + data.GetSubjectLength() ==
               0 &&
           DateText(data.GetNotBefore()) + DateText(data.GetNotAfter()) == std::string(16, '\0');
}

// The fields as OpenSSL reads them; the serial is kept least significant byte first.
void ExpectFields(const CCertificateData& data, const CertFields& want, const std::string& dates)
{
    EXPECT_EQ(Copy(data.GetCertificate(), data.GetCertificateLength()), want.der);
    EXPECT_EQ(Copy(data.GetSubject(), data.GetSubjectLength()), want.subject);
    EXPECT_EQ(Copy(data.GetIssuer(), data.GetIssuerLength()), want.issuer);
    EXPECT_EQ(Copy(data.GetSerial(), data.GetSerialLength()), Bytes(want.serialContent.rbegin(), want.serialContent.rend()));
    EXPECT_EQ(DateText(data.GetNotBefore()) + DateText(data.GetNotAfter()), dates);
}

}  // namespace

// Bytes after the certificate (card files are padded) are neither read nor
// kept; every cut of it is too short.
TEST(CertificateData, ReadsCertificatesAsOpenSslDoesAndRefusesEveryTruncation)
{
    EXPECT_TRUE(IsEmpty(CCertificateData()));
    for (const CertSpec& spec : kCerts) {
        SCOPED_TRACE(spec.name);
        const CertFields& cert = CertOf(spec);
        for (int pad : {-1, 0x00, 0xFF, 0x30}) {
            Bytes padded = cert.der;
            padded.insert(padded.end(), pad < 0 ? 0 : 100, static_cast<unsigned char>(pad));
            CCertificateData data;
            ASSERT_EQ(InitCode(data, padded), CKR_OK);
            ExpectFields(data, cert, spec.dates);
        }
        for (size_t length = 0; length < cert.der.size(); ++length) {
            CCertificateData data;
            ASSERT_EQ(InitCode(data, cert.der, length), CKR_DATA_LEN_RANGE) << "cut to " << length;
        }
    }
}

namespace {

Bytes NameOf(const std::string& cn)
{
    return Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, 0x03}), Tlv(0x0C, Ascii(cn))}))));
}

Bytes Validity(const char* a, unsigned char tagA, const char* b, unsigned char tagB)
{
    return Tlv(0x30, Cat({Tlv(tagA, Ascii(a)), Tlv(tagB, Ascii(b))}));
}

struct Parts {
    Bytes version = Tlv(0xA0, Tlv(0x02, {0x02}));
    Bytes serial = Tlv(0x02, {0x01, 0x02, 0x03});
    Bytes signature = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Tlv(0x05, {})}));
    Bytes issuer = NameOf("Issuer");
    Bytes validity = Validity("491231235959Z", 0x17, "20501231235959Z", 0x18);
    Bytes subject = NameOf("Subject");
    Bytes rest = Tlv(0x30, {0x05, 0x00});  // stands for the public key; not read
    unsigned char certTag = 0x30;

    Bytes Tbs() const { return Tlv(0x30, Cat({version, serial, signature, issuer, validity, subject, rest})); }
    Bytes Der() const { return Tlv(certTag, Cat({Tbs(), signature, Tlv(0x03, {0x00, 0xAB, 0xCD})})); }
};

}  // namespace

TEST(CertificateData, HandShapedCertificates)
{
    const Bytes s321{0x03, 0x02, 0x01};
    const struct {
        const char* name;
        std::function<void(Parts&)> shape;
        CK_RV want;
        Bytes serial;  // as kept, least significant first
    } rows[] = {
        {"as built", [](Parts&) {}, CKR_OK, s321},
        {"sign byte of the serial ends up last", [](Parts& p) { p.serial = Tlv(0x02, {0x00, 0x80}); }, CKR_OK,
         {0x80, 0x00}},
        {"no version field: version 1, serial first", [](Parts& p) { p.version.clear(); }, CKR_OK, s321},
        {"version value 3", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x03})); }, CKR_DATA_INVALID, {}},
        {"version of two octets", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x00, 0x02})); }, CKR_DATA_INVALID,
         {}},
        {"byte after the version", [](Parts& p) { p.version = Tlv(0xA0, Cat({Tlv(0x02, {0x02}), {0x00}})); },
         CKR_DATA_INVALID, {}},
        {"version wrapper empty", [](Parts& p) { p.version = Tlv(0xA0, {}); }, CKR_DATA_LEN_RANGE, {}},
        {"version INTEGER past its wrapper", [](Parts& p) { p.version = {0xA0, 0x02, 0x02, 0x01, 0x02}; },
         CKR_DATA_LEN_RANGE, {}},
        {"serial of 130 octets", [](Parts& p) { p.serial = Tlv(0x02, Bytes(130, 0x11)); }, CKR_OK, Bytes(130, 0x11)},
        {"serial not an INTEGER", [](Parts& p) { p.serial = Tlv(0x04, {0x01}); }, CKR_DATA_INVALID, {}},
        {"serial empty: not an INTEGER either", [](Parts& p) { p.serial = Tlv(0x02, {}); }, CKR_DATA_INVALID, {}},
        {"NULL before the serial", [](Parts& p) { p.serial = Cat({Tlv(0x05, {}), Tlv(0x02, {0x05, 0x06})}); }, CKR_OK,
         {0x06, 0x05}},
        {"NULL before the issuer", [](Parts& p) { p.signature = Cat({p.signature, Tlv(0x05, {})}); }, CKR_OK, s321},
        {"NULL with content", [](Parts& p) { p.serial = Cat({Bytes{0x05, 0x01, 0x00}, p.serial}); }, CKR_DATA_INVALID,
         {}},
        {"issuer a SET, not a Name", [](Parts& p) { p.issuer = Tlv(0x31, {}); }, CKR_DATA_INVALID, {}},
        {"validity with one date", [](Parts& p) { p.validity = Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))); },
         CKR_DATA_LEN_RANGE, {}},
        {"notBefore past validity",
         [](Parts& p) {
             p.validity = Cat({Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))), Tlv(0x17, Ascii("500101000000Z"))});
             p.validity[1] = 0x02;  // validity holds only the notBefore header
         },
         CKR_DATA_LEN_RANGE, {}},
        {"date an OCTET STRING", [](Parts& p) { p.validity = Validity("491231235959Z", 0x04, "491231235959Z", 0x17); },
         CKR_DATA_INVALID, {}},
        {"UTCTime of GeneralizedTime length (a time zone, not a century)",
         [](Parts& p) { p.validity = Validity("4912312359+0100", 0x17, "491231235959Z", 0x17); }, CKR_DATA_INVALID, {}},
        {"subject missing", [](Parts& p) { p.subject.clear(), p.rest.clear(); }, CKR_DATA_LEN_RANGE, {}},
        {"certificate a SET", [](Parts& p) { p.certTag = 0x31; }, CKR_DATA_INVALID, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Parts parts;
        row.shape(parts);
        CCertificateData data;
        ASSERT_EQ(InitCode(data, parts.Der()), row.want);
        if (row.want == CKR_OK)
            ExpectFields(data, {parts.Der(), parts.subject, parts.issuer, Bytes(row.serial.rbegin(), row.serial.rend())},
                         "2049123120501231");
    }
    // Each field must lie inside the element holding it, not merely inside
    // the buffer: every field of the tbsCertificate claiming one byte past it.
    for (size_t field = 0; field < 6; ++field) {
        Parts p;
        Bytes* fields[] = {&p.version, &p.serial, &p.signature, &p.issuer, &p.validity, &p.subject};
        size_t after = p.rest.size() + 1;
        for (size_t later = field + 1; later < 6; ++later)
            after += fields[later]->size();
        (*fields[field])[1] = static_cast<unsigned char>((*fields[field])[1] + after);
        CCertificateData data;
        EXPECT_EQ(InitCode(data, p.Der()), CKR_DATA_LEN_RANGE) << "field " << field;
    }
    Parts p;
    Bytes der = Tlv(0x30, p.Tbs());
    der[3] = static_cast<unsigned char>(der[3] + 1), der.push_back(0x00);  // tbs claims a byte the buffer has
    CCertificateData data;
    EXPECT_EQ(InitCode(data, der), CKR_DATA_LEN_RANGE);
    p.rest.clear();
    Bytes tbs = Tlv(0x30, Cat({p.version, p.serial, p.signature, p.issuer, p.validity, p.subject}));
    tbs[tbs.size() - p.subject.size() + 1] += 2;  // subject runs into the signature
    EXPECT_EQ(InitCode(data, Tlv(0x30, Cat({tbs, p.signature}))), CKR_DATA_LEN_RANGE);
}

// A second Init replaces the first (LeakSanitizer shows its buffers freed); a
// failing one leaves nothing of the earlier certificate; a NULL before the
// certificate is not kept.
TEST(CertificateData, InitReplacesWhatWasThere)
{
    const CertFields& first = CertOf(kCerts[3]);
    CCertificateData data;
    ASSERT_EQ(InitCode(data, first.der), CKR_OK);
    ASSERT_EQ(InitCode(data, CertOf(kCerts[1]).der), CKR_OK);
    ExpectFields(data, CertOf(kCerts[1]), kCerts[1].dates);
    ASSERT_EQ(InitCode(data, Bytes{0x31, 0x00}), CKR_DATA_INVALID);
    EXPECT_TRUE(IsEmpty(data));
    ASSERT_EQ(InitCode(data, Cat({Tlv(0x05, {}), first.der})), CKR_OK);
    ExpectFields(data, first, kCerts[3].dates);
    EXPECT_EQ(CodeOf([&] { data.Init(nullptr, 100); }), CKR_DATA_LEN_RANGE);
}

// Positions are computed wide: an offset near the top of the range cannot
// wrap. A NULL is stepped over and counted in the header. 13 bytes are
// UTCTime, 15 GeneralizedTime, anything else is refused.
TEST(CertificateData, ParseNextTLVAndDateFromBuffer)
{
    CCertificateData data;
    const Bytes tlv{0x05, 0x00, 0x02, 0x01, 0x07};
    unsigned int tag = 0, length = 0, header = 0;
    ASSERT_EQ(CodeOf([&] { data.ParseNextTLV(tlv.data(), 5, 0, tag, length, header); }), CKR_OK);
    EXPECT_EQ(std::vector<unsigned int>({tag, length, header}), std::vector<unsigned int>({0x02, 1, 4}));
    for (unsigned int offset : {3u, 5u, UINT_MAX - 1})
        EXPECT_EQ(CodeOf([&] { data.ParseNextTLV(tlv.data(), 5, offset, tag, length, header); }), CKR_DATA_LEN_RANGE)
            << offset;
    EXPECT_EQ(CodeOf([&] { data.ParseNextTLV(nullptr, 8, 0, tag, length, header); }), CKR_DATA_LEN_RANGE);
    // The indefinite form is not DER; longer forms than 0x82 describe more
    // than any certificate this reader is meant to hold.
    for (unsigned char form : {0x80, 0x83, 0x84, 0x88, 0xFF}) {
        const Bytes longForm{0x30, form, 0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_EQ(CodeOf([&] { data.ParseNextTLV(longForm.data(), 10, 0, tag, length, header); }), CKR_DATA_INVALID)
            << int(form);
    }
    const struct { const char* text; CK_RV rv; const char* date; } dates[] = {
        {"2050123123595Z0", CKR_OK, "20501231"}, {"491231235959Z", CKR_OK, "20491231"},
        {"500101000000Z", CKR_OK, "20500101"},   {"591231235959Z", CKR_OK, "20591231"},
        {"600101000000Z", CKR_OK, "19600101"},   {"991231235959Z", CKR_OK, "19991231"},
        {"", CKR_DATA_INVALID, ""},              {"4912312359590Z", CKR_DATA_INVALID, ""},
        {"491231235959+0100", CKR_DATA_INVALID, ""},
    };
    for (const auto& d : dates) {
        CK_DATE date{};
        const std::string text = d.text;
        std::unique_ptr<unsigned char[]> exact(new unsigned char[text.size() + 1]);
        std::copy(text.begin(), text.end(), exact.get());
        EXPECT_EQ(CodeOf([&] { data.DateFromBuffer(exact.get(), static_cast<unsigned int>(text.size()), date); }), d.rv)
            << d.text;
        EXPECT_EQ(DateText(date), *d.date ? std::string(d.date) : std::string(8, '\0')) << d.text;
    }
    CK_DATE date{};
    EXPECT_EQ(CodeOf([&] { data.DateFromBuffer(nullptr, 13, date); }), CKR_ARGUMENTS_BAD);
}
