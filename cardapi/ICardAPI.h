// The card interface a token holds: IBaseCardAPI (what every card offers the
// generic token) and ICardAPI (the whole set of card operations). Every
// operation reaches the card through the exported card-command functions and
// throws a ckExcept subclass when the card or the transport fails (see
// StatusTable.h); arguments that cannot be right (a null buffer, a length the
// card cannot take) are refused with ckeArgumentsBad, ckeDataLenRange or
// ckePinLenRange before anything is sent.
//
// Lengths are in bytes. Identifiers (IFID) name where a file or security
// object lives; PIN, key and ticket buffers are the caller's and are only
// read.
#pragma once

#include "cardapi/AccessCondition.h"
#include "cardapi/FID.h"
#include "platform/ckExcept.h"
#include "platform/cryptoki.h"

// A creation that finds its file or key object already on the card. Every
// caller still sees CKR_DEVICE_ERROR; one that can clear the way tells it
// apart by its class.
class ckeCardObjectExists : public ckeDeviceError {
};

class IPKCSObject;
class IObjectId;

class IBaseCardAPI {
public:
    // How a key object's use is protected by secure messaging (the token's
    // access-condition builder turns it into the 16 condition bytes).
    enum ESMTypes { SMNone = 0, SMType4 = 4, SMType6 = 6, SMType8 = 8 };

    // Opens a secure-messaging session for its lifetime (only when `open`);
    // sessions nest.
    class CSecureMessaging {
    public:
        explicit CSecureMessaging(IBaseCardAPI& api, bool open = true) : m_api(api), m_open(open)
        {
            if (m_open)
                m_api.StartSecureMessaging();
        }
        ~CSecureMessaging()
        {
            if (m_open)
                m_api.EndSecureMessaging();
        }
        CSecureMessaging(const CSecureMessaging&) = delete;
        CSecureMessaging& operator=(const CSecureMessaging&) = delete;

    private:
        IBaseCardAPI& m_api;
        bool m_open;
    };

    virtual ~IBaseCardAPI() {}

    // Sessions nest; only the outermost Start and End reach the card. End
    // never throws.
    virtual void StartSecureMessaging() = 0;
    virtual void EndSecureMessaging() = 0;

    virtual bool CardSupportsPublicEncryptRSAkey() { return true; }
    virtual void GenerateSMKey() = 0;
    virtual void GetDSPINRemainingAttempts(unsigned char& tries) = 0;
    virtual void GetDSPUKRemainingAttempts(unsigned char& tries) = 0;
    virtual void GetRSAModulusAndPubExp(const IFID& key, unsigned char* modulus,
                                        unsigned long* modulusLength, unsigned char* exponent,
                                        unsigned long* exponentLength) = 0;
    virtual bool IsDeactivated(const IFID& df) = 0;
    virtual bool PinExists(const IFID& pin) = 0;
    virtual void SecureVerifyPIN(const IFID& pin, const unsigned char* value,
                                 unsigned long length) = 0;
    virtual void UpdateBinaryAtomically(const IFID& file, unsigned short offset,
                                        unsigned short length, const unsigned char* data) = 0;
    virtual void UpdateHPKCAtomically(const IFID& file, unsigned int cacheCounter,
                                      const unsigned char* id, unsigned long idLength,
                                      const unsigned char* label, unsigned long labelLength,
                                      const unsigned char* modulus, unsigned long modulusLength,
                                      const unsigned char* exponent, unsigned long exponentLength,
                                      const IEFAccessCondition* ac, bool ds) = 0;
    virtual void VerifyAndDeriveTicket(const IFID& pin, const unsigned char* value,
                                       unsigned long length, unsigned char* ticket,
                                       unsigned long* ticketLength, bool, bool,
                                       unsigned char freshness) = 0;
    virtual void VerifyBioTicket(const IFID& bio, const unsigned char* ticket,
                                 unsigned long length) = 0;
    virtual void ExternalAuthenticateAndDeriveTicket(const IFID& key, const unsigned char* value,
                                                     unsigned long length, unsigned char* ticket,
                                                     unsigned long* ticketLength,
                                                     unsigned char freshness) = 0;
};

class ICardAPI : public IBaseCardAPI {
public:
    // ---- files ----
    virtual void SelectMF() = 0;
    virtual void SelectEF(const IFID& file) = 0;
    virtual unsigned long GetFileSize(const IFID& file) = 0;
    // Reads at most *length bytes from offset, in as many commands as the
    // talker needs, stopping at the end of the file; *length := bytes read.
    virtual void ReadBinary(const IFID& file, unsigned short offset, unsigned short* length,
                            unsigned char* buffer) = 0;
    virtual void UpdateBinary(const IFID& file, unsigned short offset, unsigned short length,
                              const unsigned char* data, bool flag) = 0;
    virtual void WriteBinary(const IFID& file, unsigned short offset, unsigned short length,
                             const unsigned char* data) = 0;
    virtual void CreateBinary(const IFID& file, unsigned short size,
                              const IEFAccessCondition& ac) = 0;
    virtual void CreateCyclicRecord(const IFID& file, unsigned short totalSize,
                                    unsigned char recordSize, const IEFAccessCondition& ac) = 0;
    virtual void AppendRecord(const IFID& file, unsigned long length, const unsigned char* data,
                              bool flag) = 0;
    virtual void DeleteFile(const IFID& file) = 0;
    virtual void ActivateDF(const IFID& df) = 0;
    virtual void DeactivateDF(const IFID& df) = 0;
    virtual unsigned long GetFreeMemory() = 0;
    virtual unsigned long GetFreeContigMemory() = 0;

    // ---- PINs, tickets, authentication ----
    virtual void VerifyPIN(const IFID& pin, const unsigned char* value, unsigned long length) = 0;
    virtual void VerifyPINAndGetTicket(const IFID& pin, const unsigned char* value,
                                       unsigned long length, unsigned char* ticket,
                                       unsigned int* ticketLength) = 0;
    virtual void SecureVerifyPINAndGetTicket(const IFID& pin, const unsigned char* value,
                                             unsigned long length, unsigned char* ticket,
                                             unsigned long* ticketLength) = 0;
    virtual void VerifyTicket(const IFID& pin, const unsigned char* ticket,
                              unsigned long length) = 0;
    virtual void ChangePIN(const IFID& pin, const unsigned char* newValue, unsigned long length,
                           bool, const unsigned char*, unsigned long, const unsigned char*,
                           unsigned long) = 0;
    virtual bool CanBeUnlocked(const IFID& pin) = 0;
    virtual void InvalidatePIN(CK_USER_TYPE user) = 0;
    virtual void InvalidatePINByFID2(unsigned char level, const IFID& pin) = 0;
    virtual CK_FLAGS GetPINRemainingAttempts(unsigned long userType, bool) = 0;
    virtual void GetUserPINRemainingAttempts(unsigned char* out, unsigned long length) = 0;
    virtual void GetSOPINRemainingAttempts(unsigned char* out, unsigned long length,
                                           bool challengeResponse) = 0;
    virtual void GetDSPINRemainingAttemptsSecured(unsigned char& tries) = 0;
    virtual bool IsSOPINChalResp() = 0;
    virtual void ExternalAuthenticate(const unsigned char* data, unsigned long length,
                                      const IFID* key) = 0;
    virtual void ExternalAuthenticateAndGetTicket(const unsigned char* data, unsigned long length,
                                                  unsigned char* ticket,
                                                  unsigned long* ticketLength, const IFID* key) = 0;

    // ---- biometrics ----
    virtual bool CardOSSupportsBiometric() = 0;
    virtual void GetBiometricKeyPublicData(unsigned char finger, unsigned char* buffer,
                                           unsigned int* length) = 0;
    virtual void GetFinger(bool fingers[10]) = 0;
    virtual void RemoveFingers(const bool fingers[10]) = 0;

    // ---- keys ----
    virtual unsigned long GetMaxRSAPublicKeySizeInBits() = 0;
    virtual unsigned long GetSymmetricKeyLen(const IFID& key) = 0;
    virtual IFID* GetFIDOfKeyObject(IPKCSObject* object) = 0;
    // Every identifier names an RSA key unless a card API knows better.
    virtual bool IsIdOfRSAKey(const IObjectId&) { return true; }
    virtual bool CardSupportsRsaCrt(bool ds) = 0;
    virtual void GetRandom(unsigned long length, unsigned char* buffer) = 0;
    virtual void GetRSAModulus(const IFID& key, unsigned char* buffer, unsigned long* length) = 0;
    virtual void GetRSAPubExp(const IFID& key, unsigned char* buffer, unsigned long* length) = 0;
    virtual void CreateDESKey(const IFID& key, const unsigned char* value, unsigned long length,
                              bool extractable) = 0;
    virtual void CreateAESKey(const IFID& key, const unsigned char* value, unsigned long length,
                              bool extractable) = 0;
    virtual void CreateDivDESKey(const IFID& key, const unsigned char* value, unsigned long length,
                                 bool extractable) = 0;
    virtual void CreatePublicRSAKey(const IFID& key, const unsigned char* modulus,
                                    unsigned long modulusLength, const unsigned char* exponent,
                                    unsigned long exponentLength,
                                    const IIEFAccessCondition* ac) = 0;
    virtual void CreatePrivateRSAKey2(
        const IFID& key, const unsigned char* modulus, unsigned long modulusLength,
        const unsigned char* publicExponent, unsigned long publicExponentLength,
        const unsigned char* privateExponent, unsigned long privateExponentLength,
        const unsigned char* data, unsigned long dataLength, const IIEFAccessCondition* ac, bool ds,
        const unsigned char* signaturePin, unsigned long signaturePinLength) = 0;
    virtual void CreatePrivateCRTRSAKey(const IFID& key, const unsigned char* publicExponent,
                                        unsigned long publicExponentLength,
                                        const unsigned char* modulus, unsigned long modulusLength,
                                        const unsigned char* pq, unsigned long pqLength,
                                        const unsigned char* crt, unsigned long crtLength,
                                        const unsigned char* data, unsigned long dataLength,
                                        const IIEFAccessCondition* ac, bool ds) = 0;
    virtual void GenerateRSAKeyPair(const IFID& publicKey, const IFID& privateKey,
                                    unsigned long modulusLength, const unsigned char* exponent,
                                    unsigned long exponentLength, const unsigned char* data,
                                    unsigned long dataLength, const IIEFAccessCondition* privateAc,
                                    const IIEFAccessCondition* publicAc) = 0;
    virtual void CreateHPKC(const IFID& file, unsigned int cacheCounter, const unsigned char* id,
                            unsigned long idLength, const unsigned char* label,
                            unsigned long labelLength, const unsigned char* modulus,
                            unsigned long modulusLength, const unsigned char* exponent,
                            unsigned long exponentLength, const IEFAccessCondition& ac,
                            bool ds) = 0;
};
