// Card places of the CNS token's files and objects (see CnsFiles.h).
#include "cns/CnsFiles.h"

#include <cstdio>

namespace CnsFiles {

namespace {

// Class byte of an object file id (bits 8-14) and its position.
unsigned ClassOf(unsigned short fid)
{
    return (fid >> 8) & 0x7F;
}

}  // namespace

CnsLayout::Path ObjectDir(int scope)
{
    CnsLayout::Path dir = CnsLayout::ScopeDir(scope);
    return dir.empty() ? CnsLayout::ScopeDir(2) : dir;
}

IFID* ObjectFile(int scope, unsigned short fileId)
{
    return new FidInCNSPathDFFID(ObjectDir(scope), fileId);
}

IFID* KeyFile(int scope, unsigned char keyRef)
{
    // The card keeps keys under the key class (0x20 in the high byte): a
    // bare reference would name another kind of security object, so that
    // deleting the key would miss it. Key commands use the low byte alone.
    return new BSOInCNSPathDFFID(ObjectDir(scope), static_cast<unsigned short>(0x2000 | keyRef));
}

IFID* GeneralFile(bool isPrivate, unsigned short fileId)
{
    // Files of the protected directory carry bit 15 in their id; outside
    // the private directory that bit decides which DF holds the file.
    if (isPrivate)
        return ObjectFile(1, fileId);
    return ObjectFile((fileId & kProtectedBit) != 0 ? 3 : 2, fileId);
}

IFID* CompanionFile(unsigned short fileId, bool ds)
{
    return ObjectFile(ds ? 6 : 2, fileId);
}

unsigned short BackupId(const IEFAccessCondition*)
{
    return CnsLayout::kObjectBackupEF;
}

bool IsMapfileId(unsigned short id)
{
    return id == kMapFileId;
}

std::string FileNameFromFID(unsigned short fileId)
{
    if ((fileId & 0x7FFF) == (kMapFileId & 0x7FFF))
        return kMapFileName;
    // Only the positions below 64 belong to containers of the map file.
    if ((fileId & 0x7F) >= 0x40)
        return std::string();
    const bool signature = (fileId & 0x20) != 0;
    const unsigned entry = fileId & 0x1F;
    char name[kMaxFileName + 1];
    switch (ClassOf(fileId)) {
    case 0x04:
        std::snprintf(name, sizeof name, "%s%02x", signature ? "ksc" : "kxc", entry);
        return name;
    case 0x02:
        std::snprintf(name, sizeof name, "%s%x", signature ? "kss" : "kxs", entry);
        return name;
    case 0x01:
        std::snprintf(name, sizeof name, "%s%x", signature ? "ksp" : "kxp", entry);
        return name;
    default:
        return std::string();
    }
}

std::pair<IFID*, IFID*> RoleFIDs(int role)
{
    const CnsLayout::Role* r = CnsLayout::FindRole(role);
    if (r == nullptr)
        return {nullptr, nullptr};
    switch (r->kind) {
    case CnsLayout::Kind::DF:
        return {new PathFID(CnsLayout::FullPath(*r)), new PathFID(CnsLayout::FullPath(*r))};
    case CnsLayout::Kind::Pin:
    case CnsLayout::Kind::Biometric:
        return {new BSOInCNSPathDFFID(r->dir, r->id), new BSOInCNSPathDFFID(r->dir, r->id)};
    default:
        return {new FidInCNSPathDFFID(r->dir, r->id), new FidInCNSPathDFFID(r->dir, r->id)};
    }
}

IEFAccessCondition* EFAccessCondition(int type)
{
    return new CEFAccessCondition(CnsLayout::EFAccess(type));
}

IEFAccessCondition* ObjectFileAccessCondition(const IFID& file)
{
    std::vector<uint16_t> dir;
    const bool privateDir = file.DirPath(dir) && !dir.empty() && dir.back() == CnsLayout::kPrivateDF;
    return new CEFAccessCondition(CnsLayout::ObjectFileAccess(privateDir));
}

IIEFAccessCondition* KeyAccessCondition(int type, int smType)
{
    const CnsLayout::ObjectSmBlock sm = CnsLayout::KeySm(smType);
    // The token asks for the signature application's protection (8) on its
    // keys alone; they answer to the signature PIN, not to the user PIN.
    const int access = type == 0 ? 0 : smType == 8 ? CnsLayout::kDsKeyAccess : 1;
    return new CIEFAccessCondition(CnsLayout::KeyAccess(access), sm.data());
}

}  // namespace CnsFiles
