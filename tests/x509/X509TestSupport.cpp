/*
 * Builds certificate bytes for the reader's tests in two ways: by hand with a small DER builder,
 * and for real through OpenSSL from a CertSpec. MakeCertificate sets the version, serial, names,
 * dates, key and v3 extensions, signs the certificate, encodes it and passes the bytes to
 * FieldsOf, which decodes them again so that the expected fields always come from OpenSSL's own
 * parser. WalkedHeaders uses OpenSSL's header reader to find each element the reader walks,
 * bounding each one by the element that holds it. RSA keys are kept in a static map for the whole
 * process, one per size. Every OpenSSL failure becomes a std::runtime_error through Check.
 */
#include "tests/x509/X509TestSupport.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

namespace x509test {

// For example, 200 gives 81 C8, 300 gives 82 01 2C, and 70000 (0x11170) gives 83 01 11 70.
Bytes DerLength(size_t length)
{
    if (length < 0x80)
        return {static_cast<unsigned char>(length)};
    if (length <= 0xFF)
        return {0x81, static_cast<unsigned char>(length)};
    if (length <= 0xFFFF)
        return {0x82, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    return {0x83, static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length)};
}

Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    const Bytes length = DerLength(content.size());
    out.insert(out.end(), length.begin(), length.end());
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

// The bytes of the text without a terminating zero.
Bytes Ascii(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Each common name gets its own single-entry RDN SET, in the order given; an empty list gives the
// empty Name 30 00.
Bytes NameOf(const std::vector<std::string>& commonNames)
{
    Bytes rdns;
    for (const std::string& cn : commonNames) {
        const Bytes atv = Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x04, 0x03}), Tlv(0x0C, Ascii(cn))}));
        const Bytes rdn = Tlv(0x31, atv);
        rdns.insert(rdns.end(), rdn.begin(), rdn.end());
    }
    return Tlv(0x30, rdns);
}

namespace {

// One overload per OpenSSL type, so that Own<T> calls the matching free function for whatever T it
// holds.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    // ASN1_TIME, ASN1_INTEGER and ASN1_OCTET_STRING are all ASN1_STRING.
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <typename T> using Own = std::unique_ptr<T, Free>;

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// Generating RSA keys is slow, so each size is made once and reused by every later call. The map
// keeps ownership, and callers get a borrowed pointer that they must not free.
EVP_PKEY* KeyOf(int bits)
{
    static std::map<int, Own<EVP_PKEY>> keys;
    auto found = keys.find(bits);
    if (found != keys.end())
        return found->second.get();
    Own<EVP_PKEY> key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    Check(key != nullptr, "EVP_RSA_gen");
    return keys.emplace(bits, std::move(key)).first->second.get();
}

// Each name is C, O and a CN with one two-byte UTF-8 character, followed by units OU entries of
// exactly 60 characters: resize pads the formatted text with dots up to that length.
Own<X509_NAME> MakeName(const char* role, int units)
{
    Own<X509_NAME> name(X509_NAME_new());
    Check(name != nullptr, "X509_NAME_new");
    auto add = [&](const char* field, const std::string& value) {
        // A length of -1 means the length of the C string; loc -1 appends at the end and set 0
        // starts a new RDN for each entry.
        Check(X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()),
                                         -1, -1, 0) == 1, "X509_NAME_add_entry_by_txt");
    };
    add("C", "IT");
    add("O", "Certificate Reader Tests");
    add("CN", std::string(role) + " \xC3\x91" "ame");  // one non-ASCII character
    for (int i = 0; i < units; ++i) {
        char unit[64];
        std::snprintf(unit, sizeof unit, "Unit %02d of a name long enough to need two length octets", i);
        std::string text(unit);
        text.resize(60, '.');
        add("OU", text);
    }
    return name;
}

// Text that the chosen type rejects throws with that text as the message, so a bad TimeSpec names
// itself.
Own<ASN1_TIME> MakeTime(const TimeSpec& spec)
{
    Own<ASN1_TIME> t(ASN1_TIME_new());
    Check(t != nullptr, "ASN1_TIME_new");
    const int ok = spec.generalized ? ASN1_GENERALIZEDTIME_set_string(t.get(), spec.text)
                                    : ASN1_UTCTIME_set_string(t.get(), spec.text);
    Check(ok == 1, spec.text);
    return t;
}

// ASN1_TIME_to_tm counts years from 1900, so a UTCTime of 491231235959Z gives tm_year 149 and the
// result 20491231.
std::string DateOf(const ASN1_TIME* t)
{
    struct tm when {};
    Check(ASN1_TIME_to_tm(t, &when) == 1, "ASN1_TIME_to_tm");
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
    return text;
}

// The usual two-pass i2d pattern: the call with a null output returns the size, and the second
// call writes into a buffer of exactly that size.
template <typename T, typename Encode>
Bytes Encoded(const T* value, Encode encode)
{
    const int length = encode(value, nullptr);
    Check(length > 0, "i2d");
    Bytes out(static_cast<size_t>(length));
    unsigned char* p = out.data();
    encode(value, &p);
    return out;
}

}  // namespace

CertFields MakeCertificate(const CertSpec& spec)
{
    EVP_PKEY* key = KeyOf(spec.keyBits);
    Own<X509> cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // The encoded version is 0-based, so a spec of version 3 stores 2.
    Check(X509_set_version(cert.get(), spec.version - 1) == 1, "X509_set_version");

    BIGNUM* bn = nullptr;
    // BN_hex2bn accepts a leading '-', which gives negative serials; it returns 0 when nothing
    // could be parsed.
    Check(BN_hex2bn(&bn, spec.serialHex) > 0, "BN_hex2bn");
    Own<BIGNUM> serialBn(bn);
    Own<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(serialBn.get(), nullptr));
    Check(serial != nullptr, "BN_to_ASN1_INTEGER");
    Check(X509_set_serialNumber(cert.get(), serial.get()) == 1, "X509_set_serialNumber");

    // The setters keep their own copies, so each temporary name and time is freed at the end of
    // its statement.
    Check(X509_set_issuer_name(cert.get(), MakeName("Issuer", spec.issuerUnits).get()) == 1, "issuer");
    Check(X509_set_subject_name(cert.get(), MakeName("Subject", spec.subjectUnits).get()) == 1, "subject");
    Check(X509_set1_notBefore(cert.get(), MakeTime(spec.notBefore).get()) == 1, "notBefore");
    Check(X509_set1_notAfter(cert.get(), MakeTime(spec.notAfter).get()) == 1, "notAfter");
    Check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

    // Only version 3 certificates get extensions: a critical basicConstraints and, when asked, a
    // non-critical private one whose filler grows the certificate by about extensionBytes.
    if (spec.version == 3) {
        Own<X509_EXTENSION> basic(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints,
                                                      const_cast<char*>("critical,CA:TRUE")));
        Check(basic != nullptr, "basicConstraints");
        Check(X509_add_ext(cert.get(), basic.get(), -1) == 1, "X509_add_ext");
        if (spec.extensionBytes != 0) {
            Own<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1));
            Own<ASN1_OCTET_STRING> payload(ASN1_OCTET_STRING_new());
            const Bytes filler(spec.extensionBytes, 0x5A);
            Check(oid && payload && ASN1_OCTET_STRING_set(payload.get(), filler.data(),
                                                          static_cast<int>(filler.size())) == 1,
                  "extension payload");
            Own<X509_EXTENSION> big(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, payload.get()));
            Check(big != nullptr, "X509_EXTENSION_create_by_OBJ");
            Check(X509_add_ext(cert.get(), big.get(), -1) == 1, "X509_add_ext");
        }
    }
    // Signing comes last because the signature covers every field set above.
    Check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");

    // The built certificate goes through the same decoding as any outside DER, so both kinds of
    // certificate are described by one parser.
    return FieldsOf(Encoded(cert.get(), [](const X509* x, unsigned char** p) { return i2d_X509(x, p); }));
}

CertFields FieldsOf(const Bytes& der)
{
    const unsigned char* p = der.data();
    Own<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    Check(cert != nullptr, "d2i_X509");

    CertFields fields;
    fields.der = der;
    fields.subject = Encoded(X509_get_subject_name(cert.get()),
                             [](const X509_NAME* n, unsigned char** out) { return i2d_X509_NAME(n, out); });
    fields.issuer = Encoded(X509_get_issuer_name(cert.get()),
                            [](const X509_NAME* n, unsigned char** out) { return i2d_X509_NAME(n, out); });

    // The serial is encoded as a whole INTEGER and its header is then removed. That keeps the
    // content in DER order with any sign byte, for example 00 80 for the value 0x80.
    const Bytes serialDer = Encoded(X509_get0_serialNumber(cert.get()),
                                    [](const ASN1_INTEGER* i, unsigned char** out) { return i2d_ASN1_INTEGER(i, out); });
    const unsigned char* q = serialDer.data();
    long length = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object sets the 0x80 bit of its result on error.
    Check((ASN1_get_object(&q, &length, &tag, &cls, static_cast<long>(serialDer.size())) & 0x80) == 0,
          "ASN1_get_object");
    fields.serialContent.assign(q, q + length);

    fields.notBefore = DateOf(X509_get0_notBefore(cert.get()));
    fields.notAfter = DateOf(X509_get0_notAfter(cert.get()));
    fields.version = X509_get_version(cert.get());
    return fields;
}

std::vector<HeaderAt> WalkedHeaders(const Bytes& der)
{
    std::vector<HeaderAt> headers;
    // Each header may use only the bytes up to the end of its parent, so an element that claims
    // more than its parent holds fails Check and names itself.
    auto read = [&](const char* what, size_t offset, size_t parentEnd) {
        const unsigned char* start = der.data() + offset;
        const unsigned char* p = start;
        long length = 0;
        int tag = 0, cls = 0;
        Check((ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(parentEnd - offset)) & 0x80) == 0,
              what);
        HeaderAt h{what, offset, static_cast<size_t>(p - start), static_cast<size_t>(length), parentEnd};
        headers.push_back(h);
        return h;
    };
    auto end = [](const HeaderAt& h) { return h.offset + h.headerLength + h.contentLength; };

    // The certificate is bounded by the buffer; tbsCertificate starts right after the
    // certificate's header and is bounded by its end.
    const HeaderAt cert = read("certificate", 0, der.size());
    const HeaderAt tbs = read("tbsCertificate", cert.headerLength, end(cert));
    const size_t tbsEnd = end(tbs);
    size_t pos = tbs.offset + tbs.headerLength;
    // The [0] version wrapper is optional and absent in version 1 certificates, so the first
    // content byte decides whether it is read.
    if (der[pos] == 0xA0) {
        const HeaderAt wrapper = read("version wrapper", pos, tbsEnd);
        read("version", pos + wrapper.headerLength, end(wrapper));
        pos = end(wrapper);
    }
    // Each field starts where the previous one ended, all of them bounded by the end of
    // tbsCertificate.
    pos = end(read("serialNumber", pos, tbsEnd));
    pos = end(read("signature", pos, tbsEnd));
    pos = end(read("issuer", pos, tbsEnd));
    const HeaderAt validity = read("validity", pos, tbsEnd);
    const HeaderAt notBefore = read("notBefore", validity.offset + validity.headerLength, end(validity));
    read("notAfter", end(notBefore), end(validity));
    // The subject follows the end of validity as a whole; nothing after it is walked.
    read("subject", end(validity), tbsEnd);
    return headers;
}

}  // namespace x509test
