// The card-file-system side of a token: storage, login, PIN and token
// information operations that the object layer and the Cryptoki frame reach.
// Every operation is pure; failures are thrown as ckExcept subclasses.
#pragma once

#include <vector>

#include "platform/ckExcept.h"
#include "platform/cryptoki.h"

class IPKCSObject;
class IObjectFactory;
class IObjectId;
class ISession;
class CAttribute;
struct qorVerifyData;

// Operations without a body here are pure; those with one are the defaults
// a token that has nothing better keeps.

class IFileSystem {
public:
    // The object's type on the card; its value is also the class byte of
    // object ids (high byte of the id).
    enum ObjectType_t {
        NoObjectType = 0,
        PublicKeyObject = 0x100,
        PrivateKeyObject = 0x200,
        SecretKeyObject = 0x300,
        X509CertificateObject = 0x400,
        X509AttributeCertificateObject = 0x500,
        DataObject = 0x600
    };

    virtual ~IFileSystem() {}

    // --- Token state and information -------------------------------------
    // Turns the card into a fresh token (C_InitToken): SO key or null, its
    // length, the 32-byte label; the last two are not used.
    virtual void Initialize(unsigned char* soKey, unsigned long soKeyLen, unsigned char* label,
                            unsigned char* unused1, unsigned int* unused2) = 0;
    // Empties the card's token content (the card-specific token knows how).
    virtual void WipeCard() = 0;
    virtual void CheckValidity() = 0;
    // The card or the init-token version changed: back to the state of a
    // token in recognition; version is the slot's new card-event counter.
    virtual void Invalidate(unsigned long version) = 0;
    virtual bool InTokenRecognition() const = 0;
    // Card absent: ckeTokenNotPresent; token not valid: ckeTokenNotRecognized.
    virtual void CheckForTokenAccessibility() const = 0;
    virtual void GetInfo(CK_TOKEN_INFO* info) = 0;
    // A PIN a caller gave outside the token's length range: ckePinLenRange,
    // before the card hears of it.
    virtual void CheckPinLength(unsigned long) const {}
    // count in: room of list (list may be null for a size query); out: the
    // number of mechanisms.
    virtual void GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    virtual void GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
    virtual bool IsWriteProtected() const = 0;
    virtual bool TokenInitialized(unsigned char* out, unsigned long* length) = 0;
    virtual void SetTokenLabel(unsigned char* label, unsigned long length) = 0;
    virtual void GenerateRandom(unsigned long count, unsigned char* buffer) = 0;
    // While a caller is between these two, the token trusts its memory copy
    // of the card's cache counter instead of reading the card each time.
    virtual void StartUsingMemoryCacheCounter() = 0;
    virtual void EndUsingMemoryCacheCounter() = 0;
    // Reads the card's cache counter again into both mirrors.
    virtual void RefreshCacheCounterFromCard() = 0;
    virtual void SetTokenWriteProtected() = 0;
    virtual bool FIPSMode() = 0;
    // Whether the file named by the two bytes of buffer exists on the card.
    virtual bool CheckIfFIDExists(unsigned char* buffer, unsigned long length) = 0;
    virtual void GetInfoStruct(unsigned char* out, unsigned long* length) = 0;
    virtual void GetDiversifyData(unsigned char* out, unsigned long* length) = 0;
    virtual void SetDiversifyData(unsigned char* data, unsigned long length) = 0;
    // Secure-messaging keys of the DS DF and of the second DF, and the
    // available-memory file: nothing to do on a card that has none.
    virtual void GetEncryptedSMKeysForDFDS(unsigned char* out, unsigned long* length) {}
    virtual void SetDecryptedSMKeysForDFDS(unsigned char* data, unsigned long length) {}
    virtual void GetEncryptedSMKeysForDF2(unsigned char* out, unsigned long* length) {}
    virtual void SetDecryptedSMKeysForDF2(unsigned char* data, unsigned long length) {}
    virtual void UpdateAvailableMemoryEF() {}

    // --- Login and PINs ------------------------------------------------------
    virtual void PreLogin(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                          bool& showDialog) = 0;
    virtual void LoginAsUser(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) = 0;
    virtual void LoginAsSO(CK_USER_TYPE type, unsigned char* pin, unsigned long len) = 0;
    virtual void PreLogin2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record,
                           bool& showDialog) = 0;
    virtual void LoginAsUser2(CK_USER_TYPE type, unsigned char* pin, unsigned long len, qorVerifyData& record) = 0;
    virtual void LoginAsSO2(CK_USER_TYPE type, unsigned char* pin, unsigned long len) = 0;
    virtual void LoginAsUserWithTicket(unsigned long flag, unsigned char* text, unsigned long len) = 0;
    // Logs out; gives back the caller's reference on session first.
    virtual void Logout(ISession* session) = 0;
    virtual void ClearPIN(CK_USER_TYPE type) = 0;
    virtual void InitPIN(unsigned char* pin, unsigned long len) = 0;
    virtual void InitPIN2(unsigned char* pin, unsigned long len, unsigned char kind) = 0;
    virtual void InitPIN3(unsigned char* pin, unsigned long len, unsigned char kind) = 0;
    virtual void InitPIN4(unsigned char* pin, unsigned long len, unsigned char* pin2, unsigned long len2,
                          unsigned char b1, unsigned char b2)
    {
        throw ckeFunctionNotSupported();
    }
    virtual void SetPIN(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen) = 0;
    virtual void SetPIN2(unsigned char* oldPin, unsigned long oldLen, unsigned char* newPin, unsigned long newLen,
                         unsigned char kind)
    {
        throw ckeFunctionNotSupported();
    }
    virtual bool SignaturePINDialogWasAlreadyOpened() { return true; }
    virtual void ResetSignaturePINDialogOpenedOption() {}
    virtual bool CheckIfPinHasExpired() = 0;
    virtual void SetUserToPIN() = 0;
    virtual void GetChallengeForUnblockPIN(unsigned char* buffer, unsigned long length) = 0;
    virtual void ExtAuth(unsigned char* data, unsigned long length) = 0;

    // --- Vendor control operations (buffer, length) -------------------------
    virtual void SetPINsComplexity(unsigned char* buffer, unsigned long length) = 0;
    virtual void GetPINsComplexity(unsigned char* buffer, unsigned long* length) = 0;
    virtual void SetUserMustChange() = 0;
    virtual void SetUserMustChangeAfterUnlock(unsigned char* buffer, unsigned long length) = 0;
    virtual void SetUserHowManyDays(unsigned char* buffer, unsigned long length) = 0;
    virtual void SetUserHowManyMinutes(unsigned char* buffer, unsigned long length) = 0;
    virtual void GetSOPINInfo(unsigned char* out, unsigned long* length) = 0;
    virtual void GetUserPINInfo(unsigned char* out, unsigned long* length) = 0;
    virtual void GetNumOfFingersEnrolled(unsigned char* out, unsigned long* length) = 0;
    virtual void SetVerificationType(unsigned char* buffer, unsigned long length) = 0;
    virtual void VerifySOPin(unsigned char* pin, unsigned long len) = 0;
    virtual void GetVerificationType(unsigned char* out, unsigned long* length, bool flag) = 0;
    virtual void GetBioTicket(unsigned char* out, unsigned long* length) = 0;
    virtual void ActivateDS(unsigned char* pin, unsigned long len) {}
    virtual void DeactivateDS(unsigned char* pin, unsigned long len) {}
    // out[1]: the remaining tries (out holds at least 2 bytes).
    virtual void GetDSPINInfo(unsigned char* out, unsigned long* length) {}
    virtual void GetDSPUKInfo(unsigned char* out, unsigned long* length) {}
    virtual void CheckIfDSIsSupported(unsigned char* out, unsigned long* length) = 0;
    virtual void GetDSSynchOption(unsigned char* out, unsigned long* length) = 0;

    // --- Objects on the card ---------------------------------------------------
    // Stores a new token object (its class made through factory when the
    // token needs one); hMapFile: handle of the container map object or 0;
    // pData/dataLen: caller data of the marker attribute, or null/0.
    virtual void CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type,
                              IPKCSObject* object, unsigned char* pData, unsigned long dataLen) = 0;
    virtual void GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey,
                                        IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen) = 0;
    // Fills in the key value; stores only a token object.
    virtual void GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism) = 0;
    virtual void DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object) = 0;
    // The room the object takes in its card file.
    virtual unsigned long GetObjectSizeOnToken(IPKCSObject* object) = 0;
    // Loads the attributes of the object with that id now, or marks them to
    // be read on first use.
    virtual void InitializeObject(IPKCSObject* object, ObjectType_t type, IObjectId& id, unsigned long* unused,
                                  bool loadNow) = 0;
    virtual bool ShouldObjectBeUpdatedFromToken(IPKCSObject* object) = 0;
    // Rereads a stale object; update: also advance and write the cache
    // counter. An object found inconsistent is marked invalid and throws.
    virtual void CheckAndUpdateObjectFromToken(IPKCSObject* object, bool update) = 0;
    // Reads the public parts a private key was loaded without (see
    // IPKCSObject::KeyPartsPending); inside a token transaction.
    virtual void CompleteKeyParts(IPKCSObject*) {}
    // The card ids of the objects of a type in a scope (1 private, 2 public,
    // 3 protected, 4 all, 6 signature); the caller deletes them.
    virtual void GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope) = 0;
    virtual void GetObjectIdsByFilename(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* fileName,
                                        std::vector<IObjectId*>& ids, ObjectType_t& type)
    {
    }
    // The handles of the live objects made for one card id.
    virtual std::vector<CK_OBJECT_HANDLE> GetObjects(ObjectType_t type, IObjectId& id) = 0;
    // fileName: the searched file-name attribute.
    virtual bool IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName) { return true; }
    virtual bool IsLoginRequiredInGetObjectIds(ObjectType_t type, int scope) { return true; }
    // Whether an object with that card id is a key of the RSA kind (else of
    // the EC kind); asked by the search before it makes a private key.
    virtual bool IsIdOfRSAKey(IObjectId& id) = 0;
    // Rewrites one attribute of a stored object in its card file;
    // previousLength is the value length before the change.
    virtual void UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute,
                                 unsigned long previousLength, bool cardFlag, bool toBackup) = 0;
    virtual void SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate,
                               unsigned long count, IObjectFactory& factory) = 0;
    virtual bool IsDSKey(const CK_ATTRIBUTE* pTemplate, unsigned long count) { return false; }
};
