// Reserving both ids of a key pair (see KeyPairAdminFiles.h).
#include "token/KeyPairAdminFiles.h"

namespace {

// A null result, or one that is not a BaseObjectId, leaves target untouched, because dynamic_cast
// then yields null.
void CopyInto(BaseObjectId& target, const IObjectId* reserved)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(reserved);
    if (base != nullptr)
        target = *base;
}

}  // namespace

void CKeyPairAdminFiles::BeginCreateNoLocks(IObjectId::ObjectScope_t scope1, BaseObjectId& id1,
                                            IObjectId::ObjectScope_t scope2, BaseObjectId& id2,
                                            const CK_ATTRIBUTE* a, const CK_ATTRIBUTE* b, bool exchangeKey,
                                            unsigned short keyBits, unsigned long& newCounter)
{
    // The public half is reserved first, in the second file and with no container attributes.
    // newCounter is passed to both calls, so it ends with the private half's counter.
    CopyInto(id1, m_second.BeginCreateNoLocks(scope1, nullptr, nullptr, false, keyBits, newCounter, false));
    CopyInto(id2, m_first.BeginCreateNoLocks(scope2, a, b, exchangeKey, keyBits, newCounter, false));
}

void CKeyPairAdminFiles::ReadDSExistanceMapNoLocks(bool force)
{
    // Both files refresh their existence maps with the same force flag, the first file before the
    // second.
    m_first.ReadDSExistanceMapNoLocks(force);
    m_second.ReadDSExistanceMapNoLocks(force);
}
