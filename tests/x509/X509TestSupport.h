// Test support for the certificate reader: certificates made with OpenSSL,
// the fields OpenSSL reads out of them, and a small DER builder for
// hand-shaped certificates.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace x509test {

using Bytes = std::vector<unsigned char>;

// --- DER building -----------------------------------------------------------

// Length octets in DER: short form, 0x81, 0x82 or 0x83.
Bytes DerLength(size_t length);
Bytes Tlv(unsigned char tag, const Bytes& content);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Ascii(const std::string& text);
// Name ::= SEQUENCE OF RDN, one commonName (UTF8String) per entry.
Bytes NameOf(const std::vector<std::string>& commonNames);

// --- Certificates made with OpenSSL -----------------------------------------

struct TimeSpec {
    bool generalized;   // GeneralizedTime, else UTCTime
    const char* text;   // as it goes into the certificate
};

struct CertSpec {
    const char* name;
    int keyBits;              // RSA modulus size
    int version;              // 1, 2 or 3
    const char* serialHex;    // may start with '-'
    TimeSpec notBefore;
    TimeSpec notAfter;
    int subjectUnits;         // extra 60-character OU entries in the subject
    int issuerUnits;          // and in the issuer
    size_t extensionBytes;    // a private extension of that many bytes (v3 only)
};

// What OpenSSL reports for a certificate.
struct CertFields {
    Bytes der;
    Bytes subject;        // Name DER
    Bytes issuer;         // Name DER
    Bytes serialContent;  // INTEGER content octets, DER order
    std::string notBefore;  // YYYYMMDD
    std::string notAfter;
    long version;           // 0-based as in the encoding
};

// Builds, signs and encodes a certificate (keys are made once per size).
CertFields MakeCertificate(const CertSpec& spec);
// Reads the fields of any DER certificate with OpenSSL.
CertFields FieldsOf(const Bytes& der);

// --- Header layout, found with OpenSSL's own header reader ------------------

struct HeaderAt {
    const char* what;
    size_t offset;        // of the tag octet
    size_t headerLength;  // tag and length octets
    size_t contentLength;
    size_t parentEnd;     // end of the element holding it (buffer end for the certificate)
};

// The headers the reader walks, in order: certificate, tbsCertificate,
// version wrapper and its INTEGER (when present), serialNumber, signature,
// issuer, validity, notBefore, notAfter, subject.
std::vector<HeaderAt> WalkedHeaders(const Bytes& der);

}  // namespace x509test
