// Reading one object's attributes: the key file of a digital-signature key,
// or the object image of any other object from the host cache or the card;
// then what the image does not hold (a private key's public parts, an AES
// key's length) from the card's key files, and the host cache refreshed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/api/ISlot.h"
#include "token/api/ISharedMemory.h"
#include "token/storage/ByteOrder.h"
#include "token/storage/DsKeyFile.h"
#include "token/storage/ObjectImage.h"

namespace {

constexpr unsigned short kDsKeyFileBits = 0x8600;

void SetValue(IPKCSObject* object, CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CAttribute* attr = object->GetAttribute(type);
    if (attr == nullptr)
        throw ckeGeneralError();
    object->SetAttributeValue(attr, nullptr, value, length, false, false, false);
}

void SetBool(IPKCSObject* object, CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    SetValue(object, type, &b, sizeof(b));
}

void SetULong(IPKCSObject* object, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    SetValue(object, type, &value, sizeof(value));
}

void SetBytes(IPKCSObject* object, CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value)
{
    SetValue(object, type, value.empty() ? nullptr : value.data(), value.size());
}

// Who the object is: token object of that type and id, public or not, and
// its card file name when it has one.
void SetIdentity(CBaseToken& token, IPKCSObject* object, IFileSystem::ObjectType_t type, const BaseObjectId& id)
{
    object->SetIsToken(true);
    object->SetTokenType(type);
    object->SetTokenId(*new BaseObjectId(id));
    BaseObjectId copy(id);
    object->SetIsPublic(token.IsPublicId(&copy));
    const std::string name = id.GetFileName();
    if (!name.empty() && object->GetAttribute(CKA_QOR_FILE_NAME) != nullptr)
        SetValue(object, CKA_QOR_FILE_NAME, name.data(), name.size());
}

// Undoes the token verification on every way out of a load.
class CVerifiedScope {
public:
    CVerifiedScope(CBaseToken& token, bool needed) : m_token(token), m_needed(needed)
    {
        if (m_needed)
            m_token.VerifyTheToken();
    }
    // Verifies now what was not needed at the start.
    void Begin()
    {
        if (m_needed)
            return;
        m_token.VerifyTheToken();
        m_needed = true;
    }
    ~CVerifiedScope()
    {
        if (m_needed) {
            try {
                m_token.UnverifyTheToken();
            } catch (...) {
            }
        }
    }
    CVerifiedScope(const CVerifiedScope&) = delete;
    CVerifiedScope& operator=(const CVerifiedScope&) = delete;

private:
    CBaseToken& m_token;
    bool m_needed;
};

void LoadDsKey(CBaseToken& token, IPKCSObject* object, const BaseObjectId& id, unsigned long* cacheCounter)
{
    SetBool(object, CKA_TOKEN, true);
    SetULong(object, CKA_CLASS, CKO_PRIVATE_KEY);
    SetBool(object, CKA_PRIVATE, true);
    SetULong(object, CKA_KEY_TYPE, CKK_RSA);
    std::unique_ptr<IFID> file(token.GetHPKCSFID(static_cast<unsigned short>(id.GetId() | kDsKeyFileBits), true, ""));
    std::vector<unsigned char> data(storage::kImageMaxLength);
    unsigned short length = static_cast<unsigned short>(data.size());
    token.CardAPI()->ReadBinary(*file, 0, &length, data.data());
    const storage::DsKeyFileContents key = storage::ParseDsKeyFile(data.data(), length);
    unsigned long counter = 0;
    token.ReadCacheCounter(counter, false);
    object->SetVersionData(new BaseObjectVersionData(key.counterInFile ? key.cacheCounter : counter, 0,
                                                     key.counterInFile));
    if (cacheCounter != nullptr)
        *cacheCounter = counter;
    SetBytes(object, CKA_LABEL, key.label);
    SetBytes(object, CKA_ID, key.id);
    SetBytes(object, CKA_MODULUS, key.modulus);
    SetBytes(object, CKA_PUBLIC_EXPONENT, key.publicExponent);
    SetBool(object, CKA_DERIVE, false);
    SetBool(object, CKA_LOCAL, true);
    SetULong(object, CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
    SetBool(object, CKA_DECRYPT, false);
    SetBool(object, CKA_EXTRACTABLE, false);
    SetIdentity(token, object, IFileSystem::PrivateKeyObject, id);
    SetBool(object, CKA_ALWAYS_AUTHENTICATE, true);
}

// The public parts of a private key live in its card key file.
void CompletePrivateKey(CBaseToken& token, IPKCSObject* object)
{
    ICardAPI* api = token.CardAPI();
    std::vector<unsigned char> modulus(api->GetMaxRSAPublicKeySizeInBits());
    std::vector<unsigned char> exponent(modulus.size());
    std::unique_ptr<IFID> keyFile(api->GetFIDOfKeyObject(object));
    if (!keyFile)
        throw ckeFunctionFailed();
    unsigned long modulusLength = modulus.size();
    unsigned long exponentLength = exponent.size();
    CAttribute* stored = object->GetAttribute(CKA_PUBLIC_EXPONENT);
    const bool haveExponent = stored != nullptr && stored->pValue != nullptr && stored->ulValueLen != 0;
    if (haveExponent) {
        stored->SetStoredInImage(true);
        api->GetRSAModulus(*keyFile, modulus.data(), &modulusLength);
        exponentLength = 0;
    } else {
        api->GetRSAModulusAndPubExp(*keyFile, modulus.data(), &modulusLength, exponent.data(), &exponentLength);
    }
    if (modulusLength != 0 && modulusLength <= modulus.size())
        SetValue(object, CKA_MODULUS, modulus.data(), modulusLength);
    if (exponentLength != 0 && exponentLength <= exponent.size())
        SetValue(object, CKA_PUBLIC_EXPONENT, exponent.data(), exponentLength);
}

// An AES key's length is the length of its card key. An image written
// before values were kept holds zeros for a value it could reveal: the
// value is not known, so the object holds none.
void CompleteSecretKey(CBaseToken& token, IPKCSObject* object, const BaseObjectId& id)
{
    CAttribute* key = object->GetAttribute(CKA_VALUE);
    const unsigned char* bytes = key != nullptr ? static_cast<const unsigned char*>(key->pValue) : nullptr;
    if (bytes != nullptr && std::all_of(bytes, bytes + key->ulValueLen, [](unsigned char b) { return b == 0; }))
        key->SetValue(nullptr, 0);
    const CAttribute* keyType = object->GetAttribute(CKA_KEY_TYPE);
    if (keyType == nullptr || keyType->pValue == nullptr || keyType->ulValueLen != sizeof(CK_ULONG))
        throw ckeGeneralError();
    CK_ULONG value = 0;
    std::memcpy(&value, keyType->pValue, sizeof(value));
    if (value != CKK_AES)
        return;
    ShortFID working(id.GetId());
    const unsigned char keyRef = token.WEF2IEF(working);
    if (!object->IsAESKeyObject())
        throw ckeGeneralError();
    std::unique_ptr<IFID> keyFile(token.GetFIDFromObjectId(id, keyRef, true));
    object->SetAESKeyObjectValueLen(token.CardAPI()->GetSymmetricKeyLen(*keyFile));
}

bool HeaderNamesFile(const std::vector<unsigned char>& data, unsigned short length, unsigned short fileId)
{
    return length >= 4 && storage::GetBE16(data.data() + 2) == fileId;
}

// Reads the object's card file. A header that names another file is a
// rewrite left half done: it is completed from the scope's backup and the
// file read again. The protected directory is repaired only for a logged-in
// user, whose PIN the card wants for it; without one the file is taken as
// it stands. unverified: the token has not presented the credentials in
// this transaction.
unsigned short ReadCardImage(CBaseToken& token, const BaseObjectId& id, std::vector<unsigned char>& image,
                             bool unverified, bool repairFirst, bool secret)
{
    std::unique_ptr<IFID> file(token.GetFIDFromObjectId(id, id.GetId(), false));
    auto read = [&]() {
        // A secret key's image may hold its value: it comes enciphered.
        IBaseCardAPI::CSecureMessaging sm(*token.CardAPI(), secret);
        unsigned short length = static_cast<unsigned short>(image.size());
        token.CardAPI()->ReadBinary(*file, 0, &length, image.data());
        return length;
    };
    // A file that cannot be read at all (deleted and not yet made again)
    // is as unfinished as one that names another file.
    unsigned short length = 0;
    if (!repairFirst) {
        try {
            length = read();
        } catch (const ckExcept&) {
            length = 0;
        }
        if (HeaderNamesFile(image, length, id.GetId()))
            return length;
    }
    if (id.IsVeltra()) {
        if (token.LoginUser() != IToken::kLoginUser)
            return repairFirst ? read() : length;
        if (unverified) {
            try {
                token.VerifyPINAfterSMCheck();
                token.RecoverVeltraObjectUpdating();
            } catch (...) {
            }
            try {
                token.CardAPI()->InvalidatePIN(CKU_USER);
            } catch (...) {
            }
        } else {
            token.RecoverVeltraObjectUpdating();
        }
    } else if (id.IsPrivate()) {
        token.RecoverPrivateObjectUpdating();
    } else {
        token.RecoverPublicObjectUpdating();
    }
    length = read();
    // A file made but never written is a cut creation's, for the caller.
    if (!HeaderNamesFile(image, length, id.GetId()) && !token.LeftBehind(image.data(), length))
        throw ckeFunctionFailed();
    return length;
}

storage::ImageHeader RestoreImage(IPKCSObject* object, const std::vector<unsigned char>& image,
                                  unsigned short length)
{
    const storage::ImageHeader header = storage::ParseImageHeader(image.data(), length);
    unsigned long position = storage::kImageHeaderSize;
    for (unsigned int i = 0; i < header.count; ++i)
        storage::RestoreAttribute(object, image.data(), &position, header.length);
    return header;
}

// An image read from the card: the cache file and, when the card's hash is
// not this image's, the card's hash are brought up to it. A protected object
// seen without a login only refreshes a cache file its hash still vouches for.
void RefreshHostCache(CBaseToken& token, const IPKCSObject* object, const BaseObjectId& id,
                      const std::vector<unsigned char>& image, unsigned short length, const unsigned char* hash,
                      unsigned int hashLength)
{
    unsigned char computed[storage::kImageHashLength] = {};
    const bool differs = !(hashLength != 0 &&
                           storage::ComputeImageHash(image.data(), length, computed,
                                                     static_cast<unsigned short>(hashLength)) &&
                           std::memcmp(computed, hash, hashLength) == 0);
    if (id.IsVeltra() && token.LoginUser() != IToken::kLoginUser) {
        if (!differs)
            token.WriteObjectToFileAndHashToCard(object, false, true);
        return;
    }
    token.WriteObjectToFileAndHashToCard(object, differs, true);
}

}  // namespace

void CBaseToken::CompleteKeyParts(IPKCSObject* object)
{
    if (object == nullptr || !object->KeyPartsPending())
        return;
    const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(object->TokenId());
    if (id == nullptr)
        throw ckeGeneralError();
    CVerifiedScope verified(*this, id->IsDS() || id->IsPrivate());
    CompletePrivateKey(*this, object);
    object->SetKeyPartsPending(false);
}

void CBaseToken::InitializeObjectNoTokenVersionChange(IPKCSObject* object, ObjectType_t type, IObjectId& id,
                                                      unsigned long* cacheCounter)
{
    CheckForTokenAccessibility();
    if (object == nullptr)
        throw ckeGeneralError();
    const BaseObjectId* given = dynamic_cast<const BaseObjectId*>(&id);
    if (given == nullptr)
        throw ckeGeneralError();
    // The object may be handing in its own id, which it replaces below.
    const BaseObjectId base(*given);
    object->SetAttribInited(true);
    std::vector<unsigned char> image(storage::kImageMaxLength);
    const unsigned short kept = base.IsDS() ? 0 : TakeImageFromLogin(base, image);
    const bool needsPin = base.IsDS() || base.IsPrivate();
    CVerifiedScope verified(*this, needsPin && kept == 0);
    if (type == PrivateKeyObject && base.IsDS()) {
        LoadDsKey(*this, object, base, cacheCounter);
        return;
    }

    if (type == PrivateKeyObject) {
        // A private key's exponent counts as part of its image only when
        // the image holds it: a value left from before this load must not
        // make it so, or the key would seem to need a larger file.
        if (CAttribute* exponent = object->GetAttribute(CKA_PUBLIC_EXPONENT)) {
            exponent->SetValue(nullptr, 0);
            exponent->SetStoredInImage(false);
        }
    }
    unsigned short length = kept;
    unsigned char hash[storage::kImageHashLength] = {};
    unsigned int hashLength = storage::kImageHashLength;
    BaseObjectId idCopy(base);
    const bool hostCached = type == X509CertificateObject || IsMapfile(idCopy);
    bool fromCache = false;
    if (hostCached && kept == 0) {
        length = static_cast<unsigned short>(image.size());
        try {
            InitializeObjectFromFile(base.GetType(), type, idCopy, image.data(), &length, hash, &hashLength);
            fromCache = length != 0;
        } catch (...) {
            fromCache = false;
        }
    }
    if (!fromCache && kept == 0)
        length = ReadCardImage(*this, base, image, !m_credentialsPresented, false, type == SecretKeyObject);
    // What a cut creation left is no object (a search passes it by); the
    // next creation takes it back.
    if (LeftBehind(image.data(), length)) {
        NoteLeftover(type, base);
        throw ckeObjectHandleInvalid();
    }
    storage::ImageHeader header{};
    for (bool repaired = false;;) {
        try {
            header = RestoreImage(object, image, length);
            break;
        } catch (const ckExcept&) {
            // A cached image that does not parse is a miss like any other;
            // a card file whose header is right but whose records are not
            // can be a rewrite cut short after the file was made again:
            // it is finished from the backup and read once more.
            if (!fromCache && repaired)
                throw;
            // Mended from the card, the object needs the PIN after all.
            if (needsPin)
                verified.Begin();
            repaired = !fromCache;
            length = ReadCardImage(*this, base, image, !m_credentialsPresented, !fromCache, type == SecretKeyObject);
            fromCache = false;
        }
    }
    unsigned long counter = 0;
    ReadCacheCounter(counter, false);
    object->SetVersionData(new BaseObjectVersionData(header.counterInFile ? header.cacheCounter : counter, 0,
                                                     header.counterInFile));
    if (cacheCounter != nullptr)
        *cacheCounter = counter;
    SetIdentity(*this, object, type, base);

    if (type == PrivateKeyObject) {
        // Reading the public parts takes the key itself (several commands,
        // the PIN presented): left until someone asks for them.
        CAttribute* exponent = object->GetAttribute(CKA_PUBLIC_EXPONENT);
        if (exponent != nullptr && exponent->pValue != nullptr && exponent->ulValueLen != 0)
            exponent->SetStoredInImage(true);
        object->SetKeyPartsPending(true);
    }
    if (!hostCached) {
        if (type == SecretKeyObject)
            CompleteSecretKey(*this, object, base);
        return;
    }
    if (!fromCache)
        RefreshHostCache(*this, object, base, image, length, hash, hashLength);
}

void CBaseToken::KeepImagesAtLogin()
{
    DropImagesFromLogin();
    CAdminFile* keys = GetAdmin(PrivateKeyObject);
    CAdminFile* data = GetAdmin(DataObject);
    if (keys == nullptr || data == nullptr || m_cardAPI == nullptr)
        return;
    try {
        CLocker segment(m_slot.SharedMemory());
        for (CAdminFile* admin : {keys, data}) {
            admin->ReadFileContentsNoLocks(IObjectId::ScopePrivate);
            const CAdminFile::IdList* list = admin->GetFileContents(IObjectId::ScopePrivate);
            if (list == nullptr)
                continue;
            for (IObjectId* id : list->ids) {
                const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
                // Only the images a listing reads whole and alone: a secret
                // key's comes enciphered, a certificate's from the host cache.
                if (base == nullptr || !base->IsPrivate() || base->IsDS())
                    continue;
                BaseObjectId copy(*base);
                if (IsMapfile(copy))
                    continue;
                std::vector<unsigned char> image(storage::kImageMaxLength);
                unsigned short length = static_cast<unsigned short>(image.size());
                try {
                    std::unique_ptr<IFID> file(GetFIDFromObjectId(*base, base->GetId(), false));
                    m_cardAPI->ReadBinary(*file, 0, &length, image.data());
                } catch (const ckExcept&) {
                    WipeBytes(image.data(), image.size());
                    continue;  // its own load reads it, mending what needs it
                }
                image.resize(length);
                m_loginImages[base->GetId()] = std::move(image);
            }
        }
        ReadCacheCounter(m_loginImagesCounter, false);
    } catch (...) {
        DropImagesFromLogin();
    }
}

unsigned short CBaseToken::TakeImageFromLogin(const BaseObjectId& id, std::vector<unsigned char>& image)
{
    if (m_loginImages.empty())
        return 0;
    auto it = m_loginImages.find(id.GetId());
    unsigned long counter = 0;
    ReadCacheCounter(counter, false);
    // Another process wrote the card since, or the login may no longer
    // stand: the image is not to be trusted without the PIN.
    const bool stale = counter != m_loginImagesCounter || m_loginUser != kLoginUser || m_userPinExpired ||
                       CheckIfPinHasExpired();
    if (stale) {
        DropImagesFromLogin();
        return 0;
    }
    if (it == m_loginImages.end() || it->second.size() > image.size() || !id.IsPrivate())
        return 0;
    const unsigned short length = static_cast<unsigned short>(it->second.size());
    std::copy(it->second.begin(), it->second.end(), image.begin());
    WipeBytes(it->second.data(), it->second.size());
    m_loginImages.erase(it);
    return length;
}

bool CBaseToken::HasImageFromLogin(IObjectId* id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
    CLocker hold(*this);
    return base != nullptr && m_loginImages.count(base->GetId()) != 0;
}

void CBaseToken::DropImagesFromLogin() noexcept
{
    for (auto& entry : m_loginImages)
        WipeBytes(entry.second.data(), entry.second.size());
    m_loginImages.clear();
}
