// INTERIM: three operations of the generic token whose own bodies are
// still to come (token information, and which searches need a login). The
// CNS token answers them here so that clients can list a card now; once the
// generic token has them, this file and its declarations in CnsToken.h go.
#include <algorithm>
#include <cstring>

#include "cns/CnsToken.h"
#include "platform/ckExcept.h"
#include "platform/QorVendor.h"
#include "token/api/ISession.h"
#include "token/api/ISlot.h"

void CCnsToken::GetInfo(CK_TOKEN_INFO* info)
{
    if (info == nullptr)
        throw ckeArgumentsBad();
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    CK_ULONG sessions = 0, rwSessions = 0;
    {
        CSharedLocker holdSessions(m_sessions);
        CLocker holdToken(*this);
        *info = m_tokenInfo;
        m_sessions.ForEach_NoLock([&](CHandleObject* element) {
            ++sessions;
            const ISession* session = dynamic_cast<const ISession*>(element);
            if (session != nullptr && session->ReadWrite())
                ++rwSessions;
        });
    }
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion.major = 1;
    info->firmwareVersion = {1, 0};
    info->ulMaxSessionCount = 1000;
    info->ulMaxRwSessionCount = 1000;
    info->ulSessionCount = sessions;
    info->ulRwSessionCount = rwSessions;
    info->flags |= CKF_RNG | CKF_LOGIN_REQUIRED;
}
