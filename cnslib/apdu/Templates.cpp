/*
 * Builds the TLV trees used as command data fields for ECC curve files, ECC keys and biometric
 * keys. Each leaf constructor copies the caller's octets into a string object whose bounds are its
 * size class. Each constructed template first fills its member leaves, then sets its outer tag,
 * then calls AddElements. AddElements registers each child under a context tag, and that order is
 * the order the children are encoded when the parent's Encode runs.
 */
#include "cnslib/apdu/Templates.h"

// ---- leaves ---------------------------------------------------------------------------

TLVECCCurveFIDData::TLVECCCurveFIDData(unsigned char a, unsigned char b) : TLVFixedStringObject(3)
{
    // The curve reference is always exactly three octets, matching the fixed size passed to the
    // base. For a = 0x01 and b = 0x02 the value is 01 EC 02.
    const char octets[3] = {static_cast<char>(a), static_cast<char>(0xEC), static_cast<char>(b)};
    SetString(std::string(octets, sizeof octets));
}

// With bounds (0, 256) an empty key is accepted. A keyLen of 257 or more is refused by SetOctets
// before anything is copied.
TLVPrivateECCKeyData::TLVPrivateECCKeyData(const unsigned char* key, unsigned int keyLen)
    : TLVDynamicStringObject(0, 256)
{
    SetOctets(key, keyLen);
}

// This is the same as the private key leaf except the upper bound is 512, which leaves room for
// longer public points.
TLVPublicECCKeyData::TLVPublicECCKeyData(const unsigned char* key, unsigned int keyLen)
    : TLVDynamicStringObject(0, 512)
{
    SetOctets(key, keyLen);
}

// The bounds allow zero or one octet, but TLVBiometricKeyData always passes exactly one.
TLVBiometricFinger::TLVBiometricFinger(const unsigned char* finger, unsigned int count)
    : TLVDynamicStringObject(0, 1)
{
    SetOctets(finger, count);
}

// The lower bound of 1 means a zero-length device name is refused, unlike the other leaves.
TLVBiometricDeviceNameData::TLVBiometricDeviceNameData(const unsigned char* name,
                                                       unsigned int nameLen)
    : TLVDynamicStringObject(1, 32)
{
    SetOctets(name, nameLen);
}

TLVBiometricPrivateData::TLVBiometricPrivateData(const unsigned char* data, unsigned int dataLen)
    : TLVDynamicStringObject(0, 10000)
{
    SetOctets(data, dataLen);
}

TLVBiometricPublicData::TLVBiometricPublicData(const unsigned char* data, unsigned int dataLen)
    : TLVDynamicStringObject(0, 10000)
{
    SetOctets(data, dataLen);
}

// ---- constructed templates ------------------------------------------------------------

TLVECCCurveData::TLVECCCurveData(unsigned char tag,
                                 const unsigned char* data1, unsigned int len1,
                                 const unsigned char* data2, unsigned int len2,
                                 const unsigned char* data3, unsigned int len3,
                                 const unsigned char* data4, unsigned int len4,
                                 const unsigned char* data5, unsigned int len5)
    : TLVDataObject(Constructed),
      m_data1(0, 256),
      m_data2(0, 256),
      m_data3(0, 256),
      m_data4(0, 512),
      m_data5(0, 257)
{
    // The outer tag comes from the caller, so one child layout can serve different commands.
    SetTag(TLVTag(tag));
    m_data1.SetOctets(data1, len1);
    m_data2.SetOctets(data2, len2);
    m_data3.SetOctets(data3, len3);
    m_data4.SetOctets(data4, len4);
    m_data5.SetOctets(data5, len5);
    // This runs only after every child holds its octets, so the registered children are complete.
    // The encoded order is 90, 91, 92, 93, 95; tag 94 is not used.
    AddElements();
}

void TLVECCCurveData::AddElements()
{
    AddElement(m_data1, 0x90);
    AddElement(m_data2, 0x91);
    AddElement(m_data3, 0x92);
    AddElement(m_data4, 0x93);
    AddElement(m_data5, 0x95);
}

TLVPrivateECCData::TLVPrivateECCData(unsigned char tag, const unsigned char* key,
                                     unsigned int keyLen, unsigned char a, unsigned char b)
    : TLVDataObject(Constructed), m_key(key, keyLen), m_curve(a, b)
{
    SetTag(TLVTag(tag));
    AddElements();
}

void TLVPrivateECCData::AddElements()
{
    // The key is encoded first under 96, then the curve reference under 89.
    AddElement(m_key, 0x96);
    AddElement(m_curve, 0x89);
}

TLVPublicECCData::TLVPublicECCData(unsigned char tag, const unsigned char* key,
                                   unsigned int keyLen, unsigned char a, unsigned char b)
    : TLVDataObject(Constructed), m_key(key, keyLen), m_curve(a, b)
{
    SetTag(TLVTag(tag));
    AddElements();
}

void TLVPublicECCData::AddElements()
{
    // This differs from the private template only in tag 97 and the 512-octet key bound.
    AddElement(m_key, 0x97);
    AddElement(m_curve, 0x89);
}

TLVBiometricKeyData::TLVBiometricKeyData(unsigned char finger,
                                         const unsigned char* name, unsigned int nameLen,
                                         const unsigned char* priv, unsigned int privLen,
                                         const unsigned char* pub, unsigned int pubLen)
    : TLVDataObject(Constructed),
      m_finger(&finger, 1),
      m_name(name, nameLen),
      m_private(priv, privLen),
      m_public(pub, pubLen)
{
    // The outer tag is fixed at EA here, unlike the ECC templates, which take it from the caller.
    SetTag(TLVTag(0xEA));
    AddElements();
}

void TLVBiometricKeyData::AddElements()
{
    AddElement(m_finger, 0x8A);
    AddElement(m_name, 0x84);
    AddElement(m_private, 0x81);
    AddElement(m_public, 0x82);
}

TLVEmptyBiometricKeyData::TLVEmptyBiometricKeyData(const unsigned char* name, unsigned int nameLen,
                                                   const unsigned char* priv, unsigned int privLen)
    : TLVDataObject(Constructed), m_name(name, nameLen), m_private(priv, privLen)
{
    // The outer tag is fixed at 8F. This form carries no finger and no public part.
    SetTag(TLVTag(0x8F));
    AddElements();
}

void TLVEmptyBiometricKeyData::AddElements()
{
    // The device name comes before the private data, in the same relative order as in
    // TLVBiometricKeyData.
    AddElement(m_name, 0x84);
    AddElement(m_private, 0x81);
}
