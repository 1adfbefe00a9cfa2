// The token's container map: the map codec of token/storage/ContainerMap.h
// with the card behind it. Whether a container's certificate file exists is
// asked of the card (a select through the token's card API), and the CNS
// numbering names the card file of an entry.
#pragma once

#include "token/storage/ContainerMap.h"

class CBaseToken;
class IFID;

class CMapFile : public storage::CMapFile {
public:
    explicit CMapFile(CBaseToken* token);
    ~CMapFile() override;

    // True when the card selects the file; any failure answers false.
    virtual bool FidExists(const IFID& fid) const;
    // A container's file by its 16-bit identifier (the card-specific
    // numbering's EntryToPathFID), asked of the card.
    bool FidExists(unsigned short fid) const override;
    // The card file of an entry's object, a new identifier owned by the caller.
    virtual IFID* EntryToPathFID(int entry, bool exchange, bool certificate, bool protectedDir) const = 0;

protected:
    CBaseToken* m_token;
};

// The CNS numbering: the identifier of storage::CMapFile::EntryToFID inside
// the object directory that holds it. Certificates are reserved in the public
// and protected directories, so that is where their files are looked for;
// a key's file lies in the private directory.
class CCnsMapFile : public CMapFile {
public:
    explicit CCnsMapFile(CBaseToken* token);
    ~CCnsMapFile() override;

    IFID* EntryToPathFID(int entry, bool exchange, bool certificate, bool protectedDir) const override;
};
