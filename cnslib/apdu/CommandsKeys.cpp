// The commands that create, generate and change keys and PINs, run the card's
// cryptographic operations, authenticate and manage security environments.
// (The ECC and biometric key commands, whose bodies are TLV templates, are in
// CommandsTLV.cpp.)
#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandBody.h"
#include "cnslib/apdu/Commands.h"
#include "platform/Wipe.h"

using namespace CNSLib::body;

namespace {

// Room given to each padded PIN.
const unsigned int kPinRoom = 16;

// A PIN padded for a command body; the copy is wiped when it goes.
class PaddedPin {
public:
    PaddedPin(const unsigned char* pin, unsigned int pinLen, bool pad)
    {
        // m_length already holds kPinRoom (16) when Apdu::PinPadding runs, and length() reports
        // whatever m_length holds after the call, so the body gets the length the padding step
        // leaves there.
        Apdu::PinPadding(m_bytes, m_length, pin, pinLen, pad);
    }
    // All kPinRoom bytes are wiped, not only length() of them, so nothing the padding step left
    // anywhere in the array outlives the object.
    ~PaddedPin() { WipeBytes(m_bytes); }
    // Copying is refused so the padded PIN exists in this one array only, the one the destructor
    // wipes.
    PaddedPin(const PaddedPin&) = delete;
    PaddedPin& operator=(const PaddedPin&) = delete;

    const unsigned char* data() const { return m_bytes; }
    unsigned int length() const { return m_length; }

private:
    // A fixed room of kPinRoom bytes inside the object itself; no heap block holds the padded PIN.
    unsigned char m_bytes[kPinRoom];
    unsigned int m_length = kPinRoom;
};

// A PIN, padded, into the body; the padded copy is wiped at once.
void pinBytes(Writer& w, const unsigned char* pin, unsigned int pinLen, bool pad)
{
    // The PaddedPin ends with this call, so the padded copy is wiped as soon as its bytes have
    // gone to the writer, before the caller writes its next field.
    const PaddedPin padded(pin, pinLen, pad);
    w.bytes(padded.data(), padded.length());
}

// The keys whose secure-messaging conditions come before the access
// conditions: header, both blocks, the key value under 8F with a one-byte
// length.
void smFirstKey(Writer& w, unsigned char objectClass, unsigned char ref,
                const unsigned char (&descriptor)[8], const unsigned char* key,
                unsigned int keyLen, const unsigned char* sm, const unsigned char* ac)
{
    objectHeader(w, objectClass, ref, descriptor);
    // The sm block takes kObjectSmLength bytes and is written before the ac block; the key field
    // comes last.
    smConditions(w, sm, kObjectSmLength);
    accessConditions(w, ac);
    w.shortField(0x8F, key, keyLen);
}

// The value part of the RSA creation commands: 8F, the length of what
// follows, n + 1, 00 and the value (FF bytes for a null value). The short
// form stops at n = 252: n + 2 = 255 would read as the long-form marker.
void rsaValuePart(Writer& w, const unsigned char* value, unsigned int n)
{
    w.byte(0x8F);
    // Worked example: n = 128 gives 8F 82 81 00 and 128 value bytes, where 0x82 = 130 counts the
    // 81 byte, the 00 and the value.
    if (n <= 252) {
        w.byte(n + 2);
    } else {
        // In the long form the two-byte word must hold n + 2, so the largest n accepted is 65533.
        require(n <= 0xFFFF - 2);
        w.byte(0xFF);
        w.word(n + 2);
    }
    w.byte(n + 1);
    w.byte(0x00);
    w.bytesOrFF(value, n);
}

// Shared by the four RSA creation constructors, which differ only in object class and the first
// two descriptor bytes; descriptorByte lands at position 2 and the rest of the descriptor is
// fixed.
void rsaCreation(Writer& w, unsigned char objectClass, unsigned char ref,
                 unsigned char descriptor0, unsigned char descriptor1,
                 unsigned char descriptorByte, const unsigned char* value, unsigned int valueLen,
                 const unsigned char* sm, const unsigned char* ac)
{
    // Positions 0 and 1 come from the calling constructor, 2 is descriptorByte, and 0F FF FF 00 00
    // complete the eight bytes createdObject takes.
    const unsigned char descriptor[8] = {descriptor0, descriptor1, descriptorByte, 0x0F,
                                         0xFF,        0xFF,        0x00,           0x00};
    createdObject(w, objectClass, ref, descriptor, sm, ac);
    rsaValuePart(w, value, valueLen);
}

// The value part of the private-key change in one piece: n + 1, 00, value.
void rsaChangeValue(Writer& w, const unsigned char* value, unsigned int n)
{
    // 254 keeps n + 1 within one byte: n = 254 writes FE 00 and then the 254 value bytes.
    require(n <= 254);
    w.byte(n + 1);
    w.byte(0x00);
    w.bytes(value, n);
}

// Lengths of the private-key change in parts: one byte up to 254, else FF
// and two bytes (a single FF would announce the long form).
unsigned int lengthFieldSize(unsigned int length)
{
    // Must agree with lengthField, which writes the same one- or three-byte form: 254 needs one
    // byte, 255 needs three (FF 00 FF), 300 needs three (FF 01 2C).
    return length <= 254 ? 1 : 3;
}

void lengthField(Writer& w, unsigned int length)
{
    // Above 0xFFFF the length would not fit the word of the long form.
    require(length <= 0xFFFF);
    if (length <= 254) {
        w.byte(length);
    } else {
        w.byte(0xFF);
        w.word(length);
    }
}

}  // namespace

// ---- key creation ------------------------------------------------------------------

CNSCardCreatePINApdu::CNSCardCreatePINApdu(unsigned char ref, unsigned char descriptorA,
                                           unsigned char descriptorB, const unsigned char* pin,
                                           unsigned int pinLen, unsigned int descriptorZ,
                                           bool pad, const unsigned char* sm,
                                           const unsigned char* ac)
{
    // Built outside the lambda so the padded PIN lives until the constructor ends, after
    // composeBody has run, and is wiped only then.
    const PaddedPin padded(pin, pinLen, pad);
    composeBody([&](Writer& w) {
        // descriptorA fills positions 1 and 3, descriptorB position 6, and only the low byte of
        // descriptorZ reaches position 7: descriptorZ = 0x1234 gives 0x34.
        const unsigned char descriptor[8] = {0x02, descriptorA, 0x87, descriptorA,
                                             0xFF, 0xFF,        descriptorB,
                                             static_cast<unsigned char>(descriptorZ & 0xFF)};
        createdObject(w, 0x00, ref, descriptor, sm, ac);
        w.shortField(0x8F, padded.data(), padded.length());
    });
}

CNSCardCreateDESKeyApdu::CNSCardCreateDESKeyApdu(unsigned char ref, const unsigned char* key,
                                                 unsigned int keyLen, const unsigned char* sm,
                                                 const unsigned char* ac)
{
    // The whole descriptor is fixed here; only ref, the key and the two condition blocks vary,
    // under object class 0x20.
    static const unsigned char kDescriptor[8] = {0x83, 0x0F, 0x03, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    composeBody(smFirstKey, 0x20, ref, kDescriptor, key, keyLen, sm, ac);
}

namespace {

// One body for the DES secure-messaging key and the SM key constructors, so both commands come out
// byte for byte the same from the same arguments: object class 0x10, descriptorByte at position 2.
void smKeyBody(Writer& w, unsigned char ref, unsigned char descriptorByte,
               const unsigned char* key, unsigned int keyLen, const unsigned char* sm,
               const unsigned char* ac)
{
    const unsigned char descriptor[8] = {0x87, 0x0F, descriptorByte, 0x0F,
                                         0xFF, 0xFF, 0x00,           0x00};
    smFirstKey(w, 0x10, ref, descriptor, key, keyLen, sm, ac);
}

}  // namespace

CNSCardCreateDESSMKeyApdu::CNSCardCreateDESSMKeyApdu(unsigned char ref,
                                                     unsigned char descriptorByte,
                                                     const unsigned char* key,
                                                     unsigned int keyLen, const unsigned char* sm,
                                                     const unsigned char* ac)
{
    composeBody(smKeyBody, ref, descriptorByte, key, keyLen, sm, ac);
}

CNSCardCreateSMKeyApdu::CNSCardCreateSMKeyApdu(unsigned char ref, unsigned char descriptorByte,
                                               const unsigned char* key, unsigned int keyLen,
                                               const unsigned char* sm, const unsigned char* ac)
{
    composeBody(smKeyBody, ref, descriptorByte, key, keyLen, sm, ac);
}

CNSCardCreateChalResDESKeyApdu::CNSCardCreateChalResDESKeyApdu(
    unsigned char ref, unsigned char descriptorA, unsigned char descriptorB,
    const unsigned char* key, unsigned int keyLen, const unsigned char* sm,
    const unsigned char* ac)
{
    composeBody([&](Writer& w) {
        // descriptorA appears at positions 1 and 3 and descriptorB at 6; the key follows
        // createdObject's header and blocks under 8F with a one-byte length.
        const unsigned char descriptor[8] = {0x83, descriptorA, 0x82,        descriptorA,
                                             0xFF, 0xFF,        descriptorB, 0x00};
        createdObject(w, 0x00, ref, descriptor, sm, ac);
        w.shortField(0x8F, key, keyLen);
    });
}

// Creation table for the four RSA commands: public exponent class 0x21 with 01 0F, public modulus
// 0x20 with 21 0F, private exponent 0x21 with 02 00, private modulus 0x20 with 22 00.
CNSCardCreatePublicRSAExpKeyApdu::CNSCardCreatePublicRSAExpKeyApdu(
    unsigned char ref, unsigned char descriptorByte, const unsigned char* value,
    unsigned int valueLen, const unsigned char* sm, const unsigned char* ac)
{
    composeBody(rsaCreation, 0x21, ref, 0x01, 0x0F, descriptorByte, value, valueLen, sm, ac);
}

CNSCardCreatePublicRSAModKeyApdu::CNSCardCreatePublicRSAModKeyApdu(
    unsigned char ref, unsigned char descriptorByte, const unsigned char* value,
    unsigned int valueLen, const unsigned char* sm, const unsigned char* ac)
{
    composeBody(rsaCreation, 0x20, ref, 0x21, 0x0F, descriptorByte, value, valueLen, sm, ac);
}

CNSCardCreatePrivateRSAExpKeyApdu::CNSCardCreatePrivateRSAExpKeyApdu(
    unsigned char ref, unsigned char descriptorByte, const unsigned char* value,
    unsigned int valueLen, const unsigned char* sm, const unsigned char* ac)
{
    composeBody(rsaCreation, 0x21, ref, 0x02, 0x00, descriptorByte, value, valueLen, sm, ac);
}

CNSCardCreatePrivateRSAModKeyApdu::CNSCardCreatePrivateRSAModKeyApdu(
    unsigned char ref, unsigned char descriptorByte, const unsigned char* value,
    unsigned int valueLen, const unsigned char* sm, const unsigned char* ac)
{
    composeBody(rsaCreation, 0x20, ref, 0x22, 0x00, descriptorByte, value, valueLen, sm, ac);
}

// ---- key generation and change -------------------------------------------------------

CNSCardGenerateRSAKeyPairApdu::CNSCardGenerateRSAKeyPairApdu(unsigned char ref,
                                                             unsigned short parameterWord,
                                                             const unsigned char*,
                                                             unsigned int exponentLen)
{
    // Body: 20, ref, parameterWord, a zero word, then a bit-size word only when exponentLen is
    // over 3; the exponent bytes themselves are never read, only their count.
    composeBody([&](Writer& w) {
        w.byte(0x20);
        w.byte(ref);
        w.word(parameterWord);
        w.word(0);
        if (exponentLen > 3) {
            // The size in bits must fit its two bytes.
            require(exponentLen <= 0xFFFF / 8);
            // exponentLen = 4 writes 0x0020 (32 bits); 8191 is the largest count whose size fits,
            // 8191 × 8 = 65528.
            w.word(exponentLen * 8);
        }
    });
}

CNSCardGenerateECCKeyPairApdu::CNSCardGenerateECCKeyPairApdu(unsigned char ref)
{
    // A fixed four-byte body: 20, ref and a zero word.
    composeBody([ref](Writer& w) {
        w.byte(0x20);
        w.byte(ref);
        w.word(0);
    });
}

CNSCardChangePrivateRSAExpKeyApdu::CNSCardChangePrivateRSAExpKeyApdu(unsigned char ref,
                                                                     const unsigned char* value,
                                                                     unsigned int valueLen)
    : CommandApdu(0, ref)
{
    // With a null or empty value no body is composed, leaving only P1 = 0 and P2 = ref.
    if (value != nullptr && valueLen != 0)
        composeBody(rsaChangeValue, value, valueLen);
}

CNSCardChangePrivateRSAModKeyApdu::CNSCardChangePrivateRSAModKeyApdu(unsigned char ref,
                                                                     const unsigned char* value,
                                                                     unsigned int valueLen)
    : CommandApdu(0, ref)
{
    if (value != nullptr && valueLen != 0)
        composeBody(rsaChangeValue, value, valueLen);
}

CNSCardChangePrivateRSAModKey2Apdu::CNSCardChangePrivateRSAModKey2Apdu(
    unsigned char ref, const unsigned char* part93, unsigned int len93,
    const unsigned char* part91, unsigned int len91, const unsigned char* part92,
    unsigned int len92, const unsigned char* part90, unsigned int len90)
    : CommandApdu(0, ref)
{
    struct Part {
        unsigned char tag;
        const unsigned char* data;
        unsigned int length;
        // fillWithFF selects bytesOrFF, so a null 93, 91 or 92 value goes out as FF bytes of its
        // length; the 90 part is always written from its data.
        bool fillWithFF;
    };
    Part parts[3];
    unsigned int count = 0;
    // A 93 part replaces the 91 and 92 pair: with len93 non-zero only 93 is sent, otherwise 91 and
    // 92 are both sent even when one is empty. 90 is added only when non-empty, so count ends at
    // 1, 2 or 3 and stays within parts.
    if (len93 != 0) {
        parts[count++] = {0x93, part93, len93, true};
    } else {
        parts[count++] = {0x91, part91, len91, true};
        parts[count++] = {0x92, part92, len92, true};
    }
    if (len90 != 0)
        parts[count++] = {0x90, part90, len90, false};

    // Whatever does not fit the work buffer is refused below; this keeps the
    // sum itself from wrapping.
    unsigned long long total = 0;
    for (unsigned int i = 0; i < count; ++i)
        total += 1ull + lengthFieldSize(parts[i].length) + parts[i].length;
    require(total <= kWorkBufferSize);

    composeBody([&](Writer& w) {
        w.byte(0xE1);
        // The cast is exact, since total was bounded by kWorkBufferSize above.
        lengthField(w, static_cast<unsigned int>(total));
        for (unsigned int i = 0; i < count; ++i) {
            w.byte(parts[i].tag);
            lengthField(w, parts[i].length);
            if (parts[i].fillWithFF)
                w.bytesOrFF(parts[i].data, parts[i].length);
            else
                w.bytes(parts[i].data, parts[i].length);
        }
    });
}

CNSCardChangePrivateECCKeyApdu::CNSCardChangePrivateECCKeyApdu(unsigned char ref,
                                                               const unsigned char* data,
                                                               unsigned int dataLen)
    : CommandApdu(0, ref)
{
    setBodyIfAny(data, dataLen);
}

CNSCardChangePublicECCKeyApdu::CNSCardChangePublicECCKeyApdu(unsigned char ref,
                                                             const unsigned char* data,
                                                             unsigned int dataLen)
    : CommandApdu(0, ref)
{
    setBodyIfAny(data, dataLen);
}

CNSCardChangeDESKeyApdu::CNSCardChangeDESKeyApdu(unsigned char ref, const unsigned char* data,
                                                 unsigned int dataLen)
    : CommandApdu(0, ref)
{
    setBodyIfAny(data, dataLen);
}

// ---- cryptographic operations ---------------------------------------------------------

CNSCardRSASignApdu::CNSCardRSASignApdu(unsigned char, const unsigned char* data,
                                       unsigned int dataLen)
{
    // The first argument is not read. No body goes with null or empty data, but applyLe runs
    // either way.
    if (data != nullptr && dataLen != 0)
        composeBody(copied, data, dataLen);
    applyLe();
}

CNSCardRSAEncryptApdu::CNSCardRSAEncryptApdu(const unsigned char* data, unsigned int dataLen)
{
    composeBody(copied, data, dataLen);
    applyLe();
}

// The cryptograms follow a padding-indicator byte 00.
CNSCardRSADecryptApdu::CNSCardRSADecryptApdu(const unsigned char* data, unsigned int dataLen)
{
    // dataLen = 128 gives a 129-byte body: 00 and then the cryptogram.
    composeBody([&](Writer& w) {
        w.byte(0x00);
        w.bytes(data, dataLen);
    });
    applyLe();
}

CNSCardRSADecryptSMKeysApdu::CNSCardRSADecryptSMKeysApdu(const unsigned char* data,
                                                         unsigned int dataLen)
{
    // The 00 byte is written even with no data, so this body is never empty; unlike the plain
    // decrypt, applyLe is not called.
    composeBody([&](Writer& w) {
        w.byte(0x00);
        if (data != nullptr && dataLen != 0)
            w.bytes(data, dataLen);
    });
}

CNSCardECCGetSharedKeyApdu::CNSCardECCGetSharedKeyApdu(const unsigned char* data,
                                                       unsigned int dataLen)
{
    setBodyIfAny(data, dataLen);
    applyLe();
}

// Any non-zero selector gives P1 = 0x00 and zero gives P1 = 0x01; P2 is ref.
CNSCardRsaGetKeyDataApdu::CNSCardRsaGetKeyDataApdu(unsigned char ref, unsigned char selector)
    : CommandApdu(selector ? 0x00 : 0x01, ref)
{
    applyLe();
}

CNSCardECCGetKeyDataApdu::CNSCardECCGetKeyDataApdu(unsigned char ref, unsigned char selector)
    : CommandApdu(selector ? 0x00 : 0x01, ref)
{
    applyLe();
}

CNSCardGetPublicBiometricDataApdu::CNSCardGetPublicBiometricDataApdu(unsigned char finger)
{
    // A three-byte body: tag 8A, length 01, the finger.
    composeBody([finger](Writer& w) {
        w.byte(0x8A);
        w.byte(0x01);
        w.byte(finger);
    });
    applyLe();
}

CNSCardHashWithAlgorithmApdu::CNSCardHashWithAlgorithmApdu(unsigned char algorithm,
                                                           const unsigned char* data,
                                                           unsigned int dataLen)
    : CommandApdu(algorithm)
{
    // Unlike the other data commands here, missing data is an error, thrown before any body is
    // set; the algorithm goes in P1 and is also handed to applyLe.
    if (data == nullptr || dataLen == 0)
        throw CNSLib::MissingParametersError();
    setBody(data, dataLen);
    applyLe(algorithm);
}

// ---- authentication, PINs and biometric tickets ------------------------------------------

CNSCardInternalAuthenticateApdu::CNSCardInternalAuthenticateApdu(
    unsigned char ref, const unsigned char* challenge, unsigned int challengeLen,
    const unsigned char* further, unsigned int furtherLen)
    : CommandApdu(0, ref)
{
    // A challenge is either absent or exactly 8 bytes; further bytes follow it with no tag or
    // length of their own.
    require(challengeLen == 0 || challengeLen == 8);
    composeBodyIfAny([&](Writer& w) {
        if (challenge != nullptr && challengeLen != 0)
            w.bytes(challenge, challengeLen);
        if (further != nullptr && furtherLen != 0)
            w.bytes(further, furtherLen);
    });
}

CNSCardExternalAuthenticateApdu::CNSCardExternalAuthenticateApdu(unsigned char ref,
                                                                 const unsigned char* data,
                                                                 unsigned int dataLen)
    : CommandApdu(0, ref)
{
    setBodyIfAny(data, dataLen);
}

namespace {

// Two PINs, each padded and only when given.
void twoPinBody(Writer& w, const unsigned char* first, unsigned int firstLen,
                const unsigned char* second, unsigned int secondLen, bool pad)
{
    // Each PIN is padded on its own and its padded copy wiped before the next is padded; a missing
    // first PIN leaves the second as the whole body.
    if (first != nullptr && firstLen != 0)
        pinBytes(w, first, firstLen, pad);
    if (second != nullptr && secondLen != 0)
        pinBytes(w, second, secondLen, pad);
}

}  // namespace

// One PIN, padded, as the whole body; an empty one sends no body.
CNSCardVerifyPINApdu::CNSCardVerifyPINApdu(unsigned char ref, const unsigned char* pin,
                                           unsigned int pinLen, bool pad)
    : CommandApdu(0, ref)
{
    composeBodyIfAny(pinBytes, pin, pinLen, pad);
}

CNSCardChangePINApdu::CNSCardChangePINApdu(unsigned char ref, const unsigned char* pin,
                                           unsigned int pinLen, bool pad)
    : CommandApdu(0, ref)
{
    composeBodyIfAny(pinBytes, pin, pinLen, pad);
}

CNSCardChangePIN2Apdu::CNSCardChangePIN2Apdu(unsigned char ref, const unsigned char* currentPin,
                                             unsigned int currentLen,
                                             const unsigned char* newPin, unsigned int newLen,
                                             bool pad)
    : CommandApdu(0, ref)
{
    composeBody(twoPinBody, currentPin, currentLen, newPin, newLen, pad);
}

CNSCardUnlockAndChangePINApdu::CNSCardUnlockAndChangePINApdu(
    unsigned char ref, const unsigned char* unblockingPin, unsigned int unblockingLen,
    const unsigned char* newPin, unsigned int newLen, bool pad)
    : CommandApdu(0, ref)
{
    composeBody(twoPinBody, unblockingPin, unblockingLen, newPin, newLen, pad);
}

// Header only: P1 = 0, P2 = ref, no body.
CNSCardUnlockKeyApdu::CNSCardUnlockKeyApdu(unsigned char ref) : CommandApdu(0, ref)
{
}

CNSCardUseBiometricTicketApdu::CNSCardUseBiometricTicketApdu(unsigned char ref,
                                                             const unsigned char* ticket,
                                                             unsigned int ticketLen)
    : CommandApdu(0, ref)
{
    setBody(ticket, ticketLen);
}

// The finger number fills P1's high nibble: a larger one would name another
// finger.
CNSCardTestBiometricTicketApdu::CNSCardTestBiometricTicketApdu(unsigned char ref,
                                                               unsigned char finger,
                                                               const unsigned char* data,
                                                               unsigned int dataLen)
    : CommandApdu(static_cast<unsigned char>(finger << 4), ref)
{
    // finger = 0x12 would shift to P1 0x20, the same as finger 2, so anything above 0x0F is
    // refused; P1 is already set when this check runs.
    require(finger <= 0x0F);
    setBody(data, dataLen);
}

CNSCardVerifyBiometricWithTicketApdu::CNSCardVerifyBiometricWithTicketApdu(
    unsigned char ref, unsigned char finger, const unsigned char* data, unsigned int dataLen)
    : CommandApdu(static_cast<unsigned char>(finger << 4), ref)
{
    require(finger <= 0x0F);
    setBody(data, dataLen);
    // applyLe is called here but not for the test command above, though both build header and body
    // alike.
    applyLe();
}

// ---- security environments and secure messaging ----------------------------------------------

CNSCardManageSEApdu::CNSCardManageSEApdu(unsigned char environment)
    : CommandApdu(0, environment)
{
}

CNSCardSetSEKeyApdu::CNSCardSetSEKeyApdu(unsigned char ref, unsigned short templateWord)
    : CommandApdu(0, HiByte(templateWord))
{
    // templateWord is split between header and body: HiByte of it is P2, and LoByte of it opens
    // the body before 01 and ref.
    composeBody([&](Writer& w) {
        w.byte(LoByte(templateWord));
        w.byte(0x01);
        w.byte(ref);
    });
}

CNSCardManageSMApdu::CNSCardManageSMApdu(const unsigned char* data, unsigned int dataLen)
{
    // The data goes under tag CB with a one-byte length.
    composeBody([&](Writer& w) { w.shortField(0xCB, data, dataLen); });
}

namespace {

// A security environment: its number, the 6-byte block under 8F and the
// 2-byte block under 86.
void securityEnvironment(Writer& w, unsigned char environment, const unsigned char* six,
                         const unsigned char* two)
{
    // A fixed 14-byte layout: 83 01 environment, 8F 06 and six bytes, 86 02 and two bytes.
    w.byte(0x83);
    w.byte(0x01);
    w.byte(environment);
    w.byte(0x8F);
    w.byte(0x06);
    // block reads a fixed count, so six must point at 6 bytes and two at 2.
    w.block(six, 6);
    w.byte(0x86);
    w.byte(0x02);
    w.block(two, 2);
}

}  // namespace

CNSCardCreateSEApdu::CNSCardCreateSEApdu(unsigned char environment, const unsigned char* six,
                                         const unsigned char* two)
{
    composeBody(securityEnvironment, environment, six, two);
}

CNSCardCreateEmptySEApdu::CNSCardCreateEmptySEApdu(unsigned char environment)
{
    // The same zero array serves both blocks; the 86 block reads only its first two bytes.
    static const unsigned char kZeros[6] = {0, 0, 0, 0, 0, 0};
    composeBody(securityEnvironment, environment, kZeros, kZeros);
}
