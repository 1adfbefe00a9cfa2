// The commands whose data field is (or ends with) a TLV template: ECC keys and
// curve files, biometric keys.
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandBody.h"
#include "cnslib/apdu/Commands.h"
#include "cnslib/apdu/Templates.h"
#include "platform/Wipe.h"

using namespace CNSLib::body;

namespace {

// An encoded template; the octets are wiped when it goes (they may hold a
// private key).
class Encoded {
public:
    explicit Encoded(const TLVDataObject& tree) { tree.Encode(m_buffer); }
    ~Encoded() { WipeBytes(const_cast<unsigned char*>(m_buffer.GetData()), m_buffer.GetSize()); }
    const unsigned char* data() const { return m_buffer.GetData(); }
    unsigned int size() const { return static_cast<unsigned int>(m_buffer.GetSize()); }

private:
    TLVBuffer m_buffer;
};

// Builds a template, encodes it and hands the octets to take(data, size); a
// size the template refuses, or any other failure of the coder, is an
// argument the command cannot encode.
template <class Template, class Take, class... Arguments>
void encodeTemplate(Take take, Arguments... arguments)
{
    try {
        const Template tree(arguments...);
        const Encoded encoded(tree);
        take(encoded.data(), encoded.size());
    } catch (const TLVError&) {
        throw CNSLib::InvalidParametersError();
    } catch (const TLVBuffer::TLVBufferOutOfRangeError&) {
        throw CNSLib::InvalidParametersError();
    }
}

// A creation body: the object header and both condition blocks, then the
// template.
template <class Template, class... Arguments>
void createdWithTemplate(Writer& w, unsigned char objectClass, unsigned char ref,
                         const unsigned char (&descriptor)[8], const unsigned char* sm,
                         const unsigned char* ac, Arguments... arguments)
{
    createdObject(w, objectClass, ref, descriptor, sm, ac);
    encodeTemplate<Template>(
        [&w](const unsigned char* data, unsigned int size) { w.bytes(data, size); },
        arguments...);
}

// The template as the whole data field, straight from its encoding: the
// biometric key templates may be longer than the work buffer.
template <class Template, class... Arguments>
void templateBody(Apdu& command, Arguments... arguments)
{
    encodeTemplate<Template>(
        [&command](const unsigned char* data, unsigned int size) {
            command.setOutData(data, size);
        },
        arguments...);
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
    composeBody([&](Writer& w) {
        const unsigned char descriptor[8] = {0x02, descriptorByte, 0xEA, descriptorByte,
                                             0xFF, 0xFF,           0x00, 0x00};
        createdWithTemplate<TLVEmptyBiometricKeyData>(
            w, 0x00, ref, descriptor, sm, ac, deviceName, deviceNameLen,
            static_cast<const unsigned char*>(nullptr), 0u);
    });
}

CNSCardCreatePrivateECCKeyApdu::CNSCardCreatePrivateECCKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char objectClass,
    const unsigned char* key, unsigned int keyLen, unsigned char curveA, unsigned short curveB,
    const unsigned char* sm, const unsigned char* ac)
{
    composeBody([&](Writer& w) {
        const unsigned char descriptor[8] = {0xE1, descriptorByte, 0xE2, descriptorByte,
                                             0xFF, 0xFF,           0x00, 0x00};
        createdWithTemplate<TLVPrivateECCData>(w, objectClass, ref, descriptor, sm, ac,
                                               static_cast<unsigned char>(0x8F), key, keyLen,
                                               curveA, LoByte(curveB));
    });
}

CNSCardCreatePublicECCKeyApdu::CNSCardCreatePublicECCKeyApdu(
    unsigned char ref, unsigned char descriptorByte, const unsigned char* key,
    unsigned int keyLen, unsigned char curveA, unsigned char curveB, const unsigned char* sm,
    const unsigned char* ac)
{
    composeBody([&](Writer& w) {
        const unsigned char descriptor[8] = {0xE2, descriptorByte, 0xE2, descriptorByte,
                                             0xFF, 0xFF,           0x00, 0x00};
        createdWithTemplate<TLVPublicECCData>(w, 0x00, ref, descriptor, sm, ac,
                                              static_cast<unsigned char>(0x8F), key, keyLen,
                                              curveA, curveB);
    });
}

CNSCardCreateECCCurveDataFileApdu::CNSCardCreateECCCurveDataFileApdu(
    unsigned char ref, const unsigned char* data1, unsigned int len1, const unsigned char* data2,
    unsigned int len2, const unsigned char* data3, unsigned int len3, const unsigned char* data4,
    unsigned int len4, const unsigned char* data5, unsigned int len5, const unsigned char* sm,
    const unsigned char* ac)
{
    composeBody([&](Writer& w) {
        static const unsigned char kDescriptor[8] = {0xE0, 0x00, 0xE2, 0x00,
                                                     0xFF, 0xFF, 0x00, 0x00};
        createdWithTemplate<TLVECCCurveData>(w, 0xEC, ref, kDescriptor, sm, ac,
                                             static_cast<unsigned char>(0x8F), data1, len1, data2,
                                             len2, data3, len3, data4, len4, data5, len5);
    });
}

CNSCardChangeBiometricKeyApdu::CNSCardChangeBiometricKeyApdu(
    unsigned char ref, unsigned char finger, const unsigned char* deviceName,
    unsigned int deviceNameLen, const unsigned char* privateData, unsigned int privateLen,
    const unsigned char* publicData, unsigned int publicLen)
    : CommandApdu(0, ref)
{
    templateBody<TLVBiometricKeyData>(*this, finger, deviceName, deviceNameLen, privateData,
                                      privateLen, publicData, publicLen);
}

CNSCardDeleteBiometricFingerApdu::CNSCardDeleteBiometricFingerApdu(unsigned char ref,
                                                                   unsigned char finger)
    : CommandApdu(0, ref)
{
    templateBody<FingerRemovalTemplate>(*this, finger);
}
