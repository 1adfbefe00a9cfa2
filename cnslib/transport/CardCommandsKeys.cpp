// Card-command functions for key objects and the card's cryptography:
// creating, changing and generating keys, reading public key parts, signing,
// enciphering, deciphering, hashing and ECC key agreement.
#include "cnslib/transport/CardCommandFrame.h"
#include "cnslib/transport/CardCommands.h"

using namespace CNSLib;
using namespace CNSLib::CardFrame;

// The flag needs both Present(key, keyLength) and Blocks(smConditions, accessConditions). The &&
// stops at the first false, so Blocks is not called when the key check fails. The two condition
// arrays are passed without lengths, unlike the key.
QOR_EXPORT int CNSCardCreateDESKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                   unsigned char* key, unsigned int keyLength,
                                   unsigned char* smConditions, unsigned char* accessConditions,
                                   unsigned short* sw)
{
    return Send(talker, smMode, sw,
                Present(key, keyLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreateDESKeyApdu, keyRef, key, keyLength, smConditions,
                accessConditions);
}

// Same checks as CNSCardCreateDESKey. descriptor is forwarded between keyRef and the key and takes
// no part in the flag.
QOR_EXPORT int CNSCardCreateSMKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                  unsigned char descriptor, unsigned char* key,
                                  unsigned int keyLength, unsigned char* smConditions,
                                  unsigned char* accessConditions, unsigned short* sw)
{
    return Send(talker, smMode, sw,
                Present(key, keyLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreateSMKeyApdu, keyRef, descriptor, key, keyLength,
                smConditions, accessConditions);
}

// Identical in shape to CNSCardCreateSMKey, with only the factory method differing, so a change to
// the checks in one should be made in the other as well.
QOR_EXPORT int CNSCardCreateDESSMKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                     unsigned char descriptor, unsigned char* key,
                                     unsigned int keyLength, unsigned char* smConditions,
                                     unsigned char* accessConditions, unsigned short* sw)
{
    return Send(talker, smMode, sw,
                Present(key, keyLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreateDESSMKeyApdu, keyRef, descriptor, key, keyLength,
                smConditions, accessConditions);
}

// Two descriptor bytes, A then B, go to the factory in that order before the key, and neither is
// checked.
QOR_EXPORT int CNSCardCreateChalResDESKey(void* talker, unsigned char smMode,
                                          unsigned char keyRef, unsigned char descriptorA,
                                          unsigned char descriptorB, unsigned char* key,
                                          unsigned int keyLength, unsigned char* smConditions,
                                          unsigned char* accessConditions, unsigned short* sw)
{
    return Send(talker, smMode, sw,
                Present(key, keyLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreateChalResDESKeyApdu, keyRef, descriptorA, descriptorB, key,
                keyLength, smConditions, accessConditions);
}

// A change takes no condition arrays, so the flag rests on the key alone.
QOR_EXPORT int CNSCardChangeDESKey(void* talker, unsigned char smMode, unsigned char keyRef,
                                   unsigned char* key, unsigned int keyLength, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(key, keyLength), &IFactory::getCNSCardChangeDESKeyApdu,
                keyRef, key, keyLength);
}

// A null value is a request for FF filler, so only the blocks are required.
QOR_EXPORT int CNSCardCreatePrivateRSAModKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char descriptor,
                                             unsigned char* value, unsigned int valueLength,
                                             unsigned char* smConditions,
                                             unsigned char* accessConditions, unsigned short* sw)
{
    // value and valueLength are forwarded as a pair whatever value holds, and Blocks alone sets
    // the flag.
    return Send(talker, smMode, sw, Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePrivateRSAModKeyApdu, keyRef, descriptor, value,
                valueLength, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreatePrivateRSAExpKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char descriptor,
                                             unsigned char* value, unsigned int valueLength,
                                             unsigned char* smConditions,
                                             unsigned char* accessConditions, unsigned short* sw)
{
    // Same rule as the private modulus: value lies outside the flag, which only Blocks decides.
    return Send(talker, smMode, sw, Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePrivateRSAExpKeyApdu, keyRef, descriptor, value,
                valueLength, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreatePublicRSAModKey(void* talker, unsigned char smMode,
                                            unsigned char keyRef, unsigned char descriptor,
                                            unsigned char* value, unsigned int valueLength,
                                            unsigned char* smConditions,
                                            unsigned char* accessConditions, unsigned short* sw)
{
    // The public modulus follows the same pattern: a null value does not affect the flag, and only
    // the condition blocks do.
    return Send(talker, smMode, sw, Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePublicRSAModKeyApdu, keyRef, descriptor, value,
                valueLength, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreatePublicRSAExpKey(void* talker, unsigned char smMode,
                                            unsigned char keyRef, unsigned char descriptor,
                                            unsigned char* value, unsigned int valueLength,
                                            unsigned char* smConditions,
                                            unsigned char* accessConditions, unsigned short* sw)
{
    // Public exponent, with the same check shape: value and valueLength are passed on but not
    // tested.
    return Send(talker, smMode, sw, Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePublicRSAExpKeyApdu, keyRef, descriptor, value,
                valueLength, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardChangePrivateRSAModKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char* value,
                                             unsigned int valueLength, unsigned short* sw)
{
    // Unlike the create functions above, a change is gated on the value, so Present(value,
    // valueLength) is the whole flag.
    return Send(talker, smMode, sw, Present(value, valueLength),
                &IFactory::getCNSCardChangePrivateRSAModKeyApdu, keyRef, value, valueLength);
}

QOR_EXPORT int CNSCardChangePrivateRSAExpKey(void* talker, unsigned char smMode,
                                             unsigned char keyRef, unsigned char* value,
                                             unsigned int valueLength, unsigned short* sw)
{
    // Same as CNSCardChangePrivateRSAModKey, for the exponent.
    return Send(talker, smMode, sw, Present(value, valueLength),
                &IFactory::getCNSCardChangePrivateRSAExpKeyApdu, keyRef, value, valueLength);
}

// Null 93, 91 and 92 parts are FF filler; the 90 part has no such meaning.
QOR_EXPORT int CNSCardChangePrivateRSAModKey2(void* talker, unsigned char smMode,
                                              unsigned char keyRef, unsigned char* part93,
                                              unsigned int length93, unsigned char* part91,
                                              unsigned int length91, unsigned char* part92,
                                              unsigned int length92, unsigned char* part90,
                                              unsigned int length90, unsigned short* sw)
{
    // Only part90 feeds the flag, and the other three pairs are passed as they are. Parts are
    // forwarded in the signature's order 93, 91, 92, 90, each pointer followed by its length.
    // Example: part93 null with length93 0 has no effect on the flag at all.
    return Send(talker, smMode, sw, Present(part90, length90),
                &IFactory::getCNSCardChangePrivateRSAModKey2Apdu, keyRef, part93, length93, part91,
                length91, part92, length92, part90, length90);
}

// The exponent's bytes are never read: only its length is sent.
QOR_EXPORT int CNSCardGenerateRSAKeyPair(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned short parameters,
                                         unsigned char* exponent, unsigned int exponentLength,
                                         unsigned short* sw)
{
    // The flag is fixed at true, so keyRef, parameters, exponent and exponentLength all reach the
    // factory without any check here.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardGenerateRSAKeyPairApdu, keyRef,
                parameters, exponent, exponentLength);
}

QOR_EXPORT int CNSCardRsaGetKeyData(void* talker, unsigned char smMode, unsigned char reference,
                                    unsigned char selector, unsigned char* reply,
                                    unsigned int* replyLength, unsigned short* sw)
{
    // reference and selector are single bytes forwarded as given. The DataReply here has two
    // fields, while CNSCardECCGetKeyData adds a third set to true.
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength},
                 &IFactory::getCNSCardRsaGetKeyData, reference, selector);
}

QOR_EXPORT int CNSCardRSASign(void* talker, unsigned char smMode, unsigned char key,
                              unsigned char* data, unsigned int length, unsigned char* reply,
                              unsigned int* replyLength, unsigned short* sw)
{
    // key and the data go to the factory in that order, and Present(data, length) gates the
    // command. The result comes back through the DataReply.
    return Fetch(talker, smMode, sw, Present(data, length), DataReply{reply, replyLength},
                 &IFactory::getCNSCardRSASignApdu, key, data, length);
}

QOR_EXPORT int CNSCardRSAEncrypt(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw)
{
    // The DataReply gets a third initializer, true, which CNSCardRSADecrypt does not set. The ECC
    // key-data and shared-key reads use the same three-field form.
    return Fetch(talker, smMode, sw, Present(data, length), DataReply{reply, replyLength, true},
                 &IFactory::getCNSCardRSAEncryptApdu, data, length);
}

QOR_EXPORT int CNSCardRSADecrypt(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw)
{
    // Takes the same arguments as CNSCardRSAEncrypt, but its DataReply omits the third field.
    return Fetch(talker, smMode, sw, Present(data, length), DataReply{reply, replyLength},
                 &IFactory::getCNSCardRSADecryptApdu, data, length);
}

QOR_EXPORT int CNSCardRSADecryptSMKeys(void* talker, unsigned char smMode,
                                       unsigned char* cryptogram, unsigned int length,
                                       unsigned short* sw)
{
    // Unlike CNSCardRSADecrypt, this is a Send: the cryptogram is forwarded with its length, and
    // the caller supplies no reply buffer.
    return Send(talker, smMode, sw, Present(cryptogram, length),
                &IFactory::getCNSCardRSADecryptSMkeysApdu, cryptogram, length);
}

QOR_EXPORT int CNSCardCreateECCCurveDataFile(
    void* talker, unsigned char smMode, unsigned char curveRef, unsigned char* part90,
    unsigned int length90, unsigned char* part91, unsigned int length91, unsigned char* part92,
    unsigned int length92, unsigned char* part93, unsigned int length93, unsigned char* part95,
    unsigned int length95, unsigned char* smConditions, unsigned char* accessConditions,
    unsigned short* sw)
{
    // Every part must pass Present and both blocks must pass Blocks. The chain runs left to right
    // and stops at the first failing check. Example: an empty part93 makes present false before
    // part95 or the blocks are looked at.
    const bool present = Present(part90, length90) && Present(part91, length91) &&
                         Present(part92, length92) && Present(part93, length93) &&
                         Present(part95, length95) && Blocks(smConditions, accessConditions);
    // Parts go to the factory in ascending order 90, 91, 92, 93, 95, each followed by its length,
    // and then the two condition arrays.
    return Send(talker, smMode, sw, present, &IFactory::getCNSCardCreateECCCurveDataFileApdu,
                curveRef, part90, length90, part91, length91, part92, length92, part93, length93,
                part95, length95, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreatePrivateECCKey(void* talker, unsigned char smMode,
                                          unsigned char keyRef, unsigned char descriptor,
                                          unsigned char objectClass, unsigned char* key,
                                          unsigned int keyLength, unsigned char curveA,
                                          unsigned char curveB, unsigned char* smConditions,
                                          unsigned char* accessConditions, unsigned short* sw)
{
    // Besides descriptor, the private key takes objectClass, which CNSCardCreatePublicECCKey
    // lacks, and the curve bytes curveA and curveB. Only the key and the blocks are checked.
    return Send(talker, smMode, sw,
                Present(key, keyLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePrivateECCKeyApdu, keyRef, descriptor, objectClass, key,
                keyLength, curveA, curveB, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardCreatePublicECCKey(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned char descriptor,
                                         unsigned char* key, unsigned int keyLength,
                                         unsigned char curveA, unsigned char curveB,
                                         unsigned char* smConditions,
                                         unsigned char* accessConditions, unsigned short* sw)
{
    // Same checks as the private ECC key. The factory gets descriptor, the key and its length,
    // then curveA and curveB, with no object class.
    return Send(talker, smMode, sw,
                Present(key, keyLength) && Blocks(smConditions, accessConditions),
                &IFactory::getCNSCardCreatePublicECCKeyApdu, keyRef, descriptor, key, keyLength,
                curveA, curveB, smConditions, accessConditions);
}

QOR_EXPORT int CNSCardChangePrivateECCKey(void* talker, unsigned char smMode,
                                          unsigned char keyRef, unsigned char* value,
                                          unsigned int valueLength, unsigned short* sw)
{
    // A change carries only the value, so its Present check is the whole flag.
    return Send(talker, smMode, sw, Present(value, valueLength),
                &IFactory::getCNSCardChangePrivateECCKeyApdu, keyRef, value, valueLength);
}

QOR_EXPORT int CNSCardChangePublicECCKey(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned char* value,
                                         unsigned int valueLength, unsigned short* sw)
{
    // Public counterpart of CNSCardChangePrivateECCKey, with the same single check.
    return Send(talker, smMode, sw, Present(value, valueLength),
                &IFactory::getCNSCardChangePublicECCKeyApdu, keyRef, value, valueLength);
}

QOR_EXPORT int CNSCardGenerateECCKeyPair(void* talker, unsigned char smMode,
                                         unsigned char keyRef, unsigned short* sw)
{
    // Only keyRef is sent. Unlike CNSCardGenerateRSAKeyPair, there are no parameters or exponent,
    // and the flag is true.
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardGenerateECCKeyPairApdu, keyRef);
}

QOR_EXPORT int CNSCardECCGetKeyData(void* talker, unsigned char smMode, unsigned char reference,
                                    unsigned char selector, unsigned char* reply,
                                    unsigned int* replyLength, unsigned short* sw)
{
    // Uses the three-field DataReply like CNSCardRSAEncrypt, whereas CNSCardRsaGetKeyData uses
    // two. reference and selector pass through unchanged.
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength, true},
                 &IFactory::getCNSCardECCGetKeyDataApdu, reference, selector);
}

QOR_EXPORT int CNSCardECCGetSharedKey(void* talker, unsigned char smMode, unsigned char* data,
                                      unsigned int length, unsigned char* reply,
                                      unsigned int* replyLength, unsigned short* sw)
{
    // The caller's data is the only input that is checked, and the result comes back through a
    // three-field DataReply with true as its third field.
    return Fetch(talker, smMode, sw, Present(data, length), DataReply{reply, replyLength, true},
                 &IFactory::getCNSCardECCGetSharedKeyApdu, data, length);
}

// Missing data are the command's to refuse (22), so they are not tested here.
QOR_EXPORT int CNSCardHashWithAlgorithm(void* talker, unsigned char smMode,
                                        unsigned char algorithm, unsigned char* data,
                                        unsigned int length, unsigned char* reply,
                                        unsigned int* replyLength, unsigned short* sw)
{
    // The flag is true whatever data holds. This DataReply is the only one with a fourth field,
    // set to true, and its third field is false. algorithm, data and length reach the factory in
    // that order.
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength, false, true},
                 &IFactory::getCNSCardHashWithAlgorithmApdu, algorithm, data, length);
}
