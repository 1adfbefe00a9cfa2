#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "objects/CertificateData.h"
#include "platform/ckExcept.h"

// Certificates are made with OpenSSL, which also tells the fields expected;
// hand-shaped ones come from a small DER builder.
namespace {

using Bytes = std::vector<unsigned char>;

struct TimeSpec { bool generalized; const char* text; };  // else UTCTime
struct CertSpec {
    const char* name;
    int keyBits, version;     // RSA modulus size; 1, 2 or 3
    const char* serialHex;    // may start with '-'
    TimeSpec notBefore, notAfter;
    int subjectUnits, issuerUnits;  // extra 60-character OU entries
    size_t extensionBytes;    // a private extension of that many bytes (v3 only)
};
// Name DER of subject and issuer, INTEGER content octets of the serial in DER order.
struct CertFields { Bytes der, subject, issuer, serialContent; };
// A header the reader walks, found with OpenSSL's own header reader.
struct HeaderAt { const char* what; size_t offset, headerLength, contentLength, parentEnd; };

Bytes Tlv(unsigned char tag, const Bytes& content)
{
    const size_t n = content.size();
    Bytes out{tag};
    out.reserve(4 + n);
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
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes NameOf(const std::string& cn)
{
    return Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, 0x03}), Tlv(0x0C, Ascii(cn))}))));
}

struct Free {  // ASN1_STRING covers times, integers and octet strings
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <typename T> using Own = std::unique_ptr<T, Free>;

void Check(bool ok, const char* what) { if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what); }

Own<X509_NAME> MakeName(const char* role, int units)
{
    Own<X509_NAME> name(X509_NAME_new());
    auto add = [&](const char* field, std::string value) {
        Check(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1, field);
    };
    add("C", "IT"), add("O", "Certificate Reader Tests");
    add("CN", std::string(role) + " \xC3\x91" "ame");  // one non-ASCII character
    for (int i = 0; i < units; ++i)
        add("OU", "Unit " + std::to_string(10 + i) + " of a name long enough to need two length octets.");
    return name;
}

Own<ASN1_TIME> MakeTime(const TimeSpec& spec)
{
    Own<ASN1_TIME> t(ASN1_TIME_new());
    Check(t && (spec.generalized ? ASN1_GENERALIZEDTIME_set_string(t.get(), spec.text)
                                 : ASN1_UTCTIME_set_string(t.get(), spec.text)) == 1, spec.text);
    return t;
}

template <typename T, typename Encode>
Bytes Encoded(const T* value, Encode encode)
{
    Bytes out(static_cast<size_t>(encode(value, nullptr)));
    unsigned char* p = out.data();
    Check(!out.empty() && encode(value, &p) > 0, "i2d");
    return out;
}

Bytes Content(const Bytes& der)  // the content octets of a DER element
{
    const unsigned char* q = der.data();
    long length = 0;
    int tag = 0, cls = 0;
    Check((ASN1_get_object(&q, &length, &tag, &cls, static_cast<long>(der.size())) & 0x80) == 0, "ASN1_get_object");
    return Bytes(q, q + length);
}

CertFields MakeCertificate(const CertSpec& spec)
{
    static std::map<int, Own<EVP_PKEY>> keys;
    Own<EVP_PKEY>& key = keys[spec.keyBits];
    if (!key)
        key.reset(EVP_RSA_gen(static_cast<unsigned int>(spec.keyBits)));
    Own<X509> cert(X509_new());
    BIGNUM* bn = nullptr;
    Check(key && cert && BN_hex2bn(&bn, spec.serialHex) > 0, "key, certificate or serial");
    Own<BIGNUM> serialBn(bn);
    Own<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(serialBn.get(), nullptr));
    Check(X509_set_version(cert.get(), spec.version - 1) == 1 && X509_set_serialNumber(cert.get(), serial.get()) == 1 &&
              X509_set_issuer_name(cert.get(), MakeName("Issuer", spec.issuerUnits).get()) == 1 &&
              X509_set_subject_name(cert.get(), MakeName("Subject", spec.subjectUnits).get()) == 1 &&
              X509_set1_notBefore(cert.get(), MakeTime(spec.notBefore).get()) == 1 &&
              X509_set1_notAfter(cert.get(), MakeTime(spec.notAfter).get()) == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1,
          "certificate fields");
    if (spec.version == 3) {
        Own<X509_EXTENSION> basic(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, const_cast<char*>("CA:TRUE")));
        Check(basic && X509_add_ext(cert.get(), basic.get(), -1) == 1, "basicConstraints");
        if (spec.extensionBytes != 0) {
            Own<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1));
            Own<ASN1_OCTET_STRING> payload(ASN1_OCTET_STRING_new());
            const Bytes filler(spec.extensionBytes, 0x5A);
            Check(oid && payload && ASN1_OCTET_STRING_set(payload.get(), filler.data(), static_cast<int>(filler.size())) == 1,
                  "extension payload");
            Own<X509_EXTENSION> big(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, payload.get()));
            Check(big && X509_add_ext(cert.get(), big.get(), -1) == 1, "private extension");
        }
    }
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    CertFields f;
    f.der = Encoded(cert.get(), [](const X509* x, unsigned char** p) { return i2d_X509(x, p); });
    auto name = [](const X509_NAME* n, unsigned char** out) { return i2d_X509_NAME(n, out); };
    f.subject = Encoded(X509_get_subject_name(cert.get()), name);
    f.issuer = Encoded(X509_get_issuer_name(cert.get()), name);
    f.serialContent = Content(Encoded(X509_get0_serialNumber(cert.get()),
                                      [](const ASN1_INTEGER* i, unsigned char** out) { return i2d_ASN1_INTEGER(i, out); }));
    return f;
}

std::vector<HeaderAt> WalkedHeaders(const Bytes& der)
{
    std::vector<HeaderAt> headers;
    auto read = [&](const char* what, size_t offset, size_t parentEnd) {
        const unsigned char* p = der.data() + offset;
        long length = 0;
        int tag = 0, cls = 0;
        Check((ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(parentEnd - offset)) & 0x80) == 0, what);
        headers.push_back({what, offset, static_cast<size_t>(p - der.data()) - offset, static_cast<size_t>(length), parentEnd});
        return headers.back();
    };
    auto end = [](const HeaderAt& h) { return h.offset + h.headerLength + h.contentLength; };
    const HeaderAt cert = read("certificate", 0, der.size());
    const HeaderAt tbs = read("tbsCertificate", cert.headerLength, end(cert));
    size_t pos = tbs.offset + tbs.headerLength;
    if (der[pos] == 0xA0) {
        const HeaderAt wrapper = read("version wrapper", pos, end(tbs));
        read("version", pos + wrapper.headerLength, end(wrapper));
        pos = end(wrapper);
    }
    pos = end(read("serialNumber", pos, end(tbs)));
    pos = end(read("signature", pos, end(tbs)));
    pos = end(read("issuer", pos, end(tbs)));
    const HeaderAt validity = read("validity", pos, end(tbs));
    const HeaderAt notBefore = read("notBefore", validity.offset + validity.headerLength, end(validity));
    read("notAfter", end(notBefore), end(validity));
    read("subject", end(validity), end(tbs));
    return headers;
}

// The reader is always handed an exactly sized heap copy so that AddressSanitizer
// sees any read past its end. Answers CKR_OK or the code of the ckExcept thrown.
template <class F>
CK_RV Code(const Bytes& bytes, size_t count, F call)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[count + (count == 0)]);
    std::copy(bytes.begin(), bytes.begin() + count, exact.get());
    try {
        call(exact.get(), static_cast<unsigned int>(count));
    } catch (const ckExcept& e) {
        return e.code();
    }
    return CKR_OK;
}

CK_RV InitCode(CCertificateData& data, const Bytes& bytes, size_t count)
{
    return Code(bytes, count, [&](unsigned char* p, unsigned int n) { data.Init(p, n); });
}
CK_RV InitCode(CCertificateData& data, const Bytes& bytes) { return InitCode(data, bytes, bytes.size()); }

Bytes Copy(const unsigned char* p, unsigned int length) { return p ? Bytes(p, p + length) : Bytes(); }

std::string DateText(const CK_DATE& date) { return std::string(reinterpret_cast<const char*>(&date), 8); }

bool IsEmpty(const CCertificateData& data)
{
    static const CK_DATE zero{};
    return !data.GetCertificate() && !data.GetSerial() && !data.GetIssuer() && !data.GetSubject() &&
           data.GetCertificateLength() + data.GetSerialLength() + data.GetIssuerLength() + data.GetSubjectLength() == 0 &&
           !std::memcmp(&data.GetNotBefore(), &zero, 8) && !std::memcmp(&data.GetNotAfter(), &zero, 8);
}

// The fields as OpenSSL reads them; the serial is kept least significant byte first.
void ExpectFields(const CCertificateData& data, const CertFields& want, const std::string& dates, const std::string& context)
{
    SCOPED_TRACE(context);
    EXPECT_EQ(Copy(data.GetCertificate(), data.GetCertificateLength()), want.der);
    EXPECT_EQ(Copy(data.GetSubject(), data.GetSubjectLength()), want.subject);
    EXPECT_EQ(Copy(data.GetIssuer(), data.GetIssuerLength()), want.issuer);
    EXPECT_EQ(Copy(data.GetSerial(), data.GetSerialLength()), Bytes(want.serialContent.rbegin(), want.serialContent.rend()));
    EXPECT_EQ(DateText(data.GetNotBefore()) + DateText(data.GetNotAfter()), dates);
}

// Expected dates and the first length octet of subject and issuer (0: short form).
struct CertRow { CertSpec spec; const char *notBefore, *notAfter; unsigned char subjectForm, issuerForm; };

const CertRow kCerts[] = {
    {{"rsa1024_v3_utc_century_edges", 1024, 3, "01", {false, "491231235959Z"}, {false, "500101000000Z"}, 0, 0, 0},
     "20491231", "19500101", 0, 0},
    {{"rsa2048_v3_generalized_big_serial", 2048, 3, "0102030405060708090A0B0C0D0E0F1011121314",
      {true, "20250101120000Z"}, {true, "20501231235959Z"}, 0, 0, 0}, "20250101", "20501231", 0, 0},
    {{"rsa1024_v1_utc", 1024, 1, "7F", {false, "600101000000Z"}, {false, "991231235959Z"}, 0, 0, 0},
     "19600101", "19991231", 0, 0},
    {{"rsa2048_v1_long_names_sign_byte", 2048, 1, "80", {false, "000101000000Z"}, {true, "99991231235959Z"}, 6, 6, 0},
     "20000101", "99991231", 0x82, 0x82},
    {{"rsa2048_v3_names_0x81_0x82_serial_all_ones", 2048, 3, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
      {false, "230615083000Z"}, {false, "330615083000Z"}, 5, 2, 0}, "20230615", "20330615", 0x82, 0x81},
    {{"rsa1024_v2_zero_serial", 1024, 2, "00", {true, "19491231235959Z"}, {false, "010203040506Z"}, 0, 1, 0},
     "19491231", "20010203", 0, 0x81},
    {{"rsa2048_v3_negative_serial", 2048, 3, "-01", {false, "240229000000Z"}, {false, "490228000000Z"}, 1, 0, 0},
     "20240229", "20490228", 0x81, 0},
    {{"rsa2048_v3_60k_extension", 2048, 3, "1234", {false, "200101000000Z"}, {false, "300101000000Z"}, 0, 0, 60000},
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

}  // namespace

// Bytes after the certificate (card files are padded) are neither read nor kept.
TEST(CertificateData, ReadsCertificatesAsOpenSslDoes)
{
    EXPECT_TRUE(IsEmpty(CCertificateData()));
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (int pad : {-1, 0x00, 0xFF, 0x30}) {
            Bytes padded = cert.der;
            padded.insert(padded.end(), pad < 0 ? 0 : 100, static_cast<unsigned char>(pad));
            CCertificateData data;
            ASSERT_EQ(InitCode(data, padded), CKR_OK) << row.spec.name;
            ExpectFields(data, cert, std::string(row.notBefore) + row.notAfter, row.spec.name);
            EXPECT_EQ(data.GetSubject()[1] >= 0x80 ? data.GetSubject()[1] : 0, row.subjectForm) << row.spec.name;
            EXPECT_EQ(data.GetIssuer()[1] >= 0x80 ? data.GetIssuer()[1] : 0, row.issuerForm) << row.spec.name;
        }
    }
}

TEST(CertificateData, EveryTruncationThrows)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (size_t length = 0; length < cert.der.size(); ++length) {
            CCertificateData data;
            ASSERT_EQ(InitCode(data, cert.der, length), CKR_DATA_LEN_RANGE) << row.spec.name << " cut to " << length;
        }
    }
}

// Every walked header with a length one past its enclosing element, and with
// the indefinite or a long form: not DER, or more than a certificate can be.
TEST(CertificateData, CorruptedLengthFormsAreRefused)
{
    for (const CertRow& row : kCerts) {
        const CertFields& cert = CertOf(row);
        for (const HeaderAt& h : WalkedHeaders(cert.der)) {
            const size_t lengthOctets = h.headerLength - 1;
            const size_t overrun = h.parentEnd - (h.offset + h.headerLength) + 1;
            if (overrun <= (lengthOctets == 1 ? 0x7Fu : lengthOctets == 2 ? 0xFFu : 0xFFFFu)) {
                Bytes bad = cert.der;  // the value octets are the last of the header, big-endian
                for (size_t i = 0; i < (lengthOctets == 1 ? 1 : lengthOctets - 1); ++i)
                    bad[h.offset + h.headerLength - 1 - i] = static_cast<unsigned char>(overrun >> (8 * i));
                CCertificateData data;
                EXPECT_EQ(InitCode(data, bad), CKR_DATA_LEN_RANGE) << row.spec.name << " " << h.what;
            }
            for (unsigned char form : {0x80, 0x83, 0x84, 0x88, 0xFF}) {
                Bytes bad = cert.der;
                bad[h.offset + 1] = form;
                CCertificateData data;
                EXPECT_EQ(InitCode(data, bad), CKR_DATA_INVALID) << row.spec.name << " " << h.what << " " << int(form);
            }
        }
    }
}

namespace {

struct Parts {
    Bytes version = Tlv(0xA0, Tlv(0x02, {0x02}));
    Bytes serial = Tlv(0x02, {0x01, 0x02, 0x03});
    Bytes signature = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Tlv(0x05, {})}));
    Bytes issuer = NameOf("Issuer");
    Bytes validity = Tlv(0x30, Cat({Tlv(0x17, Ascii("491231235959Z")), Tlv(0x18, Ascii("20501231235959Z"))}));
    Bytes subject = NameOf("Subject");
    Bytes rest = Tlv(0x30, {0x05, 0x00});  // stands for the public key; not read
    unsigned char certTag = 0x30;

    Bytes Tbs() const { return Tlv(0x30, Cat({version, serial, signature, issuer, validity, subject, rest})); }
    Bytes Der() const { return Tlv(certTag, Cat({Tbs(), signature, Tlv(0x03, {0x00, 0xAB, 0xCD})})); }
};

Bytes Validity(const char* a, unsigned char tagA, const char* b, unsigned char tagB)
{
    return Tlv(0x30, Cat({Tlv(tagA, Ascii(a)), Tlv(tagB, Ascii(b))}));
}

}  // namespace

TEST(CertificateData, HandShapedCertificates)
{
    const Bytes s321{0x03, 0x02, 0x01};
    const struct { const char* name; std::function<void(Parts&)> shape; CK_RV want; Bytes serial; } rows[] = {
        {"as built", [](Parts&) {}, CKR_OK, s321},
        {"no version field: version 1, serial first", [](Parts& p) { p.version.clear(); }, CKR_OK, s321},
        {"version value 3", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x03})); }, CKR_DATA_INVALID, {}},
        {"version of two octets", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x00, 0x02})); }, CKR_DATA_INVALID, {}},
        {"byte after the version", [](Parts& p) { p.version = Tlv(0xA0, Cat({Tlv(0x02, {0x02}), {0x00}})); },
         CKR_DATA_INVALID, {}},
        {"version wrapper empty", [](Parts& p) { p.version = Tlv(0xA0, {}); }, CKR_DATA_LEN_RANGE, {}},
        {"version INTEGER past its wrapper", [](Parts& p) { p.version = {0xA0, 0x02, 0x02, 0x01, 0x02}; },
         CKR_DATA_LEN_RANGE, {}},
        {"serial of 130 octets", [](Parts& p) { p.serial = Tlv(0x02, Bytes(130, 0x11)); }, CKR_OK, Bytes(130, 0x11)},
        {"serial empty", [](Parts& p) { p.serial = Tlv(0x02, {}); }, CKR_DATA_INVALID, {}},
        {"NULL before the serial", [](Parts& p) { p.serial = Cat({Tlv(0x05, {}), Tlv(0x02, {0x05, 0x06})}); }, CKR_OK,
         {0x06, 0x05}},
        {"NULL before the issuer", [](Parts& p) { p.signature = Cat({p.signature, Tlv(0x05, {})}); }, CKR_OK, s321},
        {"NULL with content", [](Parts& p) { p.serial = Cat({Bytes{0x05, 0x01, 0x00}, p.serial}); }, CKR_DATA_INVALID, {}},
        {"issuer not a SEQUENCE", [](Parts& p) { p.issuer = Tlv(0x31, {}); }, CKR_DATA_INVALID, {}},
        {"validity with one date", [](Parts& p) { p.validity = Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))); },
         CKR_DATA_LEN_RANGE, {}},
        {"notBefore past validity", [](Parts& p) {
             p.validity = Cat({Tlv(0x30, Tlv(0x17, Ascii("491231235959Z"))), Tlv(0x17, Ascii("500101000000Z"))});
             p.validity[1] = 0x02;  // validity holds only the notBefore header
         }, CKR_DATA_LEN_RANGE, {}},
        {"date of another type", [](Parts& p) { p.validity = Validity("491231235959Z", 0x04, "491231235959Z", 0x17); },
         CKR_DATA_INVALID, {}},
        {"UTCTime of GeneralizedTime length",
         [](Parts& p) { p.validity = Validity("20491231235959Z", 0x17, "491231235959Z", 0x17); }, CKR_DATA_INVALID, {}},
        {"subject missing", [](Parts& p) { p.subject.clear(), p.rest.clear(); }, CKR_DATA_LEN_RANGE, {}},
        {"certificate not a SEQUENCE", [](Parts& p) { p.certTag = 0x31; }, CKR_DATA_INVALID, {}},
    };
    for (const auto& row : rows) {
        Parts parts;
        row.shape(parts);
        CCertificateData data;
        ASSERT_EQ(InitCode(data, parts.Der()), row.want) << row.name;
        if (row.want == CKR_OK)
            ExpectFields(data, {parts.Der(), parts.subject, parts.issuer, Bytes(row.serial.rbegin(), row.serial.rend())},
                         "2049123120501231", row.name);
    }
    // Each field must lie inside the element holding it, not merely inside the buffer.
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
// failing one leaves nothing behind; a NULL before the certificate is not kept.
TEST(CertificateData, InitReplacesWhatWasThere)
{
    const CertFields& first = CertOf(kCerts[3]);
    CCertificateData data;
    ASSERT_EQ(InitCode(data, first.der), CKR_OK);
    ASSERT_EQ(InitCode(data, CertOf(kCerts[1]).der), CKR_OK);
    ExpectFields(data, CertOf(kCerts[1]), "2025010120501231", "second Init");
    ASSERT_EQ(InitCode(data, Bytes{0x31, 0x00}), CKR_DATA_INVALID);
    EXPECT_TRUE(IsEmpty(data));
    ASSERT_EQ(InitCode(data, Cat({Tlv(0x05, {}), first.der})), CKR_OK);
    ExpectFields(data, first, "2000010199991231", "after a failure, behind a NULL");
    EXPECT_THROW(data.Init(nullptr, 100), ckeDataLenRange);
}

// Positions are computed wide: an offset near the top of the range cannot wrap.
TEST(CertificateData, ParseNextTLVAndDateFromBuffer)
{
    CCertificateData data;
    const Bytes tlv{0x05, 0x00, 0x02, 0x01, 0x07};
    unsigned int tag = 0, length = 0, header = 0;
    data.ParseNextTLV(tlv.data(), 5, 0, tag, length, header);  // a NULL is stepped over and counted
    EXPECT_EQ(std::vector<unsigned int>({tag, length, header}), std::vector<unsigned int>({0x02, 1, 4}));
    for (unsigned int offset : {3u, 5u, UINT_MAX - 1})
        EXPECT_THROW(data.ParseNextTLV(tlv.data(), 5, offset, tag, length, header), ckeDataLenRange) << offset;
    EXPECT_THROW(data.ParseNextTLV(nullptr, 8, 0, tag, length, header), ckeDataLenRange);

    // 15 bytes are read as GeneralizedTime; anything but 13 or 15 is refused.
    const struct { const char* text; const char* date; } rows[] = {
        {"2050123123595Z0", "20501231"}, {"", nullptr}, {"4912312359590Z", nullptr}, {"491231235959+0100", nullptr}};
    for (const auto& row : rows) {
        CK_DATE date{};
        const Bytes text = Ascii(row.text);
        EXPECT_EQ(Code(text, text.size(), [&](unsigned char* p, unsigned int n) { data.DateFromBuffer(p, n, date); }),
                  row.date ? CKR_OK : CKR_DATA_INVALID) << row.text;
        EXPECT_EQ(DateText(date), row.date ? row.date : std::string(8, '\0')) << row.text;
    }
    CK_DATE date{};
    EXPECT_THROW(data.DateFromBuffer(nullptr, 13, date), ckeArgumentsBad);
}

// Two-digit years 50-59 are kept in the 1950s (a date from 2050 on is
// GeneralizedTime in a certificate); 00-49 are this century.
TEST(CertificateData, UtcTimeYearsFiftyToFiftyNineAreTheNineteenFifties)
{
    CCertificateData data;
    const struct { const char* text; const char* date; } rows[] = {
        {"500101000000Z", "19500101"}, {"551231235959Z", "19551231"}, {"591231235959Z", "19591231"},
        {"600101000000Z", "19600101"}, {"491231235959Z", "20491231"}, {"000101000000Z", "20000101"}};
    for (const auto& row : rows) {
        CK_DATE date{};
        const Bytes text = Ascii(row.text);
        EXPECT_EQ(Code(text, text.size(), [&](unsigned char* p, unsigned int n) { data.DateFromBuffer(p, n, date); }),
                  CKR_OK) << row.text;
        EXPECT_EQ(DateText(date), row.date) << row.text;
    }
}
