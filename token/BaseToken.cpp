// The generic token: construction and destruction, the small members and
// the file-id map.
#include "token/BaseToken.h"

#include <cstring>

#include "crypto/CryptoRSA.h"
#include "cryptoki/handles/SuperCollection.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/FSSharedMemory.h"
#include "token/api/ISlot.h"

// This definition outside the class gives the constexpr array storage where it is odr-used, which
// C++ before C++17 requires; GetAdmin reads it by index.
constexpr IFileSystem::ObjectType_t CBaseToken::kAdminOrder[6];

// The two IFID arguments are not used here.
CBaseToken::CBaseToken(ISlot& slot, const IFID&, const IFID&) : m_slot(slot)
{
    Init(nullptr, kWaitForever);
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    // Object handles must resolve, and so must session handles, for the
    // token's whole life.
    CSuperCollection::AddHandleCollection(m_objects);
    // If registering the sessions fails, the object collection already added is taken out again,
    // so a failed construction leaves no registration behind.
    try {
        CSuperCollection::AddHandleCollection(m_sessions);
    } catch (...) {
        CSuperCollection::RemoveHandleCollection(m_objects);
        throw;
    }
    // The DS name prefix is an owned array, released with delete[] in FreeOwned.
    m_dsCreationPolicy = OSServices::GetDSCreationPolicy();
    OSServices::GetDSNamePrefix(&m_dsNamePrefix, &m_dsNamePrefixLen);
    PlaceTicketKey();
}

CBaseToken::~CBaseToken()
{
    // Owned data goes first; then the collections are removed in the reverse of the order they
    // were added.
    FreeOwned();
    CSuperCollection::RemoveHandleCollection(m_sessions);
    CSuperCollection::RemoveHandleCollection(m_objects);
}

// Each pointer is nulled and each length zeroed after release, so a second call finds nothing to
// free again.
void CBaseToken::FreeOwned() noexcept
{
    // Nothing secret outlives the token.
    WipeCredentials();
    WipeDiversifyData();
    WipeBytes(m_ticketKey);
    m_ticketKeyPlaced = false;
    delete[] m_dsNamePrefix;
    m_dsNamePrefix = nullptr;
    m_dsNamePrefixLen = 0;
    delete m_rsa;
    m_rsa = nullptr;
    // Every role's pair of IFIDs belongs to the map, so both halves are deleted before the map is
    // cleared.
    for (auto& entry : m_fileIdObjects) {
        delete entry.second.first;
        entry.second.first = nullptr;
        delete entry.second.second;
        entry.second.second = nullptr;
    }
    m_fileIdObjects.clear();
}

void CBaseToken::PlaceTicketKey()
{
    // A fixed triple-DES key, the same in every process, so that a ticket
    // kept in the per-reader segment by one process is read by another.
    // Placed byte by byte, never as one literal block.
    unsigned char* k = m_ticketKey;
    k[0] = 0x3A; k[1] = 0x91; k[2] = 0x5C; k[3] = 0xE4; k[4] = 0x27; k[5] = 0xB8; k[6] = 0x0D; k[7] = 0x76;
    k[8] = 0xC2; k[9] = 0x4F; k[10] = 0x19; k[11] = 0xA3; k[12] = 0x68; k[13] = 0xF1; k[14] = 0x85; k[15] = 0x3E;
    k[16] = 0x52; k[17] = 0xDB; k[18] = 0x07; k[19] = 0x9C; k[20] = 0x61; k[21] = 0xAE; k[22] = 0x34; k[23] = 0xF7;
    m_ticketKeyPlaced = true;
}

const unsigned char* CBaseToken::TicketKey()
{
    if (!m_ticketKeyPlaced)
        PlaceTicketKey();
    return m_ticketKey;
}

void CBaseToken::WipeCredentials()
{
    WipeBytes(m_credentials, sizeof m_credentials);
    WipeBytes(m_credentialLengths, sizeof m_credentialLengths);
    // What was read under them goes with them.
    DropImagesFromLogin();
}

void CBaseToken::WipeDiversifyData()
{
    WipeBytes(m_diversifyData);
    m_diversifyHeld = false;
}

// A null id answers false here and in the three checks that follow.
bool CBaseToken::IsPrivateId(IObjectId* id)
{
    return id != nullptr && id->IsPrivate();
}

bool CBaseToken::IsPublicId(IObjectId* id)
{
    return id != nullptr && id->IsPublic();
}

bool CBaseToken::IsVeltraId(IObjectId* id)
{
    return id != nullptr && id->IsVeltra();
}

bool CBaseToken::IsDSId(IObjectId* id)
{
    return id != nullptr && id->IsDS();
}

bool CBaseToken::IsIdOfRSAKey(IObjectId& id)
{
    // Without a card API every id counts as an RSA key's.
    return m_cardAPI == nullptr || m_cardAPI->IsIdOfRSAKey(id);
}

bool CBaseToken::IsWriteProtected() const
{
    return (m_tokenInfo.flags & CKF_WRITE_PROTECTED) != 0;
}

CAdminFile* CBaseToken::GetAdmin(ObjectType_t type) const
{
    // The search is linear over the six kinds in kAdminOrder, and a type not among them falls to
    // the last slot.
    for (unsigned i = 0; i < 6; ++i)
        if (kAdminOrder[i] == type)
            return m_admins[i];
    return m_admins[5];  // secret keys, and anything unknown
}

IFID* CBaseToken::GetFileIdObject(EFileIdObjects role, bool second)
{
    try {
        // Because operator[] inserts, the lookup can allocate; an allocation failure is caught and
        // answers null instead of throwing.
        auto& entry = m_fileIdObjects[role];  // a missing role is added empty
        return second ? entry.second : entry.first;
    } catch (...) {
        return nullptr;
    }
}

void CBaseToken::SetFileIdObject(EFileIdObjects role, IFID* first, IFID* second)
{
    // The arguments are held first, so that they are deleted if the map insertion throws. A
    // pointer passed again for the same role is kept: SetFileIdObject(r, p, nullptr), where p is
    // already first, keeps p and deletes only the old second.
    std::unique_ptr<IFID> a(first), b(second);
    auto& entry = m_fileIdObjects[role];
    if (entry.first != first)
        delete entry.first;
    if (entry.second != second)
        delete entry.second;
    entry.first = a.release();
    entry.second = b.release();
}

storage::CAdminSharedMemory* CBaseToken::GetSharedMemoryAdmin(ObjectType_t type, BaseObjectId& id) const
{
    if (m_sharedMemory == nullptr || m_sharedMemory->Area() == nullptr)
        throw ckeGeneralError();
    CFSTokenSharedMemory* area = m_sharedMemory->Area();
    // Public and Veltra ids share the public block, and every other id uses the private one.
    CSharedMemoryForDF& df = (id.IsPublic() || id.IsVeltra()) ? area->m_public : area->m_private;
    return &df[type];
}

bool CBaseToken::IsDSSupported()
{
    // The database is asked only once, and the answer is cached for the token's life.
    if (!m_dsSupportedKnown) {
        m_dsSupported = m_database.IsDSSupported();
        m_dsSupportedKnown = true;
    }
    return m_dsSupported;
}

void CBaseToken::SafeDelete(IFID* file, bool throwWriteProtected)
{
    if (file == nullptr || m_cardAPI == nullptr)
        return;
    // Every delete failure is swallowed, except a write-protected one when the caller asks for it
    // to be raised again.
    try {
        m_cardAPI->DeleteFile(*file);
    } catch (const ckExcept& e) {
        if (throwWriteProtected && e.code() == CKR_TOKEN_WRITE_PROTECTED)
            throw ckeTokenWriteProtected();
    } catch (...) {
    }
}
