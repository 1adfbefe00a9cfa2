// Room on the card for what a write adds, asked before anything is written,
// and the container map's own data object. A new object and a key pair are
// refused with ckeDeviceMemory while the card still holds what it held; the
// map object is made by the first container the map gets, and is given room
// for a few containers more whenever it has to grow, so that most map
// updates rewrite it in place.
#include <algorithm>
#include <memory>
#include <vector>

#include "objects/ObjectFactory.h"
#include "objects/PKCSObject.h"
#include "platform/QorVendor.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/MapFile.h"
#include "token/WriteSteps.h"
#include "token/storage/BackupFile.h"
#include "token/storage/IdAllocation.h"
#include "token/storage/ObjectImage.h"

using namespace writes;

namespace {

using Map = storage::CMapFile;

// What a card may take for a file or key object beside its content.
constexpr unsigned long kFileOverhead = 32;
// The map object's value grows by this many containers at a time.
constexpr unsigned long kMapRoomStep = 4;

// Room for the value of a map of that many records.
unsigned long MapRoomFor(unsigned long records)
{
    unsigned long room = (records + kMapRoomStep - 1) / kMapRoomStep * kMapRoomStep;
    room = std::min<unsigned long>(room, Map::kMaxEntries);
    return std::max(room, records) * Map::kRecordSize;
}

}  // namespace

unsigned long CBaseToken::ImageSizeOnCard(const IPKCSObject& object)
{
    // An object whose records outgrow an image cannot be stored at all.
    try {
        return CalcWEFObjectSize(&object) + storage::kImageOverhead + kFileOverhead;
    } catch (const ckeGeneralError&) {
        throw ckeDeviceMemory();
    }
}

unsigned long CBaseToken::KeyMaterialSize(unsigned long modulusLength, bool privateKey)
{
    // A private key keeps its modulus and five CRT parts of half its
    // length, a public one its modulus and exponent.
    return privateKey ? 4 * modulusLength + 2 * kFileOverhead : modulusLength + 8 + 2 * kFileOverhead;
}

void CBaseToken::CheckRoomForNewObjects(IPKCSObject* mapObject, IObjectFactory& factory, unsigned long bytes,
                                        const CK_ATTRIBUTE* container)
{
    // A full map does not grow: the key then takes an index id.
    const bool grows = container != nullptr && m_mapFile != nullptr &&
                       m_mapFile->AppendsRecord(container, false) && !m_mapFile->IsFullFor(container, false);
    if (grows)
        bytes += MapGrowthSize(mapObject);
    if (m_cardAPI->GetFreeContigMemory() < bytes)
        throw ckeDeviceMemory();
    if (grows && mapObject != nullptr)
        MakeMapRoom(*mapObject, factory);
}

void CBaseToken::MakeMapRoom(IPKCSObject& mapObject, IObjectFactory& factory)
{
    const CAttribute* value = mapObject.GetAttribute(CKA_VALUE);
    const unsigned long records = m_mapFile->RecordCount();
    const unsigned long room = value == nullptr ? 0 : std::max(value->GetReservedLen(), value->ulValueLen);
    if ((records + 1) * Map::kRecordSize <= room)
        return;
    // The map object grows before the new container's objects are made:
    // a free record (all zero) added now, whose rewrite a cut leaves old or
    // new, leaves for the map update after them a rewrite in place.
    std::uint32_t size = m_mapFile->GetSizeInBytes();
    std::vector<unsigned char> image(size + Map::kRecordSize, 0);
    m_mapFile->GetData(image.data(), &size);
    CK_ATTRIBUTE grown{CKA_VALUE, image.data(), static_cast<CK_ULONG>(image.size())};
    SetAttributes(&mapObject, 0, &grown, 1, factory);
    m_mapFile->SetData(image.data(), static_cast<std::uint32_t>(image.size()));
}

unsigned long CBaseToken::MapGrowthSize(IPKCSObject* mapObject)
{
    const unsigned long records = m_mapFile->RecordCount() + 1;
    if (mapObject == nullptr) {
        // A new map object: its value's room and the few records beside it.
        return MapRoomFor(records) + 256 + kFileOverhead;
    }
    const CAttribute* value = mapObject->GetAttribute(CKA_VALUE);
    const unsigned long room = value == nullptr ? 0 : std::max(value->GetReservedLen(), value->ulValueLen);
    if (records * Map::kRecordSize <= room)
        return 0;
    // Rewritten through the backup file: the backup and the new file side
    // by side, the old file gone in between.
    const unsigned long now = ImageSizeOnCard(*mapObject);
    const unsigned long grown = now + MapRoomFor(records) - std::min(room, MapRoomFor(records));
    return 2 * grown + storage::kBackupHeaderSize - std::min(now, grown);
}

unsigned long CBaseToken::GiveMapRoom(IPKCSObject& copy)
{
    CAttribute* value = copy.GetAttribute(CKA_VALUE);
    if (value != nullptr && value->ulValueLen % Map::kRecordSize == 0) {
        const unsigned long room = MapRoomFor(value->ulValueLen / Map::kRecordSize);
        value->SetReservedLen(std::max(value->GetReservedLen(), room));
    }
    return CalcWEFObjectSize(&copy) + storage::kImageOverhead;
}
