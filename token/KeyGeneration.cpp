// Keys the card makes itself: an RSA key pair generated in the private
// key's key file (its public half a token or a session object), and secret
// keys whose value comes from the card's random generator.
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/KeyPairAdminFiles.h"
#include "token/WriteSteps.h"
#include "token/storage/ObjectImage.h"

using namespace writes;

namespace {

// Returns access-condition type 1 for a key that is protected or not public, and type 0 for a
// public key outside the protected directory.
IIEFAccessCondition::ETypes AcTypeOf(const IPKCSObject& object)
{
    return object.IsVeltraProtected() || !object.IsPublic() ? IIEFAccessCondition::ETypes(1)
                                                            : IIEFAccessCondition::ETypes(0);
}

// Type 1 picks SMType8 for a key of the signature application and SMType6 otherwise; every other
// type gets SMType4.
IBaseCardAPI::ESMTypes SmTypeOf(IIEFAccessCondition::ETypes acType, bool ds)
{
    if (acType == 1)
        return ds ? IBaseCardAPI::SMType8 : IBaseCardAPI::SMType6;
    return IBaseCardAPI::SMType4;
}

// Throws ckeGeneralError when the object has no such attribute, so templates must already hold the
// attributes set here. It passes no token and all flags false, unlike the token path in
// StoreModulus.
void SetValue(IPKCSObject& object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr)
        throw ckeGeneralError();
    object.SetAttributeValue(attr, nullptr, value, length, false, false, false);
}

}  // namespace

// What one key-pair generation derives from the two objects.
struct CBaseToken::PairState {
    IPKCSObject* pub;
    IPKCSObject* priv;
    // In bytes: bits / 8, so 2048 bits give 256.
    unsigned long modulusLength = 0;
    const CAttribute* exponent = nullptr;
    bool exchange = false;
    bool ds = false;
    unsigned long cacheCounter = 0;
    // An id of 0 means nothing was reserved for that half; the reservation steps test this after
    // BeginCreateNoLocks.
    BaseObjectId publicId{0, IObjectId::ScopePublic, ""};
    BaseObjectId privateId{0, IObjectId::ScopePrivate, ""};
    std::unique_ptr<IIEFAccessCondition> privateAc;
    std::unique_ptr<IIEFAccessCondition> publicAc;
    unsigned char* pData = nullptr;
    unsigned long dataLen = 0;
    // Filled by BeginCreateNoLocks with the advanced card cache counter, then written into both
    // objects' version data and the map object update.
    IObjectFactory* factory = nullptr;
    // What reached the card, for the take-back of a failed generation.
    unsigned char publicRef = 0;
    // The card key references: for a DS key, the low byte of its id; otherwise WEF2IEF of its file
    // id.
    unsigned char privateRef = 0;
    // Flags set just before each card step, so a take-back undoes only steps that reached the
    // card.
    Written publicWritten;
    Written privateWritten;
};

// Reservation and card generation run under the slot's segment lock. The lock is dropped for
// UpdateMapFileObject and taken again for FinishPair, so the pair is marked finished only after
// the map names it. Any failure after reservation takes both halves back under the lock. A failure
// after generation also restores the map object. Every failure clears the signature PIN and
// re-reads the DS existence map, with errors in those two steps swallowed so that the first
// exception propagates.
void CBaseToken::GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey,
                                        IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen)
{
    CheckForTokenAccessibility();
    if (publicKey == nullptr || privateKey == nullptr)
        throw ckeArgumentsBad();
    ConfirmCardCounter();
    const CAttribute* bitsAttr = publicKey->GetAttribute(CKA_MODULUS_BITS);
    // The size attribute must be exactly one CK_ULONG; any other length is refused before it is
    // read.
    if (bitsAttr == nullptr || bitsAttr->pValue == nullptr || bitsAttr->ulValueLen != sizeof(CK_ULONG))
        throw ckeGeneralError();
    CK_ULONG bits = 0;
    ReadULongValue(bitsAttr, bits);
    // The admin files keep the size in 16 bits, and the card has its own
    // ceiling: a size beyond either would be cut or refused half way.
    if (bits == 0 || bits % 128 != 0 || bits > 0xFFFF || bits > m_cardAPI->GetMaxRSAPublicKeySizeInBits())
        throw ckeKeySizeRange();
    PairState s;
    s.pub = publicKey;
    s.priv = privateKey;
    s.modulusLength = bits / 8;
    s.exponent = publicKey->GetAttribute(CKA_PUBLIC_EXPONENT);
    if (!NonEmpty(s.exponent))
        throw ckeGeneralError();
    s.pData = pData;
    s.dataLen = dataLen;
    s.factory = &factory;
    CAdminFile* publicAdmin = GetAdmin(PublicKeyObject);
    CAdminFile* privateAdmin = GetAdmin(PrivateKeyObject);
    if (publicAdmin == nullptr || privateAdmin == nullptr)
        throw ckeGeneralError();
    CKeyPairAdminFiles pair(*privateAdmin, *publicAdmin);
    try {
        // Holds the map object named by hMapFile for the whole generation, including the restore
        // on failure.
        MapObjectHold map(*this, hMapFile, true);
        // Takes back containers that an earlier, cut generation left in the map before a new one
        // is placed.
        TakeBackUnfinishedContainers();
        const CAttribute* decrypt = privateKey->GetAttribute(CKA_DECRYPT);
        if (decrypt == nullptr || decrypt->pValue == nullptr)
            throw ckeGeneralError();
        s.exchange = IsExchangeKey(*privateKey);
        s.ds = DecideDS(PrivateKeyObject, *privateKey, s.exchange);
        // Room is checked before any lock or reservation, so a full card fails with nothing to
        // take back.
        CheckRoomForPair(s, map.Get(), factory);
        if (!s.ds)
            ClearSignaturePin();
        // The public half is taken back only if it got an id or a file. The private half is always
        // passed in, and its Written flags decide what is undone.
        auto takeBack = [&] {
            if (s.publicWritten.reserved || s.publicWritten.file)
                TakeBackNoLocks(*publicAdmin, PublicKeyObject, s.publicId, s.publicRef, s.publicWritten);
            TakeBackNoLocks(*privateAdmin, PrivateKeyObject, s.privateId, s.privateRef, s.privateWritten);
        };
        try {
            {
                SegmentLock segment(m_slot);
                if (s.ds && publicKey->IsToken())
                    NoteKeysWaitingOnSignatureEntries();
                // Leftovers of earlier cut creations are taken back before new ids are reserved
                // under this lock.
                TakeBackLeftoversNoLocks();
                const IIEFAccessCondition::ETypes privateAcType = AcTypeOf(*privateKey);
                const IIEFAccessCondition::ETypes publicAcType = AcTypeOf(*publicKey);
                const unsigned int userKeyType = m_database.GetUserKeyType();
                s.privateAc.reset(
                    CreateIEFAccessCondition(privateAcType, userKeyType, SmTypeOf(privateAcType, s.ds)));
                s.publicAc.reset(CreateIEFAccessCondition(publicAcType, userKeyType, SmTypeOf(publicAcType, s.ds)));
                try {
                    // A session public key gets no id or file; only the private key is reserved.
                    if (publicKey->IsToken())
                        GeneratePairWithTokenPublicKey(s, pair);
                    else
                        GeneratePairWithSessionPublicKey(s, *privateAdmin);
                } catch (...) {
                    takeBack();
                    throw;
                }
            }
            try {
                UpdateMapFileObject(map.Get(), factory, s.cacheCounter, false);
                SegmentLock segment(m_slot);
                FinishPair(s, *privateAdmin);
                RememberFinishedMap();
            } catch (...) {
                {
                    SegmentLock segment(m_slot);
                    takeBack();
                }
                RestoreMapFileObject(map.Get(), factory);
                throw;
            }
        } catch (...) {
            // Failure to clear the PIN is swallowed so that the original error is rethrown.
            try {
                ClearSignaturePin();
            } catch (...) {
            }
            throw;
        }
    } catch (...) {
        try {
            // Refreshes the DS existence map from the card, because a failed step may have left
            // the cached copy ahead of the card.
            pair.ReadDSExistanceMapNoLocks(true);
        } catch (...) {
        }
        throw;
    }
}

// The total adds each image, the modulus laid into it, and the key material: the private key
// always, the public key only when it is a token object. The CKA_ID is passed only for a
// private-scope non-DS key, the case the container map numbers.
void CBaseToken::CheckRoomForPair(const PairState& s, IPKCSObject* mapObject, IObjectFactory& factory)
{
    // Both images are laid out with the modulus in them.
    unsigned long bytes = ImageSizeOnCard(*s.priv) + s.modulusLength + KeyMaterialSize(s.modulusLength, true);
    if (s.pub->IsToken())
        bytes += ImageSizeOnCard(*s.pub) + s.modulusLength + KeyMaterialSize(s.modulusLength, false);
    const bool numbered = !s.ds && ScopeOf(*s.priv, false) == IObjectId::ScopePrivate;
    CheckRoomForNewObjects(mapObject, factory, bytes, numbered ? Raw(s.priv->GetAttribute(CKA_ID)) : nullptr);
}

void CBaseToken::GeneratePairWithTokenPublicKey(PairState& s, CKeyPairAdminFiles& pair)
{
    const IObjectId::ObjectScope_t publicScope = ScopeOf(*s.pub, false);
    const IObjectId::ObjectScope_t privateScope = ScopeOf(*s.priv, s.ds);
    s.publicId = BaseObjectId(0, publicScope, "");
    s.privateId = BaseObjectId(0, privateScope, "");
    try {
        // Reserves both ids in one call, filling publicId, privateId and cacheCounter.
        pair.BeginCreateNoLocks(publicScope, s.publicId, privateScope, s.privateId,
                                Raw(s.priv->GetAttribute(CKA_ID)), nullptr, s.exchange,
                                static_cast<unsigned short>(s.modulusLength * 8), s.cacheCounter);
    } catch (...) {
        // One half may have its id already; it goes back with the other.
        s.publicWritten.reserved = s.publicId.GetId() != 0;
        s.privateWritten.reserved = s.privateId.GetId() != 0;
        throw;
    }
    s.publicWritten.reserved = s.publicId.GetId() != 0;
    s.privateWritten.reserved = s.privateId.GetId() != 0;
    // The flags are set first, so the half that did get an id is still taken back after this
    // throw.
    if (s.publicId.GetId() == 0 || s.privateId.GetId() == 0)
        throw ckeDeviceMemory();
    // Lays out both images with a zero modulus before any file is written, so the files get their
    // final size.
    PreparePairObjects(s);
    ShortFID publicFile(s.publicId.GetId());
    ShortFID privateFile(s.privateId.GetId());
    const unsigned char publicRef = WEF2IEF(publicFile);
    const unsigned char privateRef = s.ds ? static_cast<unsigned char>(s.privateId.GetId()) : WEF2IEF(privateFile);
    s.publicRef = publicRef;
    s.privateRef = privateRef;
    {
        std::unique_ptr<IFID> file(GetFIDFromObjectId(s.publicId, s.publicId.GetId(), false));
        // Set before CreateWEFObject, so a file that is only partly written is taken back too.
        s.publicWritten.file = true;
        CreateWEFObject(*file, s.pub, false, false);
    }
    if (!s.ds) {
        std::unique_ptr<IFID> file(GetFIDFromObjectId(s.privateId, s.privateId.GetId(), false));
        s.privateWritten.file = true;
        CreateContainerKeyFile(*file, *s.priv, s.privateId, privateRef, s.factory, &s.publicId);
    }
    std::unique_ptr<IFID> privateKeyFid(GetFIDFromObjectId(s.privateId, privateRef, true));
    // The public key goes beside the private key only when both share a scope. Otherwise it gets
    // reference 0, and a separate public key may be created below.
    std::unique_ptr<IFID> publicKeyFid(GetFIDFromObjectId(s.publicId, publicScope == privateScope ? publicRef : 0, true));
    std::vector<unsigned char> modulus = GenerateOnCard(s, *publicKeyFid, *privateKeyFid);
    s.pub->SetTokenId(*new BaseObjectId(s.publicId));
    s.pub->SetTokenType(PublicKeyObject);
    s.priv->SetTokenId(*new BaseObjectId(s.privateId));
    s.priv->SetTokenType(PrivateKeyObject);
    if (s.ds) {
        const CK_BBOOL yes = CK_TRUE;
        SetValue(*s.priv, CKA_ALWAYS_AUTHENTICATE, &yes, 1);
    }
    // Needed only when the halves sit in different scopes and the card supports a public RSA key
    // object; it is built from the new modulus and the template exponent.
    if (publicScope != privateScope && m_cardAPI->CardSupportsPublicEncryptRSAkey()) {
        std::unique_ptr<IFID> separate(GetFIDFromObjectId(s.publicId, publicRef, true));
        m_cardAPI->CreatePublicRSAKey(*separate, modulus.data(), modulus.size(), Bytes(s.exponent),
                                      s.exponent->ulValueLen, s.publicAc.get());
    }
    StoreModulus(s, modulus);
}

// Reserves only the private key through its own admin file; the session public key gets a type but
// no token id.
void CBaseToken::GeneratePairWithSessionPublicKey(PairState& s, CAdminFile& privateAdmin)
{
    const IObjectId::ObjectScope_t privateScope = ScopeOf(*s.priv, s.ds);
    IObjectId* reserved =
        privateAdmin.BeginCreateNoLocks(privateScope, Raw(s.priv->GetAttribute(CKA_ID)), nullptr, s.exchange,
                                        static_cast<unsigned short>(s.modulusLength * 8), s.cacheCounter, true);
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(reserved);
    if (base == nullptr || base->GetId() == 0)
        throw ckeDeviceMemory();
    s.privateId = *base;
    s.privateWritten.reserved = true;
    PreparePairObjects(s);
    // Puts the private-key class (0x200) into the high byte, keeping bit 15. For example, id
    // 0x0045 gives file 0x0245.
    const unsigned short fileId = static_cast<unsigned short>(s.privateId.GetId() | 0x0200);
    ShortFID privateFile(fileId);
    const unsigned char privateRef = s.ds ? static_cast<unsigned char>(s.privateId.GetId()) : WEF2IEF(privateFile);
    s.privateRef = privateRef;
    if (!s.ds) {
        std::unique_ptr<IFID> file(GetFIDFromObjectId(s.privateId, fileId, false));
        s.privateWritten.file = true;
        CreateContainerKeyFile(*file, *s.priv, s.privateId, privateRef, s.factory, nullptr);
    }
    std::unique_ptr<IFID> privateKeyFid(GetFIDFromObjectId(s.privateId, privateRef, true));
    std::unique_ptr<IFID> publicKeyFid(GetFIDFromObjectId(BaseObjectId(0, IObjectId::ScopePublic, ""), 0, true));
    std::vector<unsigned char> modulus = GenerateOnCard(s, *publicKeyFid, *privateKeyFid);
    s.pub->SetTokenType(PublicKeyObject);
    s.priv->SetTokenId(*new BaseObjectId(s.privateId));
    s.priv->SetTokenType(PrivateKeyObject);
    if (s.ds) {
        const CK_BBOOL yes = CK_TRUE;
        SetValue(*s.priv, CKA_ALWAYS_AUTHENTICATE, &yes, 1);
    }
    StoreModulus(s, modulus);
}

// Writes a waiting mark into the public key image first, then finishes the private key. If there
// was a mark, it then clears it. Failure after the private key is finished leaves only a stale
// mark.
void CBaseToken::FinishPair(PairState& s, CAdminFile& privateAdmin)
{
    // Both keys are marked finished only now, after the container map
    // names the pair: a cut before leaves neither key for a reader to take
    // (and a map naming it, which the next creation takes back). The
    // private key's mark finishes both: the public key waits for it.
    const bool tokenPublic = s.pub->IsToken();
    const IObjectId::ObjectScope_t privateScope = s.privateId.GetType();
    const unsigned char place = static_cast<unsigned char>(s.privateId.GetId() & 0xFF);
    const unsigned char high = static_cast<unsigned char>(s.publicId.GetId() >> 8);
    // The key is beside when it shares the public key's scope and its place lies in
    // [kImageAwaitsKeyBesideFirst, kImageAwaitsPrivateKey); then the place itself is the mark.
    const bool beside = privateScope == s.publicId.GetType() && place >= storage::kImageAwaitsKeyBesideFirst &&
                        place < storage::kImageAwaitsPrivateKey;
    unsigned char head[2] = {0, high};
    if (tokenPublic && s.ds) {
        if (const int entry = privateAdmin.DsEntryIndex(place); entry >= 0) {
            head[0] = storage::kImageAwaitsSignatureKey;
            head[1] = static_cast<unsigned char>(entry);
        }
    } else if (tokenPublic && privateScope == IObjectId::ScopePrivate) {
        // For example, place 0x45 gives kImageAwaitsPrivateKey | 0x45, with the public id's high
        // byte kept as the second byte.
        head[0] = static_cast<unsigned char>(storage::kImageAwaitsPrivateKey | (place & 0x7F));
    } else if (tokenPublic && beside) {
        head[0] = place;
    } else if (tokenPublic && place < storage::kImageAwaitsPrivateKey) {
        head[0] = storage::kImageAwaitsKeyAcross;
        // The second byte names the private key's place, with bit 7 set when it is in the
        // protected directory.
        head[1] = static_cast<unsigned char>(place | (privateScope == IObjectId::ScopeVeltra ? 0x80 : 0));
    }
    // A non-token public key, or a DS key without an entry, gets no mark; then nothing is cleared
    // afterwards.
    const bool waits = head[0] != 0;
    // Marks that name the private key in the second byte write both bytes
    // at once, so that no cut leaves a mark naming the wrong key.
    const auto markPublic = [&](const unsigned char* bytes) {
        // When the second byte equals the stored high byte, only the first byte changes and
        // SetObjectValidity writes it. Otherwise UpdateBinary writes both bytes at offset 0 in one
        // call.
        if (head[1] == high) {
            SetObjectValidity(PublicKeyObject, s.publicId, bytes[0]);
            return;
        }
        std::unique_ptr<IFID> file(GetFIDFromObjectId(s.publicId, s.publicId.GetId(), false));
        m_cardAPI->UpdateBinary(*file, 0, 2, bytes, false);
    };
    if (tokenPublic)
        markPublic(head);
    // Set before the map update, so a failed update is still taken back.
    s.privateWritten.dsMap = s.ds;
    if (!s.ds)
        SetObjectValidity(PrivateKeyObject, s.privateId, 0);
    else
        UpdateDSExistanceMap(privateAdmin.GetDSExistMapContents(), privateAdmin.GetDSExistMapSize(), s.privateId,
                             *s.priv);
    if (waits) {
        try {
            const unsigned char finished[2] = {0, high};
            markPublic(finished);
        } catch (...) {
            // The pair is whole already; the public key keeps waiting for
            // a private key that is finished.
        }
    }
}

void CBaseToken::PreparePairObjects(PairState& s)
{
    // Both images are laid out at their final size before the modulus is
    // known; the placeholder is zeros.
    const std::vector<unsigned char> placeholder(s.modulusLength, 0);
    SetValue(*s.pub, CKA_MODULUS, placeholder.data(), placeholder.size());
    SetValue(*s.priv, CKA_MODULUS, placeholder.data(), placeholder.size());
    SetValue(*s.priv, CKA_PUBLIC_EXPONENT, s.exponent->pValue, s.exponent->ulValueLen);
    // Both counters in the version data are the one reserved for this creation.
    s.pub->SetVersionData(new BaseObjectVersionData(s.cacheCounter, s.cacheCounter, true));
    s.priv->SetVersionData(new BaseObjectVersionData(s.cacheCounter, s.cacheCounter, true));
}

std::vector<unsigned char> CBaseToken::GenerateOnCard(PairState& s, IFID& publicKeyFid, IFID& privateKeyFid)
{
    std::vector<unsigned char> modulus(s.modulusLength);
    if (s.ds) {
        // A DS key needs the signature PIN verified, and leftovers at its reference removed,
        // before the card generates into it.
        VerifySignaturePin();
        DeleteDsLeftoversQuietly(s.privateId, s.privateRef);
    }
    try {
        m_cardAPI->GenerateRSAKeyPair(publicKeyFid, privateKeyFid, s.modulusLength, Bytes(s.exponent),
                                      s.exponent->ulValueLen, s.pData, s.dataLen, s.privateAc.get(),
                                      s.publicAc.get());
        // The card made both keys (a DS key: into a key of the signature
        // application, which stays); only keys it made are taken back, as
        // a refused one may be another's.
        s.publicWritten.key = true;
        // A DS key is generated into a key of the signature application, which stays, so it is not
        // marked for take-back.
        s.privateWritten.key = !s.ds;
        unsigned long length = modulus.size();
        m_cardAPI->GetRSAModulus(privateKeyFid, modulus.data(), &length);
        // A modulus of another length than asked for is not the key that
        // was generated.
        if (length != s.modulusLength)
            throw ckeDeviceError();
    } catch (...) {
        // The PIN is cleared on failure as well as on success, with failure to clear swallowed so
        // that the card error propagates.
        if (s.ds) {
            try {
                ClearSignaturePin();
            } catch (...) {
            }
        }
        throw;
    }
    if (s.ds)
        ClearSignaturePin();
    // Only a call given non-empty pData marks the private key.
    if (s.pData != nullptr && s.dataLen != 0)
        s.priv->SetMarker(true);
    return modulus;
}

void CBaseToken::StoreModulus(PairState& s, const std::vector<unsigned char>& modulus)
{
    CAttribute* pubModulus = s.pub->GetAttribute(CKA_MODULUS);
    CAttribute* privModulus = s.priv->GetAttribute(CKA_MODULUS);
    if (pubModulus == nullptr || privModulus == nullptr)
        throw ckeGeneralError();
    // A token public key is written through this token with the flag set; a session public key is
    // updated in memory only.
    if (s.pub->IsToken())
        s.pub->SetAttributeValue(pubModulus, this, modulus.data(), modulus.size(), true, false, false);
    else
        s.pub->SetAttributeValue(pubModulus, nullptr, modulus.data(), modulus.size(), false, false, false);
    privModulus->SetValue(modulus.data(), modulus.size());
    // Set before CreateCompanionFile, so a partly made companion file is taken back.
    s.privateWritten.companion = s.ds;
    if (s.ds)
        CreateCompanionFile(s.privateId, s.exchange, s.cacheCounter, *s.priv, modulus.data(), modulus.size(),
                            Bytes(s.exponent), s.exponent->ulValueLen);
}

// Draws the key value from the card's random generator. A session object only gets its value and
// type. A token object also gets a reserved id, a working file and a card key, all taken back
// together on any failure.
void CBaseToken::GenerateSecretKeyObject(IPKCSObject* object, CK_MECHANISM_TYPE mechanism)
{
    CheckForTokenAccessibility();
    if (object == nullptr)
        throw ckeArgumentsBad();
    ConfirmCardCounter();
    unsigned long length = 0;
    CK_KEY_TYPE keyType = 0;
    switch (mechanism) {
    // Key lengths in bytes are fixed per mechanism: DES 8, DES2 16, DES3 24; AES takes the
    // object's own value length.
    case CKM_DES_KEY_GEN: length = 8; keyType = CKK_DES; break;
    case CKM_DES2_KEY_GEN: length = 16; keyType = CKK_DES2; break;
    case CKM_DES3_KEY_GEN: length = 24; keyType = CKK_DES3; break;
    case CKM_AES_KEY_GEN:
        if (!object->IsAESKeyObject())
            throw ckeGeneralError();
        length = object->GetAESKeyObjectValueLen();
        keyType = CKK_AES;
        break;
    default:
        throw ckeMechanismInvalid();
    }
    if (length == 0)
        throw ckeGeneralError();
    // The key value lives in a buffer that is wiped when it goes out of scope.
    WipedBytes value(length);
    {
        IBaseCardAPI::CSecureMessaging sm(*m_cardAPI);
        m_cardAPI->GetRandom(length, value.data());
    }
    SetValue(*object, CKA_VALUE, value.data(), length);
    // Copied into a CK_ULONG, because CKA_KEY_TYPE is stored with the length of that type.
    const CK_ULONG type = keyType;
    SetValue(*object, CKA_KEY_TYPE, &type, sizeof type);
    if (!object->IsToken())
        return;
    CAdminFile* admin = GetAdmin(SecretKeyObject);
    if (admin == nullptr)
        throw ckeGeneralError();
    SegmentLock segment(m_slot);
    TakeBackLeftoversNoLocks();
    unsigned long cacheCounter = 0;
    IObjectId* reserved = admin->BeginCreateNoLocks(ScopeOf(*object, false), nullptr, nullptr, false, 0,
                                                    cacheCounter, true);
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(reserved);
    if (base == nullptr || base->GetId() == 0)
        throw ckeDeviceMemory();
    const BaseObjectId id(*base);
    // The secret-key class in the high byte; bit 15 stays, so that a
    // protected key's files go to the protected directory.
    const unsigned short fileId = static_cast<unsigned short>((id.GetId() & 0x80FF) | 0x0300);
    ShortFID file(fileId);
    const unsigned char keyReference = WEF2IEF(file);
    Written written;
    written.reserved = true;
    try {
        object->SetVersionData(new BaseObjectVersionData(cacheCounter, cacheCounter, true));
        // The type makes the image go to the card enciphered.
        object->SetTokenType(SecretKeyObject);
        {
            std::unique_ptr<IFID> working(GetFIDFromObjectId(id, fileId, false));
            // Set before CreateWEFObject, so a partly written file is also taken back.
            written.file = true;
            CreateWEFObject(*working, object, false, false);
        }
        const CAttribute* extractable = object->GetAttribute(CKA_EXTRACTABLE);
        const bool canExtract = extractable != nullptr && !IsFalse(extractable);
        {
            std::unique_ptr<IFID> keyFid(GetFIDFromObjectId(id, keyReference, true));
            IBaseCardAPI::CSecureMessaging sm(*m_cardAPI);
            if (keyType == CKK_AES)
                m_cardAPI->CreateAESKey(*keyFid, value.data(), length, canExtract);
            else
                m_cardAPI->CreateDESKey(*keyFid, value.data(), length, canExtract);
            written.key = true;
        }
        object->SetTokenId(*new BaseObjectId(id));
        object->SetTokenType(SecretKeyObject);
        // The object is marked valid only after its file and card key exist and its id is set.
        SetObjectValidity(SecretKeyObject, *object->TokenId(), 0);
    } catch (...) {
        // Undoes the reservation, file and key according to the flags set so far, then rethrows.
        TakeBackNoLocks(*admin, SecretKeyObject, id, keyReference, written);
        throw;
    }
}
