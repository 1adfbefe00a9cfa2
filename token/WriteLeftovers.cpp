// What a call cut before its container-map update leaves in a container
// that the map still gives out as free: the private key's working file and
// key, and for a generated pair the public key made with it. The next
// creation that lands on the container finds the file in its way (the card
// says so when the file is made, so the way without a leftover costs no
// command more); it clears the container and goes on, so that one cut never
// blocks every later key. A call cut after the map names its key, but
// before the key is marked finished, leaves a record that the next creation
// drops, so that its container is given out again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "cardapi/ICardAPI.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/MapFile.h"
#include "token/WriteSteps.h"
#include "token/storage/ByteOrder.h"
#include "token/storage/ObjectImage.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attr = object.GetAttribute(type);
    const unsigned char* value = writes::Bytes(attr);
    return value == nullptr ? Bytes() : Bytes(value, value + attr->ulValueLen);
}

// A modulus still all zeros is the placeholder a generation writes before
// the card has made the key: that public key was never finished.
bool IsPlaceholder(const Bytes& modulus)
{
    return !modulus.empty() && std::all_of(modulus.begin(), modulus.end(), [](unsigned char b) { return b == 0; });
}

// A signature key is finished once its existence-map entry is valid: 1
// finished, 0 not, -1 when the existence map could not be read.
int DsKeyFinished(CAdminFile& admin, unsigned int container)
{
    admin.ReadDSExistanceMapNoLocks(false);
    const unsigned count = std::min<unsigned>(admin.GetDSExistMapSize(), CAdminFile::kDsEntries);
    const CDsData* entries = admin.GetDSExistMapContents();
    for (unsigned i = 0; i < count; ++i)
        if (entries[i].IsValid() && entries[i].GetContainerId() == container)
            return 1;
    return count == 0 ? -1 : 0;
}

Bytes MapImage(const storage::CMapFile& map)
{
    std::uint32_t size = map.GetSizeInBytes();
    Bytes image(size);
    if (size != 0)
        map.GetData(image.data(), &size);
    return image;
}

}  // namespace

std::unique_ptr<IPKCSObject> CBaseToken::ReadImageQuietly(IObjectFactory& factory, ObjectType_t type,
                                                          const BaseObjectId& id) noexcept
{
    try {
        std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
        Bytes image(storage::kImageMaxLength);
        unsigned short length = static_cast<unsigned short>(image.size());
        m_cardAPI->ReadBinary(*file, 0, &length, image.data());
        std::unique_ptr<IPKCSObject> object(factory.GetNewObject(type, this, CKK_RSA));
        if (object)
            storage::RestoreObjectImage(object.get(), image.data(), length);
        return object;
    } catch (...) {
        return nullptr;
    }
}

int CBaseToken::ValidityOnCard(const BaseObjectId& id) noexcept
{
    unsigned char mark = 0;
    return ReadImageHead(PrivateKeyObject, id, &mark, 1) == 1 ? mark : -1;
}

int CBaseToken::DsEntryMark(unsigned int entry) noexcept
{
    try {
        IFID* file = GetFileIdObject(eFidDsExistenceMap, false);
        unsigned char bytes[4] = {};
        unsigned short length = sizeof bytes;
        if (file == nullptr || entry >= CAdminFile::kDsEntries)
            return -1;
        m_cardAPI->ReadBinary(*file, static_cast<unsigned short>(4 * entry), &length, bytes);
        if (length != sizeof bytes)
            return -1;
        return bytes[3] != 0 ? 0 : storage::kImageBeingMade;
    } catch (...) {
        return -1;
    }
}

void CBaseToken::TakeBackUnfinishedContainers() noexcept
{
    CMapFile* map = GetMapFile();
    CAdminFile* admin = GetAdmin(PrivateKeyObject);
    m_mapLookWhole = false;
    if (map == nullptr || admin == nullptr)
        return;
    try {
        unsigned long counter = 0;
        ReadCacheCounter(counter, false);
        // Nobody has written the card since this map was last seen with
        // every key finished.
        if (counter == m_finishedMapCounter && MapImage(*map) == m_finishedMap) {
            m_mapLookWhole = true;
            return;
        }
        bool whole = true;
        for (unsigned int entry = 0; entry < map->RecordCount() && entry < storage::CMapFile::kMaxEntries; ++entry) {
            const storage::CMapFile::CMapFileRecord& record = map->Record(entry);
            if (!(record.m_flags & storage::CMapFile::kValid))
                continue;
            for (const bool exchange : {false, true}) {
                if ((exchange ? record.m_kxKeyBits : record.m_sigKeyBits) == 0)
                    continue;
                int finished = -1;
                if (record.m_dsKey != 0) {
                    finished = DsKeyFinished(*admin, entry);
                } else {
                    const int mark = ValidityOnCard(BaseObjectId(
                        map->EntryToFID(static_cast<int>(entry), exchange, false, false), IObjectId::ScopePrivate, ""));
                    finished = mark < 0 ? -1 : mark != storage::kImageBeingMade;
                }
                whole = whole && finished >= 0;
                if (finished != 0)
                    continue;
                char name[8];
                std::snprintf(name, sizeof name, "%s%x", exchange ? "kxs" : "kss", entry);
                CK_ATTRIBUTE fileName{CKA_QOR_FILE_NAME, name, std::strlen(name)};
                map->DeletePrivateKey(&fileName);
            }
        }
        m_mapLookWhole = whole;
    } catch (...) {
    }
}

void CBaseToken::RememberFinishedMap() noexcept
{
    CMapFile* map = GetMapFile();
    const bool whole = m_mapLookWhole;
    m_mapLookWhole = false;
    m_finishedMap.clear();
    if (!whole || map == nullptr)
        return;
    try {
        ReadCacheCounter(m_finishedMapCounter, false);
        m_finishedMap = MapImage(*map);
    } catch (...) {
        m_finishedMap.clear();
    }
}

bool CBaseToken::WaitedPrivateKey(const unsigned char* image, unsigned long length, BaseObjectId& waited) noexcept
{
    const unsigned char fill = length >= 4 ? image[0] : 0;
    const bool named = fill == storage::kImageAwaitsKeyAcross;
    if (!named && fill < storage::kImageAwaitsKeyBesideFirst)
        return false;
    // In the private directory, beside the public key (bit 15 of its file
    // id: the protected directory), or named by the second byte.
    const unsigned short own = storage::GetBE16(image + 2) & 0x8000;
    const unsigned char second = image[1];
    if (!named && (fill & storage::kImageAwaitsPrivateKey) != 0) {
        waited = BaseObjectId(static_cast<unsigned short>(PrivateKeyObject | (fill & 0x7F)), IObjectId::ScopePrivate,
                              "");
        return true;
    }
    const unsigned short directory = named ? ((second & 0x80) != 0 ? 0x8000 : 0) : own;
    const unsigned char place = named ? (second & 0x7F) : fill;
    waited = BaseObjectId(static_cast<unsigned short>(PrivateKeyObject | directory | place),
                          directory != 0 ? IObjectId::ScopeVeltra : IObjectId::ScopePublic, "");
    return true;
}

bool CBaseToken::LeftBehind(const unsigned char* image, unsigned long length, bool certain) noexcept
{
    if (length == 0)
        return false;
    // A header of one repeated fill byte names no file: the file was made
    // and never written.
    const unsigned char fill = image[0];
    if (length >= storage::kImageHeaderSize && (fill == 0x00 || fill == 0xFF) &&
        std::all_of(image, image + storage::kImageHeaderSize, [fill](unsigned char b) { return b == fill; }))
        return true;
    if (fill == storage::kImageBeingMade)
        return true;
    int mate = -1;
    BaseObjectId waited(0, IObjectId::ScopePublic, "");
    if (fill == storage::kImageAwaitsSignatureKey && length >= 4)
        mate = DsEntryMark(image[1]);
    else if (WaitedPrivateKey(image, length, waited))
        mate = ValidityOnCard(waited);
    else
        return false;
    if (mate < 0)
        return !certain;
    return mate == storage::kImageBeingMade || (mate & storage::kImageAwaitsPrivateKey) != 0;
}

int CBaseToken::ReadImageHead(ObjectType_t type, const BaseObjectId& id, unsigned char* head,
                              unsigned short room) noexcept
{
    try {
        std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
        IBaseCardAPI::CSecureMessaging sm(*m_cardAPI, type == SecretKeyObject);
        unsigned short length = room;
        m_cardAPI->ReadBinary(*file, 0, &length, head);
        return std::min(length, room);
    } catch (...) {
        return -1;
    }
}

void CBaseToken::NoteLeftover(ObjectType_t type, const BaseObjectId& id)
{
    CAdminFile* keys = GetAdmin(PrivateKeyObject);
    const bool container = type == PrivateKeyObject && id.GetType() == IObjectId::ScopePrivate && keys != nullptr &&
                           (id.GetId() & 0xFF) < keys->ReservedForMapFileObjects();
    if (container || id.GetType() == IObjectId::ScopeDS)
        return;
    unsigned long counter = 0;
    try {
        ReadCacheCounter(counter, false);
    } catch (...) {
        return;
    }
    for (Leftover& noted : m_leftovers) {
        if (noted.type == type && noted.id.GetId() == id.GetId() && noted.id.GetType() == id.GetType()) {
            noted.counter = counter;
            return;
        }
    }
    m_leftovers.push_back(Leftover{type, id, counter});
}

// A signature pair cut before its entry was marked leaves its public key
// waiting on an entry that is free again: the next signature key given that
// entry would make the old public key look finished. Such keys are noted
// here, whether or not a search has passed them, for the take-back below.
void CBaseToken::NoteKeysWaitingOnSignatureEntries() noexcept
{
    try {
        for (const auto& waiting : PublicKeysWaiting())
            if (waiting.second[0] == storage::kImageAwaitsSignatureKey &&
                DsEntryMark(waiting.second[1]) == storage::kImageBeingMade)
                NoteLeftover(PublicKeyObject, waiting.first);
    } catch (...) {
    }
}

std::vector<std::pair<BaseObjectId, Bytes>> CBaseToken::PublicKeysWaiting()
{
    std::vector<std::pair<BaseObjectId, Bytes>> waiting;
    CAdminFile* admin = GetAdmin(PublicKeyObject);
    if (admin == nullptr)
        return waiting;
    std::vector<IObjectId*> listed = admin->GetIdListNoLocks(IObjectId::ScopeAll, false);
    std::vector<std::unique_ptr<IObjectId>> owned(listed.begin(), listed.end());
    unsigned char head[storage::kImageHeaderSize];
    BaseObjectId waited(0, IObjectId::ScopePublic, "");
    for (const auto& id : owned) {
        const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id.get());
        if (base == nullptr)
            continue;
        const BaseObjectId key(base->GetId(), base->GetType(), "");
        const int length = ReadImageHead(PublicKeyObject, key, head, sizeof head);
        if (length < 4)
            continue;
        if (head[0] == storage::kImageAwaitsSignatureKey || WaitedPrivateKey(head, unsigned(length), waited))
            waiting.emplace_back(key, Bytes(head, head + length));
    }
    return waiting;
}

// A pair's last write gives its public key back its own second head byte;
// cut before it, the public key reads as finished only while the private
// key it names does. Destroying that key (or freeing a signature key's
// entry) would make it read as never finished and be taken back.
void CBaseToken::FinishKeysWaitingOn(CAdminFile& privateAdmin, const BaseObjectId& key)
{
    int entry = key.IsDS() ? privateAdmin.DsEntryIndex(key.GetId()) : -1;
    if (entry >= 0 && !privateAdmin.GetDSExistMapContents()[entry].IsValid())
        entry = -1;
    if (key.IsDS() && entry < 0)
        return;
    BaseObjectId waited(0, IObjectId::ScopePublic, "");
    for (const auto& [id, head] : PublicKeysWaiting()) {
        const bool onEntry = head[0] == storage::kImageAwaitsSignatureKey && head[1] == entry;
        const bool onKey = !key.IsDS() && WaitedPrivateKey(head.data(), head.size(), waited) &&
                           waited.GetId() == key.GetId();
        if (!onEntry && !onKey)
            continue;
        const unsigned char finished[2] = {0, static_cast<unsigned char>(id.GetId() >> 8)};
        std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
        m_cardAPI->UpdateBinary(*file, 0, 2, finished, false);
    }
}

void CBaseToken::TakeBackLeftoversNoLocks() noexcept
{
    if (m_leftovers.empty())
        return;
    std::vector<Leftover> noted;
    noted.swap(m_leftovers);
    unsigned long now = 0;
    try {
        ReadCacheCounter(now, false);
    } catch (...) {
        return;
    }
    unsigned char head[storage::kImageHeaderSize];
    for (const Leftover& left : noted) {
        // Only what was seen on the card as it still is: a write since may
        // have taken it back, or made a new object in its place.
        CAdminFile* admin = GetAdmin(left.type);
        if (left.counter != now || admin == nullptr)
            continue;
        const int length = ReadImageHead(left.type, left.id, head, sizeof head);
        if (length < 0 || !LeftBehind(head, static_cast<unsigned long>(length), true))
            continue;
        // A public key waiting on this private key goes first: a new key
        // at the freed place would make it look finished.
        if (left.type == PrivateKeyObject)
            TakeBackKeysWaitingOn(left.id);
        TakeBackLeftover(*admin, left.type, left.id);
    }
}

void CBaseToken::TakeBackLeftover(CAdminFile& admin, ObjectType_t type, const BaseObjectId& id) noexcept
{
    ShortFID file(id.GetId());
    Written files;
    files.file = true;
    files.key = type == PublicKeyObject || type == PrivateKeyObject || type == SecretKeyObject;
    TakeBackNoLocks(admin, type, id, files.key ? WEF2IEF(file) : 0, files);
    // Its place is given out again only once its file is gone.
    unsigned char head[1];
    if (ReadImageHead(type, id, head, sizeof head) >= 0)
        return;
    Written place;
    place.reserved = true;
    TakeBackNoLocks(admin, type, id, 0, place);
}

void CBaseToken::TakeBackKeysWaitingOn(const BaseObjectId& privateKey) noexcept
{
    CAdminFile* admin = GetAdmin(PublicKeyObject);
    if (admin == nullptr)
        return;
    try {
        BaseObjectId waited(0, IObjectId::ScopePublic, "");
        for (const auto& [key, head] : PublicKeysWaiting())
            if (WaitedPrivateKey(head.data(), head.size(), waited) && waited.GetId() == privateKey.GetId() &&
                LeftBehind(head.data(), head.size(), true))
                TakeBackLeftover(*admin, PublicKeyObject, key);
    } catch (...) {
    }
}

void CBaseToken::CreateContainerKeyFile(IFID& file, IPKCSObject& object, const BaseObjectId& id,
                                        unsigned char keyReference, IObjectFactory* mates,
                                        const BaseObjectId* ownPublic)
{
    CAdminFile* admin = GetAdmin(PrivateKeyObject);
    try {
        CreateWEFObject(file, &object, false, true);
        return;
    } catch (const ckeCardObjectExists&) {
        // Only a place the container map numbers was just given out as
        // free; any other file in the way belongs to someone.
        if (admin == nullptr || id.GetType() != IObjectId::ScopePrivate || id.GetFileName().empty() ||
            (id.GetId() & 0xFF) >= admin->ReservedForMapFileObjects())
            throw;
    }
    if (mates != nullptr) {
        std::unique_ptr<IPKCSObject> leftover = ReadImageQuietly(*mates, PrivateKeyObject, id);
        Bytes modulus(0x200);
        try {
            std::unique_ptr<IFID> key(GetFIDFromObjectId(id, keyReference, true));
            unsigned long length = modulus.size();
            m_cardAPI->GetRSAModulus(*key, modulus.data(), &length);
            modulus.resize(std::min<unsigned long>(length, modulus.size()));
        } catch (...) {
            modulus.clear();
        }
        RemovePublicMatesNoLocks(leftover.get(), modulus, *mates, ownPublic);
    }
    Written leftover;
    leftover.file = true;
    leftover.key = true;
    TakeBackNoLocks(*admin, PrivateKeyObject, id, keyReference, leftover);
    CreateWEFObject(file, &object, false, true);
}

void CBaseToken::RemovePublicMatesNoLocks(const IPKCSObject* leftover, const std::vector<unsigned char>& modulus,
                                          IObjectFactory& factory, const BaseObjectId* ownPublic) noexcept
{
    CAdminFile* admin = GetAdmin(PublicKeyObject);
    CAdminFile::IdList* list = nullptr;
    try {
        // A call whose public key is a session object has not read the
        // public directory.
        if (admin != nullptr) {
            admin->ReadFileContentsNoLocks(IObjectId::ScopePublic);
            list = admin->GetFileContents(IObjectId::ScopePublic);
        }
    } catch (...) {
    }
    if (list == nullptr)
        return;
    const bool named = leftover != nullptr;
    const Bytes container = named ? ValueOf(*leftover, CKA_ID) : Bytes();
    std::vector<BaseObjectId> mates;
    for (const IObjectId* listed : list->ids) {
        const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(listed);
        if (id == nullptr || (ownPublic != nullptr && id->GetId() == ownPublic->GetId() &&
                              id->GetType() == ownPublic->GetType()))
            continue;
        std::unique_ptr<IPKCSObject> key = ReadImageQuietly(factory, PublicKeyObject, *id);
        if (!key)
            continue;
        const Bytes keyModulus = ValueOf(*key, CKA_MODULUS);
        // The leftover's own public key: its modulus, or the placeholder
        // of a pair cut before its modulus was stored, under the same name
        // or under none (a public template need not name the container).
        const bool sameKey = !modulus.empty() && keyModulus == modulus;
        const Bytes keyName = ValueOf(*key, CKA_ID);
        const bool unfinished = IsPlaceholder(keyModulus) && (!named || keyName.empty() || keyName == container);
        if (sameKey || unfinished)
            mates.push_back(*id);
    }
    for (const BaseObjectId& mate : mates) {
        ShortFID file(mate.GetId());
        Written written;
        written.reserved = true;
        written.file = true;
        written.key = true;
        TakeBackNoLocks(*admin, PublicKeyObject, mate, WEF2IEF(file), written);
    }
}
