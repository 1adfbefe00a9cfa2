// The two admin files a key pair is reserved in: the private key's and the
// public key's. One call reserves both ids, so a pair's two halves are
// numbered together; the admin files stay the token's.
#pragma once

#include "token/AdminFile.h"

class CKeyPairAdminFiles {
public:
    // first: the private-key admin file; second: the public-key one.
    CKeyPairAdminFiles(CAdminFile& first, CAdminFile& second) : m_first(first), m_second(second) {}
    virtual ~CKeyPairAdminFiles() {}

    // Reserves the public key in the second file (scope1, no container name)
    // and the private key in the first (scope2, a and b for the container
    // map). An id that was reserved is copied into id1 / id2; an id that
    // could not be is left as it was, and the caller sees that from ids it
    // set to 0 beforehand. newCounter: the counter after the last step.
    virtual void BeginCreateNoLocks(IObjectId::ObjectScope_t scope1, BaseObjectId& id1,
                                    IObjectId::ObjectScope_t scope2, BaseObjectId& id2, const CK_ATTRIBUTE* a,
                                    const CK_ATTRIBUTE* b, bool exchangeKey, unsigned short keyBits,
                                    unsigned long& newCounter);
    virtual void ReadDSExistanceMapNoLocks(bool force);

    unsigned short GetDSExistMapSize() const { return m_first.GetDSExistMapSize(); }
    CDsData* GetDSExistMapContents() { return m_first.GetDSExistMapContents(); }

private:
    CAdminFile& m_first;
    CAdminFile& m_second;
};
