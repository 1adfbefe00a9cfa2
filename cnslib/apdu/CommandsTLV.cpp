// The commands whose data field is (or ends with) a TLV template: ECC keys and
// curve files, biometric keys.
#include <string.h>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandBody.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/apdu/Templates.h"

using CNSLib::body::Writer;
using CNSLib::body::accessConditions;
using CNSLib::body::objectHeader;
using CNSLib::body::smConditions;
using CNSLib::body::kObjectSmLength;

namespace {

// An encoded template; the octets are wiped when it goes (they may hold a
// private key).
class Encoded {
public:
    explicit Encoded(const TLVDataObject& tree) { tree.Encode(m_buffer); }
    ~Encoded()
    {
        if (m_buffer.GetSize() != 0)
            explicit_bzero(const_cast<unsigned char*>(m_buffer.GetData()), m_buffer.GetSize());
    }
    const unsigned char* data() const { return m_buffer.GetData(); }
    unsigned int size() const { return static_cast<unsigned int>(m_buffer.GetSize()); }

private:
    TLVBuffer m_buffer;
};

// Builds a template and encodes it; a size the template refuses, or any
// other failure of the coder, is an argument the command cannot encode.
template <class Template, class... Arguments>
void appendTemplate(Writer* w, Apdu* direct, Arguments... arguments)
{
    try {
        const Template tree(arguments...);
        const Encoded encoded(tree);
        if (w != nullptr)
            w->bytes(encoded.data(), encoded.size());
        else
            direct->setOutData(encoded.data(), encoded.size());
    } catch (const TLVError&) {
        throw CNSLib::InvalidParametersError();
    } catch (const TLVBuffer::TLVBufferOutOfRangeError&) {
        throw CNSLib::InvalidParametersError();
    }
}

// The biometric key template naming one finger with empty device name,
// private and public data: what the card takes to remove that finger. The
// shared template insists on a device name, so this one keeps its own
// children with an empty name allowed.
class FingerRemovalTemplate : public TLVDataObject {
public:
    explicit FingerRemovalTemplate(unsigned char finger)
        : TLVDataObject(Constructed),
          m_finger(&finger, 1),
          m_name(0, 32),
          m_private(nullptr, 0),
          m_public(nullptr, 0)
    {
        m_name.SetOctets(nullptr, 0);
        SetTag(TLVTag(static_cast<short>(0xEA)));
        AddElements();
    }

    void AddElements() override
    {
        AddElement(m_finger, 0x8A);
        AddElement(m_name, 0x84);
        AddElement(m_private, 0x81);
        AddElement(m_public, 0x82);
    }

private:
    TLVBiometricFinger m_finger;
    TLVDynamicStringObject m_name;
    TLVBiometricPrivateData m_private;
    TLVBiometricPublicData m_public;
};

}  // namespace

CNSCardCreateBiometricKeyApdu::CNSCardCreateBiometricKeyApdu(unsigned char ref,
                                                             unsigned char descriptorByte,
                                                             const unsigned char* deviceName,
                                                             unsigned int deviceNameLen,
                                                             const unsigned char* sm,
                                                             const unsigned char* ac)
{
    Writer w = workBody();
    const unsigned char descriptor[8] = {0x02, descriptorByte, 0xEA, descriptorByte,
                                         0xFF, 0xFF,           0x00, 0x00};
    objectHeader(w, 0x00, ref, descriptor);
    accessConditions(w, ac);
    smConditions(w, sm, kObjectSmLength);
    appendTemplate<TLVEmptyBiometricKeyData>(&w, nullptr, deviceName, deviceNameLen,
                                             static_cast<const unsigned char*>(nullptr), 0u);
    sendBody(w);
}

CNSCardCreatePrivateECCKeyApdu::CNSCardCreatePrivateECCKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char objectClass,
    const unsigned char* key, unsigned int keyLen, unsigned char curveA, unsigned short curveB,
    const unsigned char* sm, const unsigned char* ac)
{
    Writer w = workBody();
    const unsigned char descriptor[8] = {0xE1, descriptorByte, 0xE2, descriptorByte,
                                         0xFF, 0xFF,           0x00, 0x00};
    objectHeader(w, objectClass, ref, descriptor);
    accessConditions(w, ac);
    smConditions(w, sm, kObjectSmLength);
    appendTemplate<TLVPrivateECCData>(&w, nullptr, static_cast<unsigned char>(0x8F), key, keyLen,
                                      curveA, LoByte(curveB));
    sendBody(w);
}

CNSCardCreatePublicECCKeyApdu::CNSCardCreatePublicECCKeyApdu(
    unsigned char ref, unsigned char descriptorByte, const unsigned char* key,
    unsigned int keyLen, unsigned char curveA, unsigned char curveB, const unsigned char* sm,
    const unsigned char* ac)
{
    Writer w = workBody();
    const unsigned char descriptor[8] = {0xE2, descriptorByte, 0xE2, descriptorByte,
                                         0xFF, 0xFF,           0x00, 0x00};
    objectHeader(w, 0x00, ref, descriptor);
    accessConditions(w, ac);
    smConditions(w, sm, kObjectSmLength);
    appendTemplate<TLVPublicECCData>(&w, nullptr, static_cast<unsigned char>(0x8F), key, keyLen,
                                     curveA, curveB);
    sendBody(w);
}

CNSCardCreateECCCurveDataFileApdu::CNSCardCreateECCCurveDataFileApdu(
    unsigned char ref, const unsigned char* data1, unsigned int len1, const unsigned char* data2,
    unsigned int len2, const unsigned char* data3, unsigned int len3, const unsigned char* data4,
    unsigned int len4, const unsigned char* data5, unsigned int len5, const unsigned char* sm,
    const unsigned char* ac)
{
    Writer w = workBody();
    static const unsigned char kDescriptor[8] = {0xE0, 0x00, 0xE2, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    objectHeader(w, 0xEC, ref, kDescriptor);
    accessConditions(w, ac);
    smConditions(w, sm, kObjectSmLength);
    appendTemplate<TLVECCCurveData>(&w, nullptr, static_cast<unsigned char>(0x8F), data1, len1,
                                    data2, len2, data3, len3, data4, len4, data5, len5);
    sendBody(w);
}

CNSCardChangeBiometricKeyApdu::CNSCardChangeBiometricKeyApdu(
    unsigned char ref, unsigned char finger, const unsigned char* deviceName,
    unsigned int deviceNameLen, const unsigned char* privateData, unsigned int privateLen,
    const unsigned char* publicData, unsigned int publicLen)
    : CommandApdu(0, ref)
{
    appendTemplate<TLVBiometricKeyData>(nullptr, this, finger, deviceName, deviceNameLen,
                                        privateData, privateLen, publicData, publicLen);
}

CNSCardDeleteBiometricFingerApdu::CNSCardDeleteBiometricFingerApdu(unsigned char ref,
                                                                   unsigned char finger)
    : CommandApdu(0, ref)
{
    appendTemplate<FingerRemovalTemplate>(nullptr, this, finger);
}
