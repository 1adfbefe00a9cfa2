// The admin file of one object type on a CNS card: what it adds to the
// generic admin file is the directory scan, which lists the object files
// of a scope's directories on the card and records each under its type and
// position, with the card file name that goes with its id.
#pragma once

#include <string>
#include <vector>

#include "token/AdminFile.h"

class CnsCardAPI;

class CCnsAdminFile : public CAdminFile {
public:
    CCnsAdminFile(CBaseToken& token, IFileSystem::ObjectType_t type, CnsCardAPI& api);

    // Scope 1 scans the private directory; any other scope the public and
    // the vendor-protected ones, which share one directory block.
    void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& df) override;

    // The card file name of an object file id (see CnsFiles::FileNameFromFID).
    static std::string FileNameFromFID(unsigned short fid);
    // Records the files found (their ids, in any order) in the block:
    // identifiers of no object type are skipped. Answers how many were
    // recorded.
    static unsigned RecordFiles(CSharedMemoryForDF& df, const std::vector<unsigned short>& fids);

private:
    CnsCardAPI& m_api;
};
