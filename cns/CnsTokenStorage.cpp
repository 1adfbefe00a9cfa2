// The storage objects the CNS token owns: the shared area, the container
// map file, the hash cache of public objects and the six admin files.
#include "cns/CnsAdminFile.h"
#include "cns/CnsFiles.h"
#include "cns/CnsToken.h"
#include "token/FSSharedMemory.h"
#include "token/HashFile.h"
#include "token/MapFile.h"
#include "token/api/ISlot.h"
#include "token/storage/SharedLayout.h"

namespace {

// The hash cache of public objects: 128 records of 22 bytes.
constexpr unsigned kHashRecordSize = 22;
constexpr unsigned kHashRecordCount = 128;

}  // namespace

void CCnsToken::MakeStorage()
{
    m_ownShared.reset(new CFSSharedMemory(m_slot.ReaderName(), storage::kSharedAreaTag));
    m_ownMapFile.reset(new CCnsMapFile(this));
    m_ownHash.reset(new CHashFile(*this, kHashRecordSize, kHashRecordCount, IObjectId::ScopePublic));
    SetStorage(m_ownShared.get(), m_ownMapFile.get(), m_ownHash.get());
    for (unsigned i = 0; i < 6; ++i) {
        m_ownAdmins[i].reset(new CCnsAdminFile(*this, kAdminOrder[i], *m_api));
        SetAdminFile(i, m_ownAdmins[i].get());
    }
    auto eeed = CnsFiles::RoleFIDs(eFidDatabaseEEED);
    auto eeee = CnsFiles::RoleFIDs(eFidDatabaseEEEE);
    auto eeef = CnsFiles::RoleFIDs(eFidDatabaseEEEF);
    delete eeed.second;
    delete eeee.second;
    delete eeef.second;
    m_database.Init(*m_api, m_ownShared.get(), eeed.first, eeee.first, eeef.first);
}

void CCnsToken::DeleteStorage() noexcept
{
    for (unsigned i = 0; i < 6; ++i)
        SetAdminFile(i, nullptr);
    SetStorage(nullptr, nullptr, nullptr);
    for (auto& admin : m_ownAdmins)
        admin.reset();
    m_ownHash.reset();
    m_ownMapFile.reset();
    m_ownShared.reset();
}
