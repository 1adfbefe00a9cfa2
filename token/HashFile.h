// The process's cache of the object hashes the card keeps at offset 12 of
// each object file (the value of the image hash attribute). A certificate or
// the container map object whose host cache file hashes to what the card
// keeps can be loaded without reading its card file; a record is trusted
// only while the card's cache counter and the shared directory block say
// nothing changed since it was read. Nothing here throws: a failure leaves
// the record empty, and an empty record makes the next load read the card.
#pragma once

#include "token/api/ObjectId.h"
#include "token/storage/HashRecords.h"

class CBaseToken;
class IFID;

class CHashFile {
public:
    // The records are those of storage::HashRecordTable (128 of 22 bytes and
    // one for the container map object); recordSize and recordCount must
    // name that shape, else ckeArgumentsBad.
    CHashFile(CBaseToken& token, unsigned int recordSize, unsigned int recordCount,
              IObjectId::ObjectScope_t scope);
    virtual ~CHashFile();
    CHashFile(const CHashFile&) = delete;
    CHashFile& operator=(const CHashFile&) = delete;

    // The id's 16-bit value AND 127: ids with the same low seven bits share one.
    virtual unsigned int RecordNumber(IObjectId& id);
    // Enabled by QOR_PKCS_CACHE_CERT: bit 0 or 1 for the public scope, bit 2
    // for the private one. A disabled cache does nothing.
    bool Enabled() const { return m_enabled; }

    // *hashLength: the expected hash's length (20), or 0 when none is known.
    void ReadHashValue(IObjectId& id, unsigned char* hash, unsigned int* hashLength);
    // Writes the hash to the object's card file and keeps it.
    void WriteHashOfObject(IObjectId& id, const unsigned char* hash, unsigned int hashLength);
    // Zeroes the card's hash and the record: the next load reads the card.
    void EraseHashOfObject(IObjectId& id);
    // Reads the record again from the card; a card without a hash there
    // gets it erased.
    void RefreshFromCard(IObjectId& id);

private:
    bool IsMapFile(IObjectId& id);
    // The object's card file (owned by the caller).
    IFID* FileOf(IObjectId& id);
    unsigned long TokenCounter();
    // Puts a hash in the object's card file and in its record; a null hash
    // puts zeros on the card and empties the record. Not accepted, or any
    // failure: the record is left empty.
    void PutHash(IObjectId& id, const unsigned char* hash, bool accepted);

    CBaseToken& m_token;
    IObjectId::ObjectScope_t m_scope;
    bool m_enabled;
    storage::HashRecordTable m_records;
};
