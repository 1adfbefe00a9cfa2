// The token's side of the object image: its records, sizes and hash through
// the codec of token/storage/ObjectImage.h, and the host cache and on-card
// hash written after an image changed.
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/NSEnvServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/BaseToken.h"
#include "token/HashFile.h"
#include "token/storage/ObjectImage.h"

namespace {

// The counter stamped into a dumped image: the one in the object's version data when that is a
// BaseObjectVersionData, otherwise 0.
unsigned long CacheCounterOf(const IPKCSObject* object)
{
    const BaseObjectVersionData* version = dynamic_cast<const BaseObjectVersionData*>(object->GetVersionData());
    return version ? version->GetCacheCounter() : 0;
}

// Certificates and the container map object are kept in the host cache and
// have their hash on the card; nothing else does.
bool HasCachedImage(CBaseToken& token, const IPKCSObject* object)
{
    // A session object, or one with no token id, counts as not cached, so both writers below
    // return at once for it.
    if (object == nullptr || !object->IsToken() || object->TokenId() == nullptr)
        return false;
    return object->TokenType() == IFileSystem::X509CertificateObject || token.IsMapfile(*object->TokenId());
}

}  // namespace

// The storage codec moves *position past the record it writes; the new position is also returned
// so callers can chain records.
unsigned long CBaseToken::StoreAttribute(const IPKCSObject* object, CAttribute* attribute, unsigned char* buffer,
                                         unsigned long* position, unsigned long bufferLength, bool zeroValue)
{
    storage::StoreAttribute(object, attribute, buffer, position, bufferLength, zeroValue);
    return *position;
}

// The codec reads one record at *position and moves it on; its return value is passed through
// unchanged.
unsigned long CBaseToken::RestoreAttribute(IPKCSObject* object, unsigned char* buffer, unsigned long* position,
                                           unsigned long length)
{
    return storage::RestoreAttribute(object, buffer, position, length);
}

unsigned long CBaseToken::CalcWEFObjectSize(const IPKCSObject* object)
{
    return storage::CalcWEFObjectSize(object);
}

// The dynamic_cast to a reference throws std::bad_cast when fid is not a ShortFID; the short file
// id is then handed to the codec with the object's cache counter.
void CBaseToken::DumpWEFObjectAndCalculateHash(IFID& fid, const IPKCSObject* object, unsigned char* buffer,
                                               unsigned short* bufferLength, unsigned char* hash,
                                               unsigned short* hashLength)
{
    const ShortFID& file = dynamic_cast<const ShortFID&>(fid);
    if (object == nullptr)
        throw ckeGeneralError();
    storage::DumpWEFObjectAndCalculateHash(static_cast<unsigned short>(file), object, CacheCounterOf(object), buffer,
                                           bufferLength, hash, hashLength);
}

unsigned long CBaseToken::GetEnlargedFileSize(IPKCSObject* object, const CK_ATTRIBUTE* pTemplate,
                                              unsigned long count)
{
    return storage::GetEnlargedFileSize(object, pTemplate, count);
}

unsigned long CBaseToken::GetObjectSizeOnToken(IPKCSObject* object)
{
    return storage::GetObjectSizeOnToken(object);
}

// Every failure is swallowed, a missing token id or a failed write alike, so refreshing the cache
// file or card hash never fails the caller's operation.
void CBaseToken::WriteObjectToFileAndHashToCard(const IPKCSObject* object, bool writeHash, bool writeFile)
{
    try {
        if (!HasCachedImage(*this, object))
            return;
        const BaseObjectId& id = dynamic_cast<const BaseObjectId&>(*object->TokenId());
        std::vector<unsigned char> image(storage::kImageMaxLength);
        unsigned short length = static_cast<unsigned short>(image.size());
        unsigned char hash[storage::kImageHashLength] = {};
        unsigned short hashLength = sizeof(hash);
        ShortFID fid(id.GetId());
        // The image and hash are rebuilt from the object's current attributes, not taken from what
        // was last read from the card.
        DumpWEFObjectAndCalculateHash(fid, object, image.data(), &length, hash, &hashLength);
        // An image that was not built has no hash: neither the cache file
        // nor the card may be given one.
        if (length == 0 || hashLength != storage::kImageHashLength)
            throw ckeGeneralError();
        // The cache file is keyed by the object type, the token's serial number and the short file
        // id.
        if (writeFile)
            NSEnvServices::WriteObjectToFile(id.GetType(), m_serialNumber.c_str(), id.GetId(), image.data(), length);
        // Only public objects have their hash written to the card; a private one, or a token with
        // no public hash file, gets the cache file alone.
        if (writeHash && !id.IsPrivate() && m_publicHash != nullptr) {
            BaseObjectId hashId(id);
            m_publicHash->WriteHashOfObject(hashId, hash, hashLength);
        }
    } catch (...) {
    }
}

// Removes the card's hash of a host-cached object; nothing happens without a public hash file, and
// every failure is ignored.
void CBaseToken::EraseObjectHash(const IPKCSObject* object)
{
    try {
        if (!HasCachedImage(*this, object) || m_publicHash == nullptr)
            return;
        BaseObjectId id(dynamic_cast<const BaseObjectId&>(*object->TokenId()));
        m_publicHash->EraseHashOfObject(id);
    } catch (...) {
    }
}
