// Where the CNS token finds things on the card: object files and key
// objects of each scope, the files of each token role, the backup and
// companion files, the card file names that go with object file ids, and
// the access conditions files and keys are created with. Everything here
// follows the layout table (cns/layout/CnsLayout.h) and touches no card.
//
// Every IFID and access condition answered is new and owned by the caller.
#pragma once

#include <string>
#include <utility>

#include "cardapi/AccessCondition.h"
#include "cardapi/FID.h"
#include "cns/layout/CnsLayout.h"

namespace CnsFiles {

// The container map file object: a data object in the vendor-protected
// directory at the last position.
constexpr unsigned short kMapFileId = 0x867F;
constexpr const char* kMapFileName = "cmapfile";
// Bit of an object file id that places it in the protected directory.
constexpr unsigned short kProtectedBit = 0x8000;
// File names of objects read from a card are at most this long.
constexpr unsigned int kMaxFileName = 16;

// The DF that holds the object files of a scope (1, 2, 3, 6); the public
// directory for any other value.
CnsLayout::Path ObjectDir(int scope);

// An object's working file in its scope's directory.
IFID* ObjectFile(int scope, unsigned short fileId);
// An object's key (a security object, by its key reference) in the
// directory of its scope.
IFID* KeyFile(int scope, unsigned char keyRef);
// A file of the private object directory, or outside it of the public or
// (bit 15 of the id set) the protected one.
IFID* GeneralFile(bool isPrivate, unsigned short fileId);
// The public-key companion file of a digital-signature key (in the DS
// application) or of another key (in the public directory).
IFID* CompanionFile(unsigned short fileId, bool ds);
// The backup file of a directory; the same id whatever the access.
unsigned short BackupId(const IEFAccessCondition* ac);

// The card file name that goes with an object file id: "cmapfile" for the
// container map file, for a container's key or certificate "ksc"/"kxc"
// (certificate), "kss"/"kxs" (private key), "ksp"/"kxp" (public key) and
// the container number in hexadecimal (s: signature half, bit 0x20 set;
// x: exchange half); empty for every other file.
std::string FileNameFromFID(unsigned short fileId);
bool IsMapfileId(unsigned short id);

// The two identifiers a token role is registered with (the first to use
// the file, the second to create it); both null when the layout has no row
// for the role.
std::pair<IFID*, IFID*> RoleFIDs(int role);

// Access conditions of a new file of an access-condition type and of a key
// object (0 public, 1 any other), the latter with the secure-messaging block
// of the token's SM type (CnsLayout::KeySm); SM type 8 marks a key of the
// signature application, whose rules name the signature PIN.
IEFAccessCondition* EFAccessCondition(int type);
// The access of an object file at that place.
IEFAccessCondition* ObjectFileAccessCondition(const IFID& file);
IIEFAccessCondition* KeyAccessCondition(int type, int smType = 0);

}  // namespace CnsFiles
