// The storage objects the CNS token owns: the shared area, the container
// map file, the hash cache of public objects and the six admin files.
//
// SEAM: the container map file and the hash cache classes are not in the
// tree yet; until they are, the token lends the generic token null for
// both (MakeStorage and DeleteStorage are the places to fill in).
#include "cns/CnsAdminFile.h"
#include "cns/CnsFiles.h"
#include "cns/CnsToken.h"
#include "token/FSSharedMemory.h"
#include "token/api/ISlot.h"
#include "token/storage/SharedLayout.h"

void CCnsToken::MakeStorage()
{
    m_ownShared.reset(new CFSSharedMemory(m_slot.ReaderName(), storage::kSharedAreaTag));
    SetStorage(m_ownShared.get(), m_ownMapFile, m_ownHash);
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
    m_ownShared.reset();
}
