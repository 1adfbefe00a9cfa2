// The TLV trees that form the data fields of the commands creating ECC curve
// files and ECC keys and creating or changing biometric keys.
//
// Each template copies the caller's octets into its own children when it is
// constructed; the command then encodes it:
//     TLVPrivateECCData body(0x8F, key, keyLen, a, b);
//     TLVBuffer out;
//     body.Encode(out);            // out.GetData(), out.GetSize()
// An octet count outside a child's size class raises that value's
// IllegalSizeClass (a TLVError) before any octet is read; a null pointer with
// a non-zero count raises TLVError, and with a zero count the child is simply
// empty.
#pragma once

#include "cnslib/apdu/TLV.h"

// ---- leaves (primitive; the parent gives the tag) --------------------------

// Curve reference: the octets a, 0xEC, b.
class TLVECCCurveFIDData : public TLVFixedStringObject {
public:
    TLVECCCurveFIDData(unsigned char a, unsigned char b);
};

// 0..256 octets.
class TLVPrivateECCKeyData : public TLVDynamicStringObject {
public:
    TLVPrivateECCKeyData(const unsigned char* key, unsigned int keyLen);
};

// 0..512 octets.
class TLVPublicECCKeyData : public TLVDynamicStringObject {
public:
    TLVPublicECCKeyData(const unsigned char* key, unsigned int keyLen);
};

// 0..1 octet: the finger number.
class TLVBiometricFinger : public TLVDynamicStringObject {
public:
    TLVBiometricFinger(const unsigned char* finger, unsigned int count);
};

// 1..32 octets.
class TLVBiometricDeviceNameData : public TLVDynamicStringObject {
public:
    TLVBiometricDeviceNameData(const unsigned char* name, unsigned int nameLen);
};

// 0..10000 octets.
class TLVBiometricPrivateData : public TLVDynamicStringObject {
public:
    TLVBiometricPrivateData(const unsigned char* data, unsigned int dataLen);
};

// 0..10000 octets.
class TLVBiometricPublicData : public TLVDynamicStringObject {
public:
    TLVBiometricPublicData(const unsigned char* data, unsigned int dataLen);
};

// ---- constructed templates --------------------------------------------------

// tag { 90: data1 (0..256), 91: data2 (0..256), 92: data3 (0..256),
//       93: data4 (0..512), 95: data5 (0..257) }
class TLVECCCurveData : public TLVDataObject {
public:
    TLVECCCurveData(unsigned char tag,
                    const unsigned char* data1, unsigned int len1,
                    const unsigned char* data2, unsigned int len2,
                    const unsigned char* data3, unsigned int len3,
                    const unsigned char* data4, unsigned int len4,
                    const unsigned char* data5, unsigned int len5);
    void AddElements() override;

private:
    TLVDynamicStringObject m_data1;
    TLVDynamicStringObject m_data2;
    TLVDynamicStringObject m_data3;
    TLVDynamicStringObject m_data4;
    TLVDynamicStringObject m_data5;
};

// tag { 96: key (0..256), 89: a EC b }
class TLVPrivateECCData : public TLVDataObject {
public:
    TLVPrivateECCData(unsigned char tag, const unsigned char* key, unsigned int keyLen,
                      unsigned char a, unsigned char b);
    void AddElements() override;

private:
    TLVPrivateECCKeyData m_key;
    TLVECCCurveFIDData m_curve;
};

// tag { 97: key (0..512), 89: a EC b }
class TLVPublicECCData : public TLVDataObject {
public:
    TLVPublicECCData(unsigned char tag, const unsigned char* key, unsigned int keyLen,
                     unsigned char a, unsigned char b);
    void AddElements() override;

private:
    TLVPublicECCKeyData m_key;
    TLVECCCurveFIDData m_curve;
};

// EA { 8A: finger, 84: device name (1..32), 81: private (0..10000),
//      82: public (0..10000) }
class TLVBiometricKeyData : public TLVDataObject {
public:
    TLVBiometricKeyData(unsigned char finger,
                        const unsigned char* name, unsigned int nameLen,
                        const unsigned char* priv, unsigned int privLen,
                        const unsigned char* pub, unsigned int pubLen);
    void AddElements() override;

private:
    TLVBiometricFinger m_finger;
    TLVBiometricDeviceNameData m_name;
    TLVBiometricPrivateData m_private;
    TLVBiometricPublicData m_public;
};

// 8F { 84: device name (1..32), 81: private (0..10000) }
class TLVEmptyBiometricKeyData : public TLVDataObject {
public:
    TLVEmptyBiometricKeyData(const unsigned char* name, unsigned int nameLen,
                             const unsigned char* priv, unsigned int privLen);
    void AddElements() override;

private:
    TLVBiometricDeviceNameData m_name;
    TLVBiometricPrivateData m_private;
};
