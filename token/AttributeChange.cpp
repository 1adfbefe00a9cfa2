// Changing attributes of an object on the card. The change is tried on a
// copy first; the copy's image goes to the card so that a crash leaves the
// old or the new image, and only then does the object in memory change. An
// image that fits the object's card file and one atomic update is written
// in place; any other (a large one, or one that outgrew its file) goes
// through the scope's backup file, which re-creates the object file at the
// image's size. A single record whose new value still fits its room is
// rewritten in place.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "token/BaseToken.h"
#include "token/WriteSteps.h"
#include "token/storage/BackupFile.h"
#include "token/storage/DsKeyFile.h"
#include "token/storage/ObjectImage.h"

using namespace writes;

namespace {

// Images from this size on are rewritten through the backup file.
constexpr unsigned long kLargeImage = 3001;
// What a card may take for a file beside its content (header, allocation).
constexpr unsigned long kFileOverhead = 32;

bool OnlyShortIdOrLabel(const CK_ATTRIBUTE* pTemplate, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = pTemplate[i];
        if (!((a.type == CKA_ID && a.ulValueLen <= storage::kDsKeyIdRoom) || (a.type == CKA_LABEL && a.ulValueLen <= storage::kDsKeyLabelRoom)))
            return false;
    }
    return true;
}

// A copy of the object with its key type, version, values, room and image
// places; owned by the caller.
std::unique_ptr<IPKCSObject> CopyOf(CBaseToken& token, IPKCSObject& object, IObjectFactory& factory)
{
    CK_ULONG keyType = 0;
    ReadULongValue(object.GetAttribute(CKA_KEY_TYPE), keyType);
    std::unique_ptr<IPKCSObject> copy(factory.GetNewObject(object.TokenType(), &token, keyType));
    if (!copy)
        throw ckeGeneralError();
    copy->SetTokenType(object.TokenType());
    token.CopyObjectVersion(&object, copy.get());
    for (auto it = object.begin(); it != object.end(); ++it) {
        const CAttribute* from = it->second;
        if (from == nullptr)
            throw ckeGeneralError();
        CAttribute* to = copy->GetAttribute(from->type);
        if (to == nullptr)
            throw ckeGeneralError();
        copy->SetAttributeValue(to, nullptr, from->pValue, from->ulValueLen, false, false, false);
        to->SetStoredInImage(from->IsStoredInImage());
        to->SetReservedLen(std::max(to->GetReservedLen(), from->GetReservedLen()));
    }
    return copy;
}

}  // namespace

void CBaseToken::SetAttributes(IPKCSObject* object, CK_OBJECT_HANDLE hMapFile, const CK_ATTRIBUTE* pTemplate,
                               unsigned long count, IObjectFactory& factory)
{
    if (object == nullptr || (pTemplate == nullptr && count != 0))
        throw ckeArgumentsBad();
    ConfirmCardCounter();
    const BaseObjectId* tokenId = dynamic_cast<const BaseObjectId*>(object->TokenId());
    if (tokenId == nullptr)
        throw ckeGeneralError();
    const BaseObjectId id(*tokenId);
    const bool verify = id.IsDS() || id.IsPrivate();
    if (verify)
        VerifyTheToken();
    try {
        ChangeOnCard(*object, id, pTemplate, count, factory);
        if (FindAttributeInTemplate(pTemplate, count, CKA_ID) != nullptr && object->TokenType() == PrivateKeyObject)
            FollowNewId(*object, hMapFile, factory);
    } catch (...) {
        if (verify) {
            try {
                UnverifyTheToken();
            } catch (...) {
            }
        }
        throw;
    }
    if (verify)
        UnverifyTheToken();
}

void CBaseToken::ChangeOnCard(IPKCSObject& object, const BaseObjectId& id, const CK_ATTRIBUTE* pTemplate,
                              unsigned long count, IObjectFactory& factory)
{
    const bool dsKeyPair = id.IsDS() && object.TokenType() == PrivateKeyObject;
    if (dsKeyPair && !OnlyShortIdOrLabel(pTemplate, count))
        throw ckeAttributeReadOnly();
    // The object's card file holds at least its present image: files are
    // made at the image's size and never shrink.
    const unsigned long fileSize = dsKeyPair ? 0 : CalcWEFObjectSize(&object) + storage::kImageOverhead;
    std::unique_ptr<IPKCSObject> copy = CopyOf(*this, object, factory);
    unsigned long size = GetEnlargedFileSize(copy.get(), pTemplate, count);
    BaseObjectId named(id);
    if (!dsKeyPair && size > fileSize && IsMapfile(named))
        size = GiveMapRoom(*copy);
    const bool throughBackup = !dsKeyPair && (size >= kLargeImage || size > fileSize);
    if (!dsKeyPair)
        CheckRoomForRewrite(size, fileSize, throughBackup);
    {
        SegmentLock segment(m_slot);
        EraseObjectHash(&object);
    }
    try {
        BeginObjectUpdating(&object, true);
        if (dsKeyPair)
            RewriteDsKeyFile(*copy, id);
        else
            RewriteObjectFile(*copy, id, size, throughBackup);
    } catch (...) {
        // The card may hold the old image, the new one, or a rewrite the
        // next update of the scope completes. It is completed now where
        // the card lets us, and the object is read again on its next use,
        // so that its handle shows what the card holds.
        try {
            BeginObjectUpdating(&object, false);
        } catch (...) {
        }
        object.SetAttribInited(false);
        throw;
    }
    for (unsigned long i = 0; i < count; ++i) {
        CAttribute* attr = object.GetAttribute(pTemplate[i].type);
        if (attr == nullptr)
            throw ckeAttributeTypeInvalid();
        object.SetAttributeValue(attr, this, pTemplate[i].pValue, pTemplate[i].ulValueLen, false, false, false);
    }
    // The object now lies on the card as the copy was laid out.
    for (auto it = copy->begin(); it != copy->end(); ++it) {
        CAttribute* mine = object.GetAttribute(it->second->type);
        if (mine != nullptr) {
            mine->SetReservedLen(std::max(mine->ulValueLen, it->second->GetReservedLen()));
            mine->SetImageOffset(it->second->GetImageOffset());
        }
    }
    copy.reset();
    EndObjectUpdating(&object, true, 0);
    SegmentLock segment(m_slot);
    WriteObjectToFileAndHashToCard(&object, true, true);
}

void CBaseToken::CheckRoomForRewrite(unsigned long size, unsigned long fileSize, bool throughBackup)
{
    // An image is at most 65535 bytes, and a backup file holds a 20-byte
    // header before it: an object that outgrows either cannot be stored.
    if (size > storage::kImageMaxLength ||
        (throughBackup && size + storage::kBackupHeaderSize > storage::kBackupMaxSize))
        throw ckeDeviceMemory();
    // Through the backup the card holds the backup file beside the old
    // file, then beside the new one once the old one is gone.
    unsigned long need = size;
    if (throughBackup) {
        need = size + storage::kBackupHeaderSize + kFileOverhead;
        if (size > fileSize)
            need += size - fileSize + kFileOverhead;
    }
    if (m_cardAPI->GetFreeContigMemory() < need)
        throw ckeDeviceMemory();
}

void CBaseToken::RewriteObjectFile(IPKCSObject& copy, const BaseObjectId& id, unsigned long size, bool throughBackup)
{
    std::vector<unsigned char> image(std::max<unsigned long>(size, storage::kImageMaxLength));
    unsigned short length = static_cast<unsigned short>(std::min<size_t>(image.size(), 0xFFFF));
    ShortFID fid(id.GetId());
    DumpWEFObjectAndCalculateHash(fid, &copy, image.data(), &length, nullptr, nullptr);
    if (length == 0)
        throw ckeGeneralError();
    // A secret key's image may hold its value: it goes enciphered.
    IBaseCardAPI::CSecureMessaging sm(*m_cardAPI, copy.TokenType() == SecretKeyObject);
    if (!throughBackup) {
        std::unique_ptr<IFID> file(GetGeneralFID(id.IsPrivate(), id.GetId(), nullptr));
        m_cardAPI->UpdateBinaryAtomically(*file, 0, length, image.data());
        return;
    }
    if (length + storage::kBackupHeaderSize > storage::kBackupMaxSize)
        throw ckeDeviceMemory();
    std::unique_ptr<IFID> file(GetFIDFromObjectId(id));
    char name[storage::kBackupNameMax + 1] = {};
    unsigned int nameLength = sizeof name;
    BaseObjectId named(id);
    GetFileName(*file, name, nameLength, &named);
    nameLength = std::min<unsigned int>(nameLength, storage::kBackupNameMax);
    name[nameLength] = 0;
    std::unique_ptr<IEFAccessCondition> ac(GetFileAc(*file));
    std::unique_ptr<IFID> backup(GetGeneralFID(id.IsPrivate(), GetBackupId(ac.get()), nullptr));
    ICardAPI& api = *m_cardAPI;
    api.CreateBinary(*backup, static_cast<unsigned short>(length + storage::kBackupHeaderSize), *ac);
    unsigned char header[storage::kBackupHeaderSize] = {};
    storage::WriteBackupHeader(header, id.GetId(), std::string(name, nameLength));
    api.UpdateBinary(*backup, 0, sizeof header, header, false);
    api.UpdateBinary(*backup, storage::kBackupHeaderSize, length, image.data(), false);
    const unsigned char complete = 1;
    api.UpdateBinary(*backup, 0, 1, &complete, false);
    api.DeleteFile(*file);
    std::unique_ptr<IFID> again(GetGeneralFID(id.IsPrivate(), id.GetId(),
                                              nameLength != 0 ? reinterpret_cast<const unsigned char*>(name)
                                                              : nullptr));
    api.CreateBinary(*again, length, *ac);
    api.UpdateBinary(*again, 0, length, image.data(), false);
    api.DeleteFile(*backup);
}

void CBaseToken::RewriteDsKeyFile(IPKCSObject& copy, const BaseObjectId& id)
{
    std::unique_ptr<IFID> file(GetHPKCSFID(static_cast<unsigned short>(id.GetId() | 0x8600), true, ""));
    const BaseObjectVersionData* version = dynamic_cast<const BaseObjectVersionData*>(copy.GetVersionData());
    const unsigned int counter = version ? static_cast<unsigned int>(version->GetCacheCounter()) : 0;
    const CAttribute* ckaId = copy.GetAttribute(CKA_ID);
    const CAttribute* label = copy.GetAttribute(CKA_LABEL);
    const CAttribute* modulus = copy.GetAttribute(CKA_MODULUS);
    const CAttribute* exponent = copy.GetAttribute(CKA_PUBLIC_EXPONENT);
    std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(IEFAccessCondition::ETypes(3)));
    m_cardAPI->UpdateHPKCAtomically(*file, counter, Bytes(ckaId), ckaId ? ckaId->ulValueLen : 0, Bytes(label),
                                    label ? label->ulValueLen : 0, Bytes(modulus), modulus ? modulus->ulValueLen : 0,
                                    Bytes(exponent), exponent ? exponent->ulValueLen : 0, ac.get(), true);
}

void CBaseToken::FollowNewId(IPKCSObject& object, CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory)
{
    if (m_mapFile == nullptr)
        return;
    MapObjectHold map(*this, hMapFile, true);
    m_mapFile->ChangeToNewId(Raw(object.GetAttribute(CKA_QOR_FILE_NAME)), Raw(object.GetAttribute(CKA_ID)));
    if (map.Get() != nullptr) {
        unsigned long counter = 0;
        ReadCacheCounter(counter, false);
        UpdateMapFileObject(map.Get(), factory, counter, false);
    }
}

void CBaseToken::UpdateAttribute(const IPKCSObject* object, const CAttribute* attribute, unsigned long previousLength,
                                 bool cardFlag, bool toBackup)
{
    CheckForTokenAccessibility();
    if (object == nullptr || attribute == nullptr)
        throw ckeArgumentsBad();
    const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(object->TokenId());
    if (id == nullptr)
        throw ckeGeneralError();
    const unsigned long length = attribute->ulValueLen;
    if (attribute->GetReservedLen() < length)
        throw ckeGeneralError();
    const bool ulong = IsULongAttributeType(attribute->type);
    const unsigned long size = ulong ? 4 : std::max(length, previousLength);
    // The record must lie inside the object's image, before its closing
    // counter: an offset from elsewhere would overwrite another record or
    // the bytes after the file.
    const unsigned long offset = attribute->GetImageOffset() + 3;
    const unsigned long recordsEnd = CalcWEFObjectSize(object) + storage::kImageHeaderSize;
    if (attribute->GetImageOffset() < storage::kImageHeaderSize || offset + 2 + size > recordsEnd)
        throw ckeGeneralError();
    std::vector<unsigned char> buffer(size + 2, 0xFF);
    buffer[0] = static_cast<unsigned char>((ulong ? 4 : length) >> 8);
    buffer[1] = static_cast<unsigned char>(ulong ? 4 : length);
    if (ulong) {
        CK_ULONG value = 0;
        ReadULongValue(attribute, value);
        for (int i = 0; i < 4; ++i)
            buffer[2 + i] = static_cast<unsigned char>(value >> (8 * i));
    } else if (length != 0) {
        std::memcpy(buffer.data() + 2, attribute->pValue, length);
    }
    std::unique_ptr<IFID> file(GetFIDFromObjectId(*id, toBackup ? GetBackupId(nullptr) : id->GetId(), false));
    m_cardAPI->UpdateBinary(*file, static_cast<unsigned short>(offset), static_cast<unsigned short>(size + 2),
                            buffer.data(), cardFlag);
}
