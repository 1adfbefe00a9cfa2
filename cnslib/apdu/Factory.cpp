/*
 * Builds the command objects the library hands out, each returned as a SmartPtr<CNSLib::IApdu>,
 * and keeps one process-wide Factory reached through IFactory::getInstance. getInstance and
 * releaseInstance share fact, instanceFlag and lockHandle, and both change them only while holding
 * the lock. The first getInstance constructs the instance in static storage, and releaseInstance
 * destroys it in place. Each get method passes its arguments, in the same order, to one command
 * constructor through make. An exception from that constructor, such as the parameter errors the
 * command files throw, reaches the caller and no handle is returned.
 */
#include "cnslib/apdu/Factory.h"

#include <new>
#include <utility>

#include "cnslib/apdu/Commands.h"

// The one Factory, or null before the first getInstance and after releaseInstance; when set it
// points into g_factoryStorage.
Factory* Factory::fact = nullptr;
// True between the construction in getInstance and the next releaseInstance; getInstance tests
// this flag, not fact, to decide whether to construct.
bool Factory::instanceFlag = false;
// Statically initialised, so it exists before any getInstance call and neither instance function
// destroys it; this one lock guards fact and instanceFlag together.
pthread_mutex_t Factory::lockHandle = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Releases the creation lock on every way out, an allocation failure
// included.
class CreationLock {
public:
    // Locks in the constructor, so the code after the guard's declaration runs with the mutex
    // held.
    explicit CreationLock(pthread_mutex_t& mutex) : m_mutex(mutex) { pthread_mutex_lock(&m_mutex); }
    // Unlocks when the guard leaves scope, on a normal return or on an exception from Factory's
    // constructor.
    ~CreationLock() { pthread_mutex_unlock(&m_mutex); }
    // Not copyable: a copy would unlock the same mutex a second time when it went.
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;

private:
    // A reference, so the guard acts on the static lockHandle itself.
    pthread_mutex_t& m_mutex;
};

// A new command in a handle of its own. A constructor that throws frees the
// object's memory before the exception leaves.
template <class Command, class... Arguments>
SmartPtr<CNSLib::IApdu> make(Arguments&&... arguments)
{
    // If Command's constructor throws, for example MissingParametersError or
    // InvalidParametersError from the command files, the new-expression frees the memory and no
    // SmartPtr is made; std::forward hands each argument on with its own value category.
    return SmartPtr<CNSLib::IApdu>(new Command(std::forward<Arguments>(arguments)...));
}

}  // namespace

namespace {

// The one instance lives in static storage, never on the heap: unloading
// the module then leaves no block behind, whether or not it was released.
alignas(Factory) unsigned char g_factoryStorage[sizeof(Factory)];

}  // namespace

CNSLib::IFactory* CNSLib::IFactory::getInstance()
{
    // The lock makes the test and the construction one step, so two first callers cannot both
    // construct into the same storage.
    CreationLock lock(Factory::lockHandle);
    if (!Factory::instanceFlag) {
        // Placement new into the static array: no heap allocation, and the same storage is reused
        // after a release.
        Factory::fact = new (g_factoryStorage) Factory();
        Factory::instanceFlag = true;
    }
    // Every caller between two releases gets the same pointer.
    return Factory::fact;
}

void CNSLib::IFactory::releaseInstance()
{
    CreationLock lock(Factory::lockHandle);
    // The destructor runs in place, without delete, since the object sits in g_factoryStorage; a
    // second release finds fact null and only clears the two fields.
    if (Factory::fact != nullptr)
        Factory::fact->~Factory();
    // Pointers handed out earlier no longer name a live object after this; the next getInstance
    // constructs a fresh one at the same address.
    Factory::fact = nullptr;
    Factory::instanceFlag = false;
}

// The creation lock is statically initialised and outlives every instance,
// so that an instance can be made again after one was released.
Factory::~Factory() = default;

SmartPtr<CNSLib::IApdu> Factory::getGetChallengeApdu(unsigned char length)
{
    // Builds GetChallengeApdu from a one-byte length; getCNSCardGetChallengeApdu below builds a
    // different class from an unsigned int.
    return make<GetChallengeApdu>(length);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateBinaryEFApdu(unsigned short fileId,
                                                              unsigned short size,
                                                              unsigned char proprietary,
                                                              unsigned char* sm, unsigned char* ac)
{
    return make<CNSCreateBinaryEFApdu>(fileId, size, proprietary, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateDFApdu(unsigned short fileId, unsigned int size,
                                                        unsigned char proprietary,
                                                        unsigned char* name, unsigned int nameLen,
                                                        unsigned char* sm, unsigned char* ac)
{
    return make<CNSCardCreateDFApdu>(fileId, size, proprietary, name, nameLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePINApdu(
    unsigned char ref, unsigned char descriptorA, unsigned char descriptorB, unsigned char* pin,
    unsigned int pinLen, unsigned int descriptorZ, bool pad, unsigned char* sm, unsigned char* ac)
{
    // The PIN is padded inside the command constructor and its padded copy wiped before make
    // returns; only the low byte of descriptorZ reaches the descriptor.
    return make<CNSCardCreatePINApdu>(ref, descriptorA, descriptorB, pin, pinLen, descriptorZ, pad,
                                      sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateChalResDESKeyApdu(
    unsigned char ref, unsigned char descriptorA, unsigned char descriptorB, unsigned char* key,
    unsigned int keyLen, unsigned char* sm, unsigned char* ac)
{
    // The key goes under 8F after the object header and both condition blocks.
    return make<CNSCardCreateChalResDESKeyApdu>(ref, descriptorA, descriptorB, key, keyLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateSMKeyApdu(unsigned char ref,
                                                           unsigned char descriptorByte,
                                                           unsigned char* key, unsigned int keyLen,
                                                           unsigned char* sm, unsigned char* ac)
{
    // Gives the same bytes as getCNSCardCreateDESSMKeyApdu for the same arguments, both going
    // through the shared SM key body with object class 0x10.
    return make<CNSCardCreateSMKeyApdu>(ref, descriptorByte, key, keyLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateEmptySEApdu(unsigned char environment)
{
    // Both SE blocks are zero bytes, in the layout getCNSCardCreateSEApdu builds.
    return make<CNSCardCreateEmptySEApdu>(environment);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateSEApdu(unsigned char environment,
                                                        unsigned char* six, unsigned char* two)
{
    // six must point at 6 bytes and two at 2; the command reads exactly those counts.
    return make<CNSCardCreateSEApdu>(environment, six, two);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePINApdu(unsigned char ref, unsigned char* pin,
                                                         unsigned int pinLen, bool pad)
{
    // A null or empty PIN leaves the command without a body.
    return make<CNSCardChangePINApdu>(ref, pin, pinLen, pad);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePIN2Apdu(unsigned char ref,
                                                          unsigned char* currentPin,
                                                          unsigned int currentLen,
                                                          unsigned char* newPin,
                                                          unsigned int newLen, bool pad)
{
    // Either PIN may be missing; the one given is padded and sent alone.
    return make<CNSCardChangePIN2Apdu>(ref, currentPin, currentLen, newPin, newLen, pad);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardUnlockAndChangePINApdu(unsigned char ref,
                                                                  unsigned char* unblockingPin,
                                                                  unsigned int unblockingLen,
                                                                  unsigned char* newPin,
                                                                  unsigned int newLen, bool pad)
{
    // Same body shape as the two-PIN change: unblocking PIN first, then the new PIN, each padded
    // on its own.
    return make<CNSCardUnlockAndChangePINApdu>(ref, unblockingPin, unblockingLen, newPin, newLen,
                                               pad);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangeDESKeyApdu(unsigned char ref, unsigned char* data,
                                                            unsigned int dataLen)
{
    return make<CNSCardChangeDESKeyApdu>(ref, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardVerifyPINApdu(unsigned char ref, unsigned char* pin,
                                                         unsigned int pinLen, bool pad)
{
    return make<CNSCardVerifyPINApdu>(ref, pin, pinLen, pad);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardUnlockKeyApdu(unsigned char ref)
{
    // A header-only command with P2 = ref.
    return make<CNSCardUnlockKeyApdu>(ref);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardExternalAuthenticateApdu(unsigned char ref,
                                                                    unsigned char* data,
                                                                    unsigned int dataLen)
{
    // data is handed to setBodyIfAny as given, with no tag or length of its own.
    return make<CNSCardExternalAuthenticateApdu>(ref, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardInternalAuthenticateApdu(unsigned char ref,
                                                                    unsigned char* challenge,
                                                                    unsigned int challengeLen,
                                                                    unsigned char* further,
                                                                    unsigned int furtherLen)
{
    // challengeLen must be 0 or 8; the further bytes follow the challenge directly.
    return make<CNSCardInternalAuthenticateApdu>(ref, challenge, challengeLen, further, furtherLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateRecordApdu(
    unsigned short fileId, unsigned char descriptorByte, unsigned short size,
    unsigned char recordLength, unsigned char proprietary, unsigned char* sm, unsigned char* ac)
{
    return make<CNSCardCreateRecordApdu>(fileId, descriptorByte, size, recordLength, proprietary,
                                         sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateLogicalObjectApdu(
    unsigned char objectId, unsigned char* entries, unsigned char* joiners,
    unsigned short entryCount, unsigned char* sm, unsigned char* ac)
{
    return make<CNSCardCreateLogicalObjectApdu>(objectId, entries, joiners, entryCount, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePrivateRSAModKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char* value, unsigned int valueLen,
    unsigned char* sm, unsigned char* ac)
{
    // Object class 0x20 and descriptor start 22 00; the value goes under 8F with the nested
    // lengths rsaValuePart writes.
    return make<CNSCardCreatePrivateRSAModKeyApdu>(ref, descriptorByte, value, valueLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePrivateRSAExpKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char* value, unsigned int valueLen,
    unsigned char* sm, unsigned char* ac)
{
    // Object class 0x21 and descriptor start 02 00, with the same value layout as the modulus
    // command above.
    return make<CNSCardCreatePrivateRSAExpKeyApdu>(ref, descriptorByte, value, valueLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePublicRSAModKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char* value, unsigned int valueLen,
    unsigned char* sm, unsigned char* ac)
{
    // Object class 0x20 and descriptor start 21 0F; a null value goes out as FF bytes of valueLen.
    return make<CNSCardCreatePublicRSAModKeyApdu>(ref, descriptorByte, value, valueLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePublicRSAExpKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char* value, unsigned int valueLen,
    unsigned char* sm, unsigned char* ac)
{
    // Object class 0x21 and descriptor start 01 0F, built like the other three creation commands.
    return make<CNSCardCreatePublicRSAExpKeyApdu>(ref, descriptorByte, value, valueLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePrivateRSAModKeyApdu(unsigned char ref,
                                                                      unsigned char* value,
                                                                      unsigned int valueLen)
{
    // No value, or an empty one, gives a header-only command with P2 = ref; a value over 254 bytes
    // is refused.
    return make<CNSCardChangePrivateRSAModKeyApdu>(ref, value, valueLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePrivateRSAExpKeyApdu(unsigned char ref,
                                                                      unsigned char* value,
                                                                      unsigned int valueLen)
{
    // Same rules as the modulus change above: at most 254 value bytes, no body when empty.
    return make<CNSCardChangePrivateRSAExpKeyApdu>(ref, value, valueLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePrivateRSAModKey2Apdu(
    unsigned char ref, unsigned char* part93, unsigned int len93, unsigned char* part91,
    unsigned int len91, unsigned char* part92, unsigned int len92, unsigned char* part90,
    unsigned int len90)
{
    // When len93 is non-zero, part91 and part92 are not read at all; the four parts together must
    // fit the work buffer.
    return make<CNSCardChangePrivateRSAModKey2Apdu>(ref, part93, len93, part91, len91, part92,
                                                    len92, part90, len90);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGenerateRSAKeyPairApdu(unsigned char ref,
                                                                  unsigned short parameterWord,
                                                                  unsigned char* exponent,
                                                                  unsigned int exponentLen)
{
    // Only exponentLen reaches the body, as a bit count when over 3; the exponent pointer is
    // handed on but not placed in the command.
    return make<CNSCardGenerateRSAKeyPairApdu>(ref, parameterWord, exponent, exponentLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateDESKeyApdu(unsigned char ref, unsigned char* key,
                                                            unsigned int keyLen, unsigned char* sm,
                                                            unsigned char* ac)
{
    // The DES key follows the sm block and the ac block, in that order, under 8F.
    return make<CNSCardCreateDESKeyApdu>(ref, key, keyLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardManageACApdu(unsigned char* name, unsigned int nameLen,
                                                        unsigned char* sm, unsigned char* ac)
{
    return make<CNSCardManageACApdu>(name, nameLen, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardManageACBSOApdu(unsigned char objectClass,
                                                           unsigned char objectId,
                                                           unsigned char* sm, unsigned char* ac)
{
    return make<CNSCardManageACBSOApdu>(objectClass, objectId, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardManageSMApdu(unsigned char* data, unsigned int dataLen)
{
    // data is wrapped under tag CB.
    return make<CNSCardManageSMApdu>(data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardManageSEApdu(unsigned char environment)
{
    // environment becomes P2; the command has no body.
    return make<CNSCardManageSEApdu>(environment);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSetSEKeyApdu(unsigned char ref,
                                                        unsigned short templateWord)
{
    // P2 carries HiByte(templateWord); the body is LoByte(templateWord), 01 and ref.
    return make<CNSCardSetSEKeyApdu>(ref, templateWord);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardRSADecryptApdu(unsigned char* data, unsigned int dataLen)
{
    // The body is a 00 byte followed by data, and applyLe runs.
    return make<CNSCardRSADecryptApdu>(data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardRSADecryptSMkeysApdu(unsigned char* data,
                                                                unsigned int dataLen)
{
    // The body holds at least the 00 byte, even with no data; applyLe is not called.
    return make<CNSCardRSADecryptSMKeysApdu>(data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardRSAEncryptApdu(unsigned char* data, unsigned int dataLen)
{
    // data goes to the body through copied, and applyLe runs.
    return make<CNSCardRSAEncryptApdu>(data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardRSASignApdu(unsigned char unused, unsigned char* data,
                                                       unsigned int dataLen)
{
    // The first argument is handed on, but the command never reads it.
    return make<CNSCardRSASignApdu>(unused, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectMFApdu()
{
    return make<CNSCardSelectMFApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectKeyApdu(unsigned short keyId)
{
    return make<CNSCardSelectKeyApdu>(keyId);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectBSOApdu(unsigned short objectId,
                                                         unsigned char responseType)
{
    return make<CNSCardSelectBSOApdu>(objectId, responseType);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectApdu(unsigned short fileId,
                                                      unsigned char responseType)
{
    return make<CNSCardSelectApdu>(fileId, responseType);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectByNameApdu(unsigned char* name,
                                                            unsigned int nameLen,
                                                            unsigned char responseType)
{
    return make<CNSCardSelectByNameApdu>(name, nameLen, responseType);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectWithPathApdu(unsigned char* path,
                                                              unsigned int pathLen,
                                                              unsigned char responseType)
{
    return make<CNSCardSelectWithPathApdu>(path, pathLen, responseType);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardSelectParentApdu()
{
    return make<CNSCardSelectParentApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardDeleteFileApdu(unsigned short fileId)
{
    return make<CNSCardDeleteFileApdu>(fileId);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardDeleteBSOApdu(unsigned short objectId)
{
    return make<CNSCardDeleteBSOApdu>(objectId);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardDeleteDFApdu(unsigned char* name, unsigned int nameLen)
{
    return make<CNSCardDeleteDFApdu>(name, nameLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardUpdateBinaryApdu(unsigned char replyFlag,
                                                            unsigned short offset,
                                                            unsigned char* data,
                                                            unsigned int dataLen)
{
    return make<CNSCardUpdateBinaryApdu>(replyFlag, offset, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardReadBinaryApdu(unsigned short offset,
                                                          unsigned short length)
{
    return make<CNSCardReadBinaryApdu>(offset, length);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardReadRecordApdu(unsigned char record,
                                                          bool firstOccurrence,
                                                          unsigned short length)
{
    return make<CNSCardReadRecordApdu>(record, firstOccurrence, length);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardReadRecordNextApdu(unsigned char unused,
                                                              unsigned short length)
{
    return make<CNSCardReadRecordNextApdu>(unused, length);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardAppendTLVRecordApdu(unsigned char tag,
                                                               unsigned char* value,
                                                               unsigned int valueLen)
{
    return make<CNSCardAppendTLVRecordApdu>(tag, value, valueLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardAppendRecordApdu(unsigned char* data,
                                                            unsigned int dataLen)
{
    return make<CNSCardAppendRecordApdu>(data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardUpdateRecordApdu(unsigned char record,
                                                            unsigned char* data,
                                                            unsigned int dataLen)
{
    return make<CNSCardUpdateRecordApdu>(record, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardEraseRecordApdu(unsigned char record)
{
    return make<CNSCardEraseRecordApdu>(record);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGetChallengeApdu(unsigned int length)
{
    // A different class from the one getGetChallengeApdu builds, taking an unsigned int length.
    return make<CNSCardGetChallengeApdu>(length);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGetDataApdu(unsigned short number)
{
    return make<CNSCardGetDataApdu>(number);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardPutDataApdu(unsigned char number, unsigned char* data,
                                                       unsigned int dataLen)
{
    return make<CNSCardPutDataApdu>(number, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGetSerialNumberApdu()
{
    return make<CNSCardGetSerialNumberApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGetChildDFsApdu(unsigned char p2)
{
    return make<CNSCardGetChildDFsApdu>(p2);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGetChildEFsApdu(unsigned char p2)
{
    return make<CNSCardGetChildEFsApdu>(p2);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardRsaGetKeyData(unsigned char ref, unsigned char selector)
{
    // A non-zero selector gives P1 00 and zero gives P1 01; P2 is ref.
    return make<CNSCardRsaGetKeyDataApdu>(ref, selector);
}

SmartPtr<CNSLib::IApdu> Factory::getCardOSResetSecurityStatusApdu()
{
    return make<CardOSResetSecurityStatusApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardClearSecurityStatusApdu(unsigned char p1,
                                                                   unsigned char* data,
                                                                   unsigned int dataLen)
{
    return make<CNSCardClearSecurityStatusApdu>(p1, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGiveRandomApdu(unsigned char* random, unsigned int count)
{
    return make<CNSCardGiveRandomApdu>(random, count);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardEraseCardApdu()
{
    return make<CNSCardEraseCardApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardActivateApdu()
{
    return make<CNSCardActivateApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardDeactivateApdu()
{
    return make<CNSCardDeactivateApdu>();
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardHashWithAlgorithmApdu(unsigned char algorithm,
                                                                 unsigned char* data,
                                                                 unsigned int dataLen)
{
    // Throws MissingParametersError for null or empty data, so no handle is returned then.
    return make<CNSCardHashWithAlgorithmApdu>(algorithm, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateECCCurveDataFileApdu(
    unsigned char ref, unsigned char* data1, unsigned int len1, unsigned char* data2,
    unsigned int len2, unsigned char* data3, unsigned int len3, unsigned char* data4,
    unsigned int len4, unsigned char* data5, unsigned int len5, unsigned char* sm,
    unsigned char* ac)
{
    // All five data pieces go into one curve template under object class 0xEC with a fixed
    // descriptor; a template the coder refuses surfaces as InvalidParametersError.
    return make<CNSCardCreateECCCurveDataFileApdu>(ref, data1, len1, data2, len2, data3, len3,
                                                   data4, len4, data5, len5, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePublicECCKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char* key, unsigned int keyLen,
    unsigned char curveA, unsigned char curveB, unsigned char* sm, unsigned char* ac)
{
    // The key and both curve bytes form a public-key template after the header and condition
    // blocks; descriptorByte appears at positions 1 and 3.
    return make<CNSCardCreatePublicECCKeyApdu>(ref, descriptorByte, key, keyLen, curveA, curveB, sm,
                                               ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreatePrivateECCKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char objectClass, unsigned char* key,
    unsigned int keyLen, unsigned char curveA, unsigned char curveB, unsigned char* sm,
    unsigned char* ac)
{
    // curveB is widened to unsigned short for the constructor, which hands LoByte of it to the
    // template.
    return make<CNSCardCreatePrivateECCKeyApdu>(ref, descriptorByte, objectClass, key, keyLen,
                                                curveA, curveB, sm, ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePublicECCKeyApdu(unsigned char ref,
                                                                  unsigned char* data,
                                                                  unsigned int dataLen)
{
    return make<CNSCardChangePublicECCKeyApdu>(ref, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangePrivateECCKeyApdu(unsigned char ref,
                                                                   unsigned char* data,
                                                                   unsigned int dataLen)
{
    return make<CNSCardChangePrivateECCKeyApdu>(ref, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardECCGetKeyDataApdu(unsigned char ref,
                                                             unsigned char selector)
{
    // Same P1 rule as the RSA key data command: a non-zero selector gives 00, zero gives 01.
    return make<CNSCardECCGetKeyDataApdu>(ref, selector);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardECCGetSharedKeyApdu(unsigned char* data,
                                                               unsigned int dataLen)
{
    // data is handed to setBodyIfAny, and applyLe runs whether or not data was given.
    return make<CNSCardECCGetSharedKeyApdu>(data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGenerateECCKeyPairApdu(unsigned char ref)
{
    // Body 20, ref and a zero word; nothing else.
    return make<CNSCardGenerateECCKeyPairApdu>(ref);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateBiometricKeyApdu(
    unsigned char ref, unsigned char descriptorByte, unsigned char* deviceName,
    unsigned int deviceNameLen, unsigned char* sm, unsigned char* ac)
{
    // The template carries the device name with no private or public data; a refused name length
    // surfaces as InvalidParametersError.
    return make<CNSCardCreateBiometricKeyApdu>(ref, descriptorByte, deviceName, deviceNameLen, sm,
                                               ac);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardChangeBiometricKeyApdu(
    unsigned char ref, unsigned char finger, unsigned char* deviceName, unsigned int deviceNameLen,
    unsigned char* privateData, unsigned int privateLen, unsigned char* publicData,
    unsigned int publicLen)
{
    // The template is encoded straight into the command's data field, not through the work buffer,
    // and its encoded octets are wiped afterwards.
    return make<CNSCardChangeBiometricKeyApdu>(ref, finger, deviceName, deviceNameLen, privateData,
                                               privateLen, publicData, publicLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardDeleteBiometricFingerApdu(unsigned char ref,
                                                                     unsigned char finger)
{
    // Sends a template naming only the finger, with empty name, private and public data.
    return make<CNSCardDeleteBiometricFingerApdu>(ref, finger);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardVerifyBiometricWithTicketApdu(unsigned char ref,
                                                                         unsigned char finger,
                                                                         unsigned char* data,
                                                                         unsigned int dataLen)
{
    // finger must be at most 0x0F; it fills the high nibble of P1, and applyLe runs.
    return make<CNSCardVerifyBiometricWithTicketApdu>(ref, finger, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardTestBiometricTicketApdu(unsigned char ref,
                                                                   unsigned char finger,
                                                                   unsigned char* data,
                                                                   unsigned int dataLen)
{
    // Same header and body as the verify command above, but applyLe is not called.
    return make<CNSCardTestBiometricTicketApdu>(ref, finger, data, dataLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardUseBiometricTicketApdu(unsigned char ref,
                                                                  unsigned char* ticket,
                                                                  unsigned int ticketLen)
{
    // ticket is the whole body; P2 = ref.
    return make<CNSCardUseBiometricTicketApdu>(ref, ticket, ticketLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardExtAuthBiometricTicketApdu(unsigned char ref,
                                                                      unsigned char* ticket,
                                                                      unsigned int ticketLen)
{
    // Builds the same class from the same arguments as getCNSCardUseBiometricTicketApdu, so the
    // two commands are byte for byte alike.
    return make<CNSCardUseBiometricTicketApdu>(ref, ticket, ticketLen);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardGetPublicBiometricDataApdu(unsigned char finger)
{
    // Body 8A 01 and the finger, and applyLe runs.
    return make<CNSCardGetPublicBiometricDataApdu>(finger);
}

SmartPtr<CNSLib::IApdu> Factory::getCNSCardCreateDESSMKeyApdu(unsigned char ref,
                                                              unsigned char descriptorByte,
                                                              unsigned char* key,
                                                              unsigned int keyLen,
                                                              unsigned char* sm, unsigned char* ac)
{
    // Same body as getCNSCardCreateSMKeyApdu for the same arguments.
    return make<CNSCardCreateDESSMKeyApdu>(ref, descriptorByte, key, keyLen, sm, ac);
}
