// The CNS token's part of login: the card's transport keys, the level the
// signature application's PIN state is cleared at, whether the signature
// PIN is blocked, and when a user login has outlived its lifetime.
#include "cns/CnsToken.h"
#include "cns/layout/CnsLayout.h"

#include <cstring>
#include <ctime>

#include "platform/OSServices.h"
#include "platform/ckExcept.h"

namespace {

// CLEAR SECURITY STATUS of one named object.
constexpr unsigned char kClearOneObject = 0x01;

BSOInCNSPathDFFID TransportKey(unsigned char ref)
{
    return BSOInCNSPathDFFID(std::vector<uint16_t>{}, ref);
}

void Present(CnsCardAPI& api, unsigned char ref, const char* value)
{
    api.VerifyPIN(TransportKey(ref), reinterpret_cast<const unsigned char*>(value), std::strlen(value));
}

}  // namespace

void CCnsToken::VerifyTransportationKey()
{
    Present(*m_api, CnsLayout::kTransportKey, CnsLayout::kTransportKeyValue);
    m_transportKeyVerified = true;
}

void CCnsToken::VerifyTransportation2Key()
{
    Present(*m_api, CnsLayout::kTransportKey2, CnsLayout::kTransportKey2Value);
    m_transportKey2Verified = true;
}

void CCnsToken::InvalidateTransportationKey()
{
    // Only a key this token presented is cleared: a transaction that used
    // none sends the card nothing.
    const bool first = m_transportKeyVerified, second = m_transportKey2Verified;
    m_transportKeyVerified = m_transportKey2Verified = false;
    if (first)
        m_api->InvalidatePINByFID2(kClearOneObject, TransportKey(CnsLayout::kTransportKey));
    if (second)
        m_api->InvalidatePINByFID2(kClearOneObject, TransportKey(CnsLayout::kTransportKey2));
}

unsigned char CCnsToken::GetDsKeysLevel()
{
    return kClearOneObject;
}

bool CCnsToken::IsDsPINLocked()
{
    if (m_api->IsDSPinBlocked())
        return true;
    unsigned char tries = 0;
    m_api->GetDSPINRemainingAttempts(tries);
    return tries == 0;
}

bool CCnsToken::CheckIfPinHasExpired()
{
    if (m_loginUser != kLoginUser || !m_loginLifetimeInForce)
        return false;
    time_t start = m_loginTime;
    return OSServices::TimeHasElapsed(&start, m_loginLifetime);
}
