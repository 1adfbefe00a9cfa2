// Putting one new object on the card: the token side of object creation.
// The object side has built and checked the object; here it gets its id
// and file, its key material, its image and hash, and the container map
// learns about it. Every check a template can fail runs before anything is
// reserved, so a refused template leaves the card as it was.
#include <cstdio>
#include <memory>

#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/MapFile.h"
#include "token/WriteSteps.h"
#include "token/storage/IdAllocation.h"

using namespace writes;

namespace {

// Size of the exponent buffer in CreationState, and the most bytes GetRSAPubExp may report before
// the result counts as a device error.
constexpr unsigned long kMaxExponent = 8;
// Room for the image hash: CheckRoomForCreation counts it, and StoreReserved lays it down as zeros
// for certificates and data objects.
constexpr unsigned long kImageDataLength = 20;

// Accepts only a nonzero multiple of 16 up to 0x700: 0x10 and 0x700 pass, while 0x18 and 0x710 do
// not.
bool ValidType(IFileSystem::ObjectType_t type)
{
    return type != 0 && type % 16 == 0 && type <= 0x700;
}

// The checks that depend on the template alone.
void CheckTemplate(const IPKCSObject& object, IFileSystem::ObjectType_t type)
{
    // Fetched once, because both the length limit and the public key case below use it.
    const CAttribute* exponent = object.GetAttribute(CKA_PUBLIC_EXPONENT);
    // The card keeps at most 8 exponent bytes; a longer one cannot be
    // stored without being cut.
    if ((type == IFileSystem::PublicKeyObject || type == IFileSystem::PrivateKeyObject) && exponent != nullptr &&
        exponent->ulValueLen > kMaxExponent)
        throw ckeAttributeValueInvalid();
    // A public key needs a modulus and an exponent with values, and a modulus in whole 16-byte
    // steps: 256 bytes passes, 257 fails with a key size error. A private key needs a modulus, a
    // decrypt flag and a private exponent. A secret key needs a key type and a value, and an AES
    // type is accepted only on an AES key object. Certificates and data objects need the image
    // data attribute that StoreReserved overwrites.
    switch (type) {
    case IFileSystem::PublicKeyObject: {
        const CAttribute* modulus = object.GetAttribute(CKA_MODULUS);
        if (modulus == nullptr || modulus->pValue == nullptr || exponent == nullptr || exponent->pValue == nullptr)
            throw ckeGeneralError();
        if (modulus->ulValueLen % 16 != 0)
            throw ckeKeySizeRange();
        break;
    }
    case IFileSystem::PrivateKeyObject: {
        const CAttribute* modulus = object.GetAttribute(CKA_MODULUS);
        const CAttribute* decrypt = object.GetAttribute(CKA_DECRYPT);
        const CAttribute* privateExponent = object.GetAttribute(CKA_PRIVATE_EXPONENT);
        if (modulus == nullptr || modulus->pValue == nullptr || decrypt == nullptr || decrypt->pValue == nullptr ||
            privateExponent == nullptr || privateExponent->pValue == nullptr)
            throw ckeGeneralError();
        break;
    }
    case IFileSystem::SecretKeyObject: {
        if (!NonEmpty(object.GetAttribute(CKA_KEY_TYPE)) || !NonEmpty(object.GetAttribute(CKA_VALUE)))
            throw ckeGeneralError();
        CK_ULONG keyType = 0;
        ReadULongValue(object.GetAttribute(CKA_KEY_TYPE), keyType);
        if (keyType == CKK_AES && !object.IsAESKeyObject())
            throw ckeGeneralError();
        break;
    }
    case IFileSystem::X509CertificateObject:
    case IFileSystem::DataObject:
        if (object.GetAttribute(CKA_QOR_IMAGE_DATA) == nullptr)
            throw ckeGeneralError();
        break;
    default:
        break;
    }
}

// A DS key always gets type 8, whatever its scope; otherwise a public object gets 4 and any other
// scope 6.
IBaseCardAPI::ESMTypes SmTypeOf(IObjectId::ObjectScope_t scope, bool ds)
{
    if (ds)
        return IBaseCardAPI::SMType8;
    return scope == IObjectId::ScopePublic ? IBaseCardAPI::SMType4 : IBaseCardAPI::SMType6;
}

// Public scope gives access condition type 0; any other scope gives type 1.
IIEFAccessCondition::ETypes AcTypeOf(IObjectId::ObjectScope_t scope)
{
    return scope == IObjectId::ScopePublic ? IIEFAccessCondition::ETypes(0) : IIEFAccessCondition::ETypes(1);
}

}  // namespace

// What one creation knows once the template has passed.
struct CBaseToken::CreationState {
    IFileSystem::ObjectType_t type;
    IPKCSObject* object;
    CAdminFile* admin;
    bool ds = false;
    bool exchange = false;
    bool finishAfterMap = false;  // marked finished by the caller, once the map names it
    IObjectId::ObjectScope_t scope = IObjectId::ScopePrivate;
    // Set by BeginCreateNoLocks during reservation; the version data, the companion file and the
    // map update all use it.
    unsigned long cacheCounter = 0;
    // A copy of the reserved id, set once reservation succeeds; every take-back uses it.
    std::unique_ptr<BaseObjectId> id{};
    // Flags for what has reached the card so far; TakeBackNoLocks undoes only those.
    Written written{};
    // The low byte of the id for a DS key; otherwise it is derived from the object's file id.
    unsigned char keyReference = 0;
    // Filled from the template, or from the card for a private key created without an exponent.
    unsigned char exponent[kMaxExponent] = {};
    unsigned long exponentLength = 0;
    // Passed unchanged to private key creation; when non-empty it sets the object's marker.
    unsigned char* pData = nullptr;
    unsigned long dataLen = 0;
};

// An explicit CKA_ALWAYS_AUTHENTICATE true is allowed only on a private key, and only when the
// database supports DS; otherwise it throws. Without it, a non-exchange private key becomes DS
// when the creation policy is 1 or its id or label matches the DS prefix. The result is false
// whenever DS is unsupported, so a key chosen by policy on such a card is created as an ordinary
// key rather than refused.
bool CBaseToken::DecideDS(IFileSystem::ObjectType_t type, IPKCSObject& object, bool exchange)
{
    const CAttribute* always = object.GetAttribute(CKA_ALWAYS_AUTHENTICATE);
    bool ds = NonEmpty(always) && !IsFalse(always);
    if (ds && type != PrivateKeyObject)
        throw ckeTemplateInconsistent();
    const bool supported = m_database.IsDSSupported();
    if (ds && !supported)
        throw ckeAttributeValueInvalid();
    if (!ds && !exchange && type == PrivateKeyObject)
        ds = m_dsCreationPolicy == 1 ||
             DsPrefixMatch(object.GetAttribute(CKA_ID), object.GetAttribute(CKA_LABEL));
    return ds && type == PrivateKeyObject && supported;
}

// Checks, sizes and reserves before writing anything. It then writes the object under the slot's
// segment lock and updates the map object outside that lock. A private key is marked valid, or
// entered in the DS existence map, only after the map update. A failure after the object is whole
// takes the object back and restores the map object. Any failure rereads the DS existence map and
// ignores errors from that reread.
void CBaseToken::CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type,
                              IPKCSObject* object, unsigned char* pData, unsigned long dataLen)
{
    CheckForTokenAccessibility();
    if (!ValidType(type) || object == nullptr)
        throw ckeArgumentsBad();
    CAdminFile* admin = GetAdmin(type);
    if (admin == nullptr)
        throw ckeGeneralError();
    // If this call skipped its look at the card's counter, the look happens now, before anything
    // is reserved; a card personalised anew ends the call there.
    ConfirmCardCounter();
    try {
        MapObjectHold map(*this, hMapFile, true);
        // Leftovers of cut container writes are taken back first, for the two kinds of object that
        // live in containers.
        if (type == PrivateKeyObject || type == X509CertificateObject)
            TakeBackUnfinishedContainers();
        // Template checks run before DecideDS, the room check and any reservation, so a failing
        // template changes nothing on the card.
        CheckTemplate(*object, type);
        CreationState state;
        state.type = type;
        state.object = object;
        state.admin = admin;
        state.pData = pData;
        state.dataLen = dataLen;
        // Only private keys are tested for the exchange role; an exchange key is never made DS by
        // policy in DecideDS.
        if (type == PrivateKeyObject)
            state.exchange = IsExchangeKey(*object);
        state.ds = DecideDS(type, *object, state.exchange);
        CheckRoomForCreation(state, map.Get(), factory);
        // A non-DS creation clears any kept signature PIN up front.
        if (!state.ds)
            ClearSignaturePin();
        // A private key finished before its container's record is written
        // would outlive a cut call with no record; the next key in that
        // container would remove it. A signature key is finished by its
        // existence-map entry, which would list it with no record at all.
        state.finishAfterMap = type == PrivateKeyObject;
        {
            SegmentLock segment(m_slot);
            // The entry this key takes may be one a cut signature pair's
            // public key still waits on; that key goes first.
            if (state.ds)
                NoteKeysWaitingOnSignatureEntries();
            TakeBackLeftoversNoLocks();
            try {
                ReserveAndStore(state);
            } catch (...) {
                // The segment lock is released before the signature PIN is cleared, and a failure
                // of that clearing is swallowed so the caller sees the first error.
                segment.Unlock();
                try {
                    ClearSignaturePin();
                } catch (...) {
                }
                throw;
            }
        }
        try {
            // The map object is updated with the reservation's counter, outside the segment lock.
            UpdateMapFileObject(map.Get(), factory, state.cacheCounter, false);
            if (state.finishAfterMap && state.ds) {
                SegmentLock segment(m_slot);
                // Set before the update, so that a failure inside it also takes back the
                // existence-map entry.
                state.written.dsMap = true;
                UpdateDSExistanceMap(admin->GetDSExistMapContents(), admin->GetDSExistMapSize(), *state.id, *object);
            } else if (state.finishAfterMap) {
                SetObjectValidity(type, *state.id, 0);
            }
            if (type == PrivateKeyObject || type == X509CertificateObject)
                RememberFinishedMap();
        } catch (...) {
            // The object is whole on the card, but the call fails: it goes
            // again, and so does its entry in the map object.
            {
                SegmentLock segment(m_slot);
                // Back under the segment lock, only what state.written records is removed.
                TakeBackNoLocks(*admin, type, *state.id, state.keyReference, state.written);
            }
            RestoreMapFileObject(map.Get(), factory);
            throw;
        }
    } catch (...) {
        try {
            // The DS existence map is read again with its argument true; a failure here is
            // swallowed so the caller sees the first error.
            admin->ReadDSExistanceMapNoLocks(true);
        } catch (...) {
        }
        throw;
    }
}

// Adds up the object's image, its hash and any key material. For example, a public key with a
// 256-byte modulus needs ImageSizeOnCard plus 20 plus KeyMaterialSize(256, false). The CKA_ID is
// passed along only for a non-DS private key of private scope; every other object passes null.
void CBaseToken::CheckRoomForCreation(const CreationState& s, IPKCSObject* mapObject, IObjectFactory& factory)
{
    const IPKCSObject& object = *s.object;
    // The image hash is filled in on the way: its room counts now.
    unsigned long bytes = ImageSizeOnCard(object) + kImageDataLength;
    if (s.type == PublicKeyObject || s.type == PrivateKeyObject)
        bytes += KeyMaterialSize(object.GetAttribute(CKA_MODULUS)->ulValueLen, s.type == PrivateKeyObject);
    else if (s.type == SecretKeyObject)
        bytes += KeyMaterialSize(object.GetAttribute(CKA_VALUE)->ulValueLen, false);
    const bool numbered = s.type == PrivateKeyObject && !s.ds && ScopeOf(object, false) == IObjectId::ScopePrivate;
    CheckRoomForNewObjects(mapObject, factory, bytes, numbered ? Raw(object.GetAttribute(CKA_ID)) : nullptr);
}

// Reserves an id in the admin file for the object's scope, with the key size in bits for a private
// key: a 256-byte modulus gives 2048. It then stores the object. A reservation that is not a
// BaseObjectId, or has id 0, is treated as out of device memory. written.reserved is set before
// storing, so a storing failure returns the id along with whatever else was written.
void CBaseToken::ReserveAndStore(CreationState& s)
{
    IPKCSObject& object = *s.object;
    s.scope = ScopeOf(object, s.ds);
    unsigned short keyBits = 0;
    if (s.type == PrivateKeyObject)
        keyBits = static_cast<unsigned short>(8 * object.GetAttribute(CKA_MODULUS)->ulValueLen);
    IObjectId* reserved =
        s.admin->BeginCreateNoLocks(s.scope, Raw(object.GetAttribute(CKA_ID)),
                                    Raw(object.GetAttribute(CKA_QOR_FILE_NAME)), s.exchange, keyBits,
                                    s.cacheCounter, true);
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(reserved);
    if (base == nullptr || base->GetId() == 0)
        throw ckeDeviceMemory();
    s.id.reset(new BaseObjectId(*base));
    s.written.reserved = true;
    try {
        StoreReserved(s);
    } catch (...) {
        TakeBackNoLocks(*s.admin, s.type, *s.id, s.keyReference, s.written);
        throw;
    }
}

void CBaseToken::StoreReserved(CreationState& s)
{
    IPKCSObject& object = *s.object;
    // A DS key refers to its key by the id's low byte; any other object uses the reference derived
    // from its file id.
    ShortFID fileFid(s.id->GetId());
    s.keyReference = s.ds ? static_cast<unsigned char>(s.id->GetId()) : WEF2IEF(fileFid);

    if (s.type == PublicKeyObject) {
        const CK_ULONG bits = 8 * object.GetAttribute(CKA_MODULUS)->ulValueLen;
        // The bit length comes from the modulus length: 128 bytes give 1024.
        CAttribute* attr = object.GetAttribute(CKA_MODULUS_BITS);
        if (attr != nullptr)
            object.SetAttributeValue(attr, nullptr, &bits, sizeof bits, false, false, false);
    }
    const CAttribute* exponent = object.GetAttribute(CKA_PUBLIC_EXPONENT);
    // Copied into the state so that key creation and the companion file use the same bytes; for
    // public and private keys CheckTemplate has already limited the exponent to kMaxExponent.
    if (NonEmpty(exponent)) {
        std::memcpy(s.exponent, exponent->pValue, exponent->ulValueLen);
        s.exponentLength = exponent->ulValueLen;
    }
    if (s.type == SecretKeyObject) {
        CK_ULONG keyType = 0;
        ReadULongValue(object.GetAttribute(CKA_KEY_TYPE), keyType);
        // The AES key object is told its value length before the key is created.
        if (keyType == CKK_AES)
            object.SetAESKeyObjectValueLen(object.GetAttribute(CKA_VALUE)->ulValueLen);
    }
    if (s.type == X509CertificateObject || s.type == DataObject) {
        // Zeros hold the hash's place until the object's image and hash are written at the end.
        const unsigned char zeros[kImageDataLength] = {};
        object.SetAttributeValue(object.GetAttribute(CKA_QOR_IMAGE_DATA), nullptr, zeros, sizeof zeros, false, false,
                                 false);
    }
    // Both version counters start at the counter the reservation returned.
    object.SetVersionData(new BaseObjectVersionData(s.cacheCounter, s.cacheCounter, true));
    if (!s.ds) {
        // A DS key gets no file of its own. written.file is set before the file is created, so a
        // failure while creating it still takes the file back.
        std::unique_ptr<IFID> file(GetFIDFromObjectId(*s.id, s.id->GetId(), false));
        s.written.file = true;
        // A created key has no public key of the call's own: whatever
        // public key shares its modulus is the caller's and stays.
        if (s.type == PrivateKeyObject)
            CreateContainerKeyFile(*file, object, *s.id, s.keyReference, nullptr, nullptr);
        else
            CreateWEFObject(*file, &object, false, false);
    }
    // The object gets its own copy of the id, and the state keeps the other.
    object.SetTokenId(*new BaseObjectId(*s.id));
    object.SetTokenType(s.type);
    if (s.ds) {
        // A DS key is marked always-authenticate even when DecideDS chose it by policy.
        const CK_BBOOL yes = CK_TRUE;
        object.SetAttributeValue(object.GetAttribute(CKA_ALWAYS_AUTHENTICATE), nullptr, &yes, 1, false, false, false);
    }
    CreateKeyMaterial(s);
    // Non-DS objects other than private keys are marked valid here. A private key waits for the
    // map update in CreateObject, and a DS key is finished through the existence map.
    if (!s.ds && !s.finishAfterMap)
        SetObjectValidity(s.type, *s.id, 0);
    // Last step: the object's image and its hash go to the card.
    WriteObjectToFileAndHashToCard(&object, true, true);
}

// Only key objects get key material; any other object returns at once. A public key is created
// with an access condition for its scope and secure messaging type 4, and a private key goes to
// CreatePrivateKeyMaterial. A secret key is written as AES, as DivDES for CKK_QOR_VENDOR, or as
// DES otherwise.
void CBaseToken::CreateKeyMaterial(CreationState& s)
{
    IPKCSObject& object = *s.object;
    if (s.type != PublicKeyObject && s.type != PrivateKeyObject && s.type != SecretKeyObject)
        return;
    std::unique_ptr<IFID> keyFid(GetFIDFromObjectId(*s.id, s.keyReference, true));
    const unsigned int userKeyType = m_database.GetUserKeyType();
    if (s.type == PublicKeyObject) {
        const CAttribute* modulus = object.GetAttribute(CKA_MODULUS);
        std::unique_ptr<IIEFAccessCondition> ac(
            CreateIEFAccessCondition(AcTypeOf(s.scope), userKeyType, IBaseCardAPI::SMType4));
        m_cardAPI->CreatePublicRSAKey(*keyFid, Bytes(modulus), modulus->ulValueLen, s.exponent, s.exponentLength,
                                      ac.get());
        s.written.key = true;
        return;
    }
    if (s.type == PrivateKeyObject) {
        CreatePrivateKeyMaterial(s, *keyFid, userKeyType);
        return;
    }
    const CAttribute* value = object.GetAttribute(CKA_VALUE);
    const CAttribute* extractable = object.GetAttribute(CKA_EXTRACTABLE);
    // A missing CKA_EXTRACTABLE means not extractable; a present one that is not false allows
    // extraction.
    const bool canExtract = extractable != nullptr && !IsFalse(extractable);
    CK_ULONG keyType = 0;
    ReadULongValue(object.GetAttribute(CKA_KEY_TYPE), keyType);
    // The secret key is created while this secure messaging object is alive.
    IBaseCardAPI::CSecureMessaging sm(*m_cardAPI);
    if (keyType == CKK_AES)
        m_cardAPI->CreateAESKey(*keyFid, Bytes(value), value->ulValueLen, canExtract);
    else if (keyType == CKK_QOR_VENDOR)
        m_cardAPI->CreateDivDESKey(*keyFid, Bytes(value), value->ulValueLen, canExtract);
    else
        m_cardAPI->CreateDESKey(*keyFid, Bytes(value), value->ulValueLen, canExtract);
    s.written.key = true;
}

namespace {

// Appends value at exactly width bytes: leading zeros dropped, then zeros
// put in front; a value that does not fit is no part of this key.
void AppendPadded(WipedBytes& to, const unsigned char* value, unsigned long length, unsigned long width)
{
    // Example with width 4: 00 00 12 34 is cut to 12 34, then two zeros are put back in front,
    // appending 00 00 12 34. By contrast, 01 02 03 04 05 has five significant bytes and is
    // refused.
    while (length > 0 && *value == 0) {
        ++value;
        --length;
    }
    if (length > width)
        throw ckeAttributeValueInvalid();
    to.insert(to.end(), width - length, 0);
    to.insert(to.end(), value, value + length);
}

}  // namespace

// A DS key first needs the signature PIN verified and any leftovers at its key reference deleted;
// any other key runs under secure messaging. Either setup is undone on success and on failure, and
// a failing undo on the failure path is ignored. The CRT form is used when all five CRT parts are
// non-empty and the card supports it for this kind of key; otherwise the modulus and the private
// exponent are sent.
void CBaseToken::CreatePrivateKeyMaterial(CreationState& s, IFID& keyFid, unsigned int userKeyType)
{
    IPKCSObject& object = *s.object;
    const CAttribute* modulus = object.GetAttribute(CKA_MODULUS);
    const CAttribute* privateExponent = object.GetAttribute(CKA_PRIVATE_EXPONENT);
    std::unique_ptr<IIEFAccessCondition> ac(
        CreateIEFAccessCondition(AcTypeOf(s.scope), userKeyType, SmTypeOf(s.scope, s.ds)));
    if (s.ds) {
        VerifySignaturePin();
        DeleteDsLeftoversQuietly(*s.id, s.keyReference);
    } else {
        m_cardAPI->StartSecureMessaging();
    }
    try {
        const CAttribute* parts[5] = {object.GetAttribute(CKA_PRIME_1), object.GetAttribute(CKA_PRIME_2),
                                      object.GetAttribute(CKA_EXPONENT_1), object.GetAttribute(CKA_EXPONENT_2),
                                      object.GetAttribute(CKA_COEFFICIENT)};
        bool crt = true;
        for (const CAttribute* p : parts)
            crt = crt && NonEmpty(p);
        if (crt && m_cardAPI->CardSupportsRsaCrt(s.ds)) {
            // The card takes each part at half the modulus length; a part
            // that happens to be shorter (a leading zero byte dropped, as
            // for one key in 256) is padded on the left, not refused.
            const unsigned long half = (modulus->ulValueLen + 1) / 2;
            WipedBytes pq, crtParts;
            // The two primes go to pq and the three other parts to crtParts, each exactly half
            // bytes long; half is 128 for a 256-byte modulus and also for a 255-byte one.
            for (int i = 0; i < 5; ++i)
                AppendPadded(i < 2 ? pq : crtParts, Bytes(parts[i]), parts[i]->ulValueLen, half);
            m_cardAPI->CreatePrivateCRTRSAKey(keyFid, s.exponent, s.exponentLength, Bytes(modulus),
                                              modulus->ulValueLen, pq.data(), pq.size(), crtParts.data(),
                                              crtParts.size(), s.pData, s.dataLen, ac.get(), s.ds);
            s.written.key = !s.ds;
        } else {
            m_cardAPI->CreatePrivateRSAKey2(keyFid, Bytes(modulus), modulus->ulValueLen, s.exponent,
                                            s.exponentLength, Bytes(privateExponent), privateExponent->ulValueLen,
                                            s.pData, s.dataLen, ac.get(), s.ds, m_credentials[eCredSignaturePin],
                                            m_credentialLengths[eCredSignaturePin]);
            // A DS key goes into a key of the signature application that
            // stays; any other key has a key file of its own. Only a key
            // the card took is the call's to take back: one it refused may
            // be another's.
            s.written.key = !s.ds;
            // With no exponent from the template, the card's exponent is fetched; more than 8
            // bytes counts as a device error.
            if (s.exponentLength == 0) {
                unsigned long length = kMaxExponent;
                m_cardAPI->GetRSAPubExp(keyFid, s.exponent, &length);
                if (length > kMaxExponent)
                    throw ckeDeviceError();
                s.exponentLength = length;
            }
        }
    } catch (...) {
        try {
            if (s.ds)
                ClearSignaturePin();
            else
                m_cardAPI->EndSecureMessaging();
        } catch (...) {
        }
        throw;
    }
    if (s.ds)
        ClearSignaturePin();
    else
        m_cardAPI->EndSecureMessaging();
    // Extra data given with the key sets the object's marker.
    if (s.pData != nullptr && s.dataLen != 0)
        object.SetMarker(true);
    // The exponent attribute is rewritten with the bytes kept in the state; for a key created
    // without an exponent, these are the bytes the card reported.
    CAttribute* exponentAttr = object.GetAttribute(CKA_PUBLIC_EXPONENT);
    if (exponentAttr != nullptr)
        object.SetAttributeValue(exponentAttr, nullptr, s.exponent, s.exponentLength, false, false, false);
    if (s.ds) {
        const CAttribute* modulusAttr = object.GetAttribute(CKA_MODULUS);
        // Marked before creation, so that a failing companion file is taken back too.
        s.written.companion = true;
        CreateCompanionFile(*s.id, s.exchange, s.cacheCounter, object, Bytes(modulusAttr), modulusAttr->ulValueLen,
                            s.exponent, s.exponentLength);
    }
}

// Creates the public companion of a DS key. Its file id is 0x8600 plus the low 7 bits of the key's
// id, so id 0x23 gives 0x8623. Its name is "ksp", or "kxp" for an exchange key, followed by the
// low 5 bits in hex, here "ksp3". The id is first marked occupied in the data objects' DS scope
// when a data admin file exists. The file holds the counter, the CKA_ID, the label, the modulus
// and the exponent.
void CBaseToken::CreateCompanionFile(const BaseObjectId& id, bool exchange, unsigned long cacheCounter,
                                     IPKCSObject& object, const unsigned char* modulus, unsigned long modulusLength,
                                     const unsigned char* exponent, unsigned long exponentLength)
{
    const unsigned short fileId = static_cast<unsigned short>((id.GetId() & 0x7F) | 0x8600);
    CAdminFile* dataAdmin = GetAdmin(DataObject);
    ShortFID companion(fileId);
    if (dataAdmin != nullptr)
        dataAdmin->SetHPKCSIdAsOccupied(IObjectId::ScopeDS, companion);
    char name[17] = {};
    // Seventeen bytes leave room for the three-letter prefix, at most two hex digits and the NUL.
    std::snprintf(name, sizeof name, "%s%x", exchange ? "kxp" : "ksp", fileId & 0x1F);
    std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::ETypes(3)));
    std::unique_ptr<IFID> fid(GetHPKCSFID(fileId, true, name));
    const CAttribute* ckaId = object.GetAttribute(CKA_ID);
    const CAttribute* label = object.GetAttribute(CKA_LABEL);
    // A missing CKA_ID or label is passed with length 0.
    m_cardAPI->CreateHPKC(*fid, static_cast<unsigned int>(cacheCounter), Bytes(ckaId), ckaId ? ckaId->ulValueLen : 0,
                          Bytes(label), label ? label->ulValueLen : 0, modulus, modulusLength, exponent,
                          exponentLength, *ac, true);
}

// The map's own data object, holding the map as it now stands: public, in
// the protected directory, at the place kept for it.
void CBaseToken::CreateMapFileObject(IObjectFactory& factory)
{
    // The value attribute uses size as GetData leaves it.
    std::uint32_t size = m_mapFile->GetSizeInBytes();
    std::vector<unsigned char> image(size);
    m_mapFile->GetData(image.data(), &size);
    std::unique_ptr<CPKCSObject> map = ObjectFactory::NewObjectOrThrow(factory, DataObject, this, 0);
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const char* name = storage::kMapFileObjectName;
    const CK_ULONG nameLength = sizeof storage::kMapFileObjectName - 1;
    // A public, protected token data object whose label and file name are both the map object
    // name, without its terminating NUL.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&dataClass), sizeof dataClass},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
        {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1},
        {CKA_QOR_PROTECTED, const_cast<CK_BBOOL*>(&yes), 1},
        {CKA_LABEL, const_cast<char*>(name), nameLength},
        {CKA_QOR_FILE_NAME, const_cast<char*>(name), nameLength},
        {CKA_VALUE, image.data(), size},
    };
    map->SetTokenType(DataObject);
    map->Initialize(templ, sizeof templ / sizeof templ[0], CPKCSObject::FunctionCreate, 0);
    GiveMapRoom(*map);
    // Type, object and admin are set; ds stays false, so the object takes the ordinary non-DS
    // path.
    CreationState state{DataObject, map.get(), GetAdmin(DataObject)};
    if (state.admin == nullptr)
        throw ckeGeneralError();
    SegmentLock segment(m_slot);
    // A caller that did not name the card's map object: the card has one,
    // and this change is not for it.
    state.admin->ReadFileContentsNoLocks(IObjectId::ScopeVeltra);
    const CAdminFile::IdList* list = state.admin->GetFileContents(IObjectId::ScopeVeltra);
    // If there is no list for that scope, or a map object already holds its place, the card is
    // left unchanged.
    if (list == nullptr || list->ids[storage::kMapFileObjectPosition] != nullptr)
        return;
    // Still under the segment lock; a failure inside takes back only what ReserveAndStore wrote.
    ReserveAndStore(state);
}

// Attributes of different types never match. A null value on either side matches any value of the
// same type, which FindAttributeInTemplate relies on. Unsigned long attributes compare their first
// four bytes; any other type needs equal lengths and equal bytes.
bool CBaseToken::Matching(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.type != b.type)
        return false;
    if (a.pValue == nullptr || b.pValue == nullptr)
        return true;
    if (IsULongAttributeType(a.type)) {
        if (a.ulValueLen != 8 && b.ulValueLen != 4)
            return false;
        if (a.ulValueLen < 4 || b.ulValueLen < 4)
            return false;
        std::uint32_t first = 0, second = 0;
        std::memcpy(&first, a.pValue, 4);
        std::memcpy(&second, b.pValue, 4);
        return first == second;
    }
    return a.ulValueLen == b.ulValueLen && std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

const CK_ATTRIBUTE* CBaseToken::FindAttributeInTemplate(const CK_ATTRIBUTE* pTemplate, unsigned long count,
                                                         unsigned long type)
{
    if (pTemplate == nullptr)
        return nullptr;
    // The search key has a null value, so a match depends on type alone. The first entry of that
    // type wins, and a null template or a count of 0 gives null.
    const CK_ATTRIBUTE key{type, nullptr, 0};
    for (unsigned long i = 0; i < count; ++i)
        if (Matching(pTemplate[i], key))
            return &pTemplate[i];
    return nullptr;
}
