#include "objects/CertificateData.h"

#include <cstring>

#include "platform/ckExcept.h"

namespace {

const unsigned int kTagInteger = 0x02;
const unsigned int kTagNull = 0x05;
const unsigned int kTagSequence = 0x30;
const unsigned int kTagUtcTime = 0x17;
const unsigned int kTagGeneralizedTime = 0x18;
const unsigned int kTagVersionWrapper = 0xA0;  // [0] EXPLICIT, constructed

const unsigned int kUtcTimeLength = 13;          // YYMMDDHHMMSSZ
const unsigned int kGeneralizedTimeLength = 15;  // YYYYMMDDHHMMSSZ

std::unique_ptr<unsigned char[]> CopyOf(const unsigned char* p, unsigned int length)
{
    if (length == 0)
        return nullptr;
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
    std::memcpy(copy.get(), p, length);
    return copy;
}

// Where the tag of the element whose header was read at pos lies: past a
// NULL that the header reader stepped over, so that copies start at the tag.
unsigned int TagOffset(const unsigned char* p, unsigned int pos)
{
    return p[pos] == kTagNull ? pos + 2 : pos;
}

// Copies the element whose header was read at pos, from its tag to the end
// of its value, into copy and answers the length copied.
unsigned int CopyElement(const unsigned char* p, unsigned int pos, unsigned int header, unsigned int length,
                         std::unique_ptr<unsigned char[]>& copy)
{
    const unsigned int start = TagOffset(p, pos);
    const unsigned int size = pos + header + length - start;
    copy = CopyOf(p + start, size);
    return size;
}

}  // namespace

CCertificateData::CCertificateData()
    : m_subjectLength(0), m_issuerLength(0), m_serialLength(0), m_certificateLength(0)
{
    std::memset(&m_notBefore, 0, sizeof(m_notBefore));
    std::memset(&m_notAfter, 0, sizeof(m_notAfter));
}

CCertificateData::~CCertificateData() = default;

void CCertificateData::Clear()
{
    m_pSubject.reset();
    m_subjectLength = 0;
    m_pIssuer.reset();
    m_issuerLength = 0;
    m_pSerial.reset();
    m_serialLength = 0;
    m_pCertificate.reset();
    m_certificateLength = 0;
    std::memset(&m_notBefore, 0, sizeof(m_notBefore));
    std::memset(&m_notAfter, 0, sizeof(m_notAfter));
}

void CCertificateData::ParseNextTLV(const unsigned char* p, unsigned int bufLen, unsigned int offset,
                                    unsigned int& tag, unsigned int& length,
                                    unsigned int& headerLength) const
{
    if (p == nullptr)
        throw ckeDataLenRange();

    // 64-bit positions: offset + header + a 16-bit length cannot wrap.
    unsigned long long at = offset;
    auto needBytes = [&](unsigned long long count) {
        if (at + count > bufLen)
            throw ckeDataLenRange();
    };

    needBytes(2);
    unsigned int skipped = 0;
    if (p[at] == kTagNull) {
        if (p[at + 1] != 0)
            throw ckeDataInvalid();
        at += 2;
        skipped = 2;
        needBytes(2);
    }

    unsigned int header = 2;
    const unsigned int first = p[at + 1];
    unsigned int value;
    if (first < 0x80) {
        value = first;
    } else if (first == 0x81) {
        needBytes(3);
        value = p[at + 2];
        header = 3;
    } else if (first == 0x82) {
        needBytes(4);
        value = (static_cast<unsigned int>(p[at + 2]) << 8) | p[at + 3];
        header = 4;
    } else {
        // Indefinite form (0x80) is not DER; 0x83 and above would describe
        // more than any certificate this reader is meant to hold.
        throw ckeDataInvalid();
    }

    if (at + header + value > bufLen)
        throw ckeDataLenRange();

    tag = p[at];
    length = value;
    headerLength = skipped + header;
}

void CCertificateData::DateFromBuffer(const unsigned char* p, unsigned int length, CK_DATE& date) const
{
    if (p == nullptr)
        throw ckeArgumentsBad();
    if (length == kUtcTimeLength) {
        // Two-digit years: 60-99 are 1960-1999, 00-59 are 2000-2059, so a
        // card's certificate dated in the 2050s with a two-digit year keeps
        // its century.
        const bool nineteenth = p[0] > '5';
        date.year[0] = nineteenth ? '1' : '2';
        date.year[1] = nineteenth ? '9' : '0';
        date.year[2] = p[0];
        date.year[3] = p[1];
        std::memcpy(date.month, p + 2, 2);
        std::memcpy(date.day, p + 4, 2);
    } else if (length == kGeneralizedTimeLength) {
        std::memcpy(date.year, p, 4);
        std::memcpy(date.month, p + 4, 2);
        std::memcpy(date.day, p + 6, 2);
    } else {
        throw ckeDataInvalid();
    }
}

// Reads one Time element (UTCTime or GeneralizedTime) at pos within end and
// moves pos past it.
void CCertificateData::ReadDate(const unsigned char* pCert, unsigned int end, unsigned int& pos,
                                CK_DATE& date) const
{
    unsigned int tag, length, header;
    ParseNextTLV(pCert, end, pos, tag, length, header);
    const bool utc = tag == kTagUtcTime && length == kUtcTimeLength;
    const bool generalized = tag == kTagGeneralizedTime && length == kGeneralizedTimeLength;
    if (!utc && !generalized)
        throw ckeDataInvalid();
    DateFromBuffer(pCert + pos + header, length, date);
    pos += header + length;
}

void CCertificateData::Init(unsigned char* pCert, unsigned int certLen)
{
    Clear();

    unsigned int tag, length, header;

    // Certificate ::= SEQUENCE. Anything after it in the buffer (card files
    // are often padded) is neither kept nor read.
    ParseNextTLV(pCert, certLen, 0, tag, length, header);
    if (tag != kTagSequence)
        throw ckeDataInvalid();
    const unsigned int certEnd = header + length;
    m_certificateLength = CopyElement(pCert, 0, header, length, m_pCertificate);
    unsigned int pos = header;

    // TBSCertificate ::= SEQUENCE: every field below must lie inside it.
    ParseNextTLV(pCert, certEnd, pos, tag, length, header);
    if (tag != kTagSequence)
        throw ckeDataInvalid();
    const unsigned int tbsEnd = pos + header + length;
    pos += header;

    // version [0] EXPLICIT INTEGER DEFAULT v1: a version 1 certificate may
    // leave it out and start with the serial number.
    ParseNextTLV(pCert, tbsEnd, pos, tag, length, header);
    if (tag == kTagVersionWrapper) {
        const unsigned int wrapperEnd = pos + header + length;
        pos += header;
        ParseNextTLV(pCert, wrapperEnd, pos, tag, length, header);
        if (tag != kTagInteger || length != 1 || pos + header + length != wrapperEnd ||
            pCert[pos + header] > 2)
            throw ckeDataInvalid();
        pos = wrapperEnd;
        ParseNextTLV(pCert, tbsEnd, pos, tag, length, header);
    }

    // serialNumber INTEGER, kept least significant byte first.
    if (tag != kTagInteger || length == 0)
        throw ckeDataInvalid();
    m_pSerial.reset(new unsigned char[length]);
    for (unsigned int i = 0; i < length; ++i)
        m_pSerial[i] = pCert[pos + header + length - 1 - i];
    m_serialLength = length;
    pos += header + length;

    // signature AlgorithmIdentifier: not needed.
    ParseNextTLV(pCert, tbsEnd, pos, tag, length, header);
    if (tag != kTagSequence)
        throw ckeDataInvalid();
    pos += header + length;

    // issuer Name, kept with its header.
    ParseNextTLV(pCert, tbsEnd, pos, tag, length, header);
    if (tag != kTagSequence)
        throw ckeDataInvalid();
    m_issuerLength = CopyElement(pCert, pos, header, length, m_pIssuer);
    pos += header + length;

    // validity SEQUENCE { notBefore, notAfter }.
    ParseNextTLV(pCert, tbsEnd, pos, tag, length, header);
    if (tag != kTagSequence)
        throw ckeDataInvalid();
    const unsigned int validityEnd = pos + header + length;
    pos += header;
    ReadDate(pCert, validityEnd, pos, m_notBefore);
    ReadDate(pCert, validityEnd, pos, m_notAfter);
    if (pos != validityEnd)
        throw ckeDataInvalid();

    // subject Name, kept with its header. The rest (public key, extensions,
    // signature) is not read.
    ParseNextTLV(pCert, tbsEnd, pos, tag, length, header);
    if (tag != kTagSequence)
        throw ckeDataInvalid();
    m_subjectLength = CopyElement(pCert, pos, header, length, m_pSubject);
}
