// The CNS admin file's directory scan (see CnsAdminFile.h).
#include "cns/CnsAdminFile.h"

#include "cardapi/CnsCardAPI.h"
#include "cns/CnsFiles.h"
#include "token/storage/SharedLayout.h"

// The card API is held by reference, so it must outlive this admin file.
CCnsAdminFile::CCnsAdminFile(CBaseToken& token, IFileSystem::ObjectType_t type, CnsCardAPI& api)
    : CAdminFile(token, type), m_api(api)
{
}

std::string CCnsAdminFile::FileNameFromFID(unsigned short fid)
{
    return CnsFiles::FileNameFromFID(fid);
}

// Each id is recorded with the name FileNameFromFID gives it, which may be empty, and the count
// rises only when RecordScannedObject reports success.
unsigned CCnsAdminFile::RecordFiles(CSharedMemoryForDF& df, const std::vector<unsigned short>& fids)
{
    unsigned recorded = 0;
    for (unsigned short fid : fids) {
        const std::string name = FileNameFromFID(fid);
        recorded += storage::RecordScannedObject(df, fid, name.data(), name.size()) ? 1 : 0;
    }
    return recorded;
}

void CCnsAdminFile::GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& df)
{
    // The private scope scans only directory 1; any other scope records directories 2 and 3 into
    // the same block, and the counts are dropped.
    if (scope == IObjectId::ScopePrivate) {
        RecordFiles(df, m_api.GetChildEFs(CnsLayout::ScopeDir(1)));
        return;
    }
    RecordFiles(df, m_api.GetChildEFs(CnsLayout::ScopeDir(2)));
    RecordFiles(df, m_api.GetChildEFs(CnsLayout::ScopeDir(3)));
}
