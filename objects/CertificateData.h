// Reads a DER certificate for the certificate and key objects: its subject,
// its issuer, its serial number, its two validity dates and its full
// encoding. It reads forward only and within bounds, and is no general
// ASN.1 decoder: it steps to the fields it wants where they sit and gives up
// on any certificate shaped otherwise.
#pragma once

#include <memory>

#include "platform/cryptoki.h"

class CCertificateData {
public:
    CCertificateData();
    ~CCertificateData();

    // The object owns its buffers; copies would share them.
    CCertificateData(const CCertificateData&) = delete;
    CCertificateData& operator=(const CCertificateData&) = delete;

    // Parses the certificate and fills every field, dropping whatever an
    // earlier call left. Throws ckeDataLenRange when an element runs past the
    // end of the buffer or of the element holding it, and ckeDataInvalid for
    // an element of the wrong shape. Fields filled before a failure stay
    // owned by the object.
    void Init(unsigned char* pCert, unsigned int certLen);

    // Reads the TLV header at offset; the element (header and value) must lie
    // within the first bufLen bytes of p. A NULL element (05 00) found there
    // is stepped over and the header after it is read instead; headerLength
    // then counts the NULL too, so offset + headerLength is the value.
    // Lengths are read in the short form and in the 0x81 and 0x82 long forms.
    void ParseNextTLV(const unsigned char* p, unsigned int bufLen, unsigned int offset,
                      unsigned int& tag, unsigned int& length,
                      unsigned int& headerLength) const;

    // Converts a UTCTime (13 bytes, YYMMDDHHMMSSZ) or GeneralizedTime
    // (15 bytes, YYYYMMDDHHMMSSZ) value into a date; the time of day is
    // dropped. Any other length: ckeDataInvalid.
    void DateFromBuffer(const unsigned char* p, unsigned int length, CK_DATE& date) const;

    // The subject and issuer Name TLVs, tag and length octets included.
    const unsigned char* GetSubject() const { return m_pSubject.get(); }
    unsigned int GetSubjectLength() const { return m_subjectLength; }
    const unsigned char* GetIssuer() const { return m_pIssuer.get(); }
    unsigned int GetIssuerLength() const { return m_issuerLength; }
    // The serialNumber value octets, least significant byte first.
    const unsigned char* GetSerial() const { return m_pSerial.get(); }
    unsigned int GetSerialLength() const { return m_serialLength; }
    // The whole certificate TLV (without any bytes that followed it).
    const unsigned char* GetCertificate() const { return m_pCertificate.get(); }
    unsigned int GetCertificateLength() const { return m_certificateLength; }
    const CK_DATE& GetNotBefore() const { return m_notBefore; }
    const CK_DATE& GetNotAfter() const { return m_notAfter; }

private:
    void Clear();
    void ReadDate(const unsigned char* pCert, unsigned int end, unsigned int& pos, CK_DATE& date) const;

    std::unique_ptr<unsigned char[]> m_pSubject;
    unsigned int m_subjectLength;
    std::unique_ptr<unsigned char[]> m_pIssuer;
    unsigned int m_issuerLength;
    std::unique_ptr<unsigned char[]> m_pSerial;
    unsigned int m_serialLength;
    std::unique_ptr<unsigned char[]> m_pCertificate;
    unsigned int m_certificateLength;
    CK_DATE m_notBefore;
    CK_DATE m_notAfter;
};
