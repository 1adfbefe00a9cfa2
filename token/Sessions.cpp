// Sessions of a token, the bulk drops of handles, and invalidation when the
// card or its initialisation changed under the token.
#include "token/BaseToken.h"

#include <cstring>
#include <iomanip>
#include <memory>

#include "objects/PKCSObject.h"
#include "platform/Logger.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"
#include "platform/ckExcept.h"
#include "token/AdminFile.h"
#include "token/FSSharedMemory.h"
#include "token/api/ISession.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"

namespace {

IPKCSObject* AsObject(CHandleObject* element)
{
    IPKCSObject* object = dynamic_cast<IPKCSObject*>(element);
    if (object == nullptr)
        throw ckeGeneralError();
    return object;
}

ISession* AsSession(CHandleObject* element)
{
    ISession* session = dynamic_cast<ISession*>(element);
    if (session == nullptr)
        throw ckeGeneralError();
    return session;
}

// The state of a new session, by who is logged in and whether it writes.
CK_STATE SessionState(unsigned long loginUser, bool readWrite)
{
    // With an SO logged in, only a read-write session is allowed, because the SO has no read-only
    // state. Any login value other than user or SO falls to the public states.
    switch (loginUser) {
    case IToken::kLoginUser:
        return readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case IToken::kLoginSO:
        if (!readWrite)
            throw ckeSessionReadWriteSOExists();
        return CKS_RW_SO_FUNCTIONS;
    default:
        return readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

}  // namespace

// --- Collection callbacks -------------------------------------------------------

bool CBaseToken::ObjectFlagClearPredicate(CHandleObject* element)
{
    // True for an object whose IsValid is false, so DestroyInvalidObjects picks out exactly the
    // objects no longer valid.
    return !AsObject(element)->IsValid();
}

bool CBaseToken::PrivateObjectPredicate(CHandleObject* element)
{
    IPKCSObject* object = AsObject(element);
    // Picks private objects unless IsVeltraProtected is set; DeleteSessionObjectsPredicate passes
    // it to each session's object collection.
    return !object->IsVeltraProtected() && object->IsPrivate();
}

bool CBaseToken::SetSessionStatePredicate::operator()(CHandleObject* element) const
{
    ISession* session = AsSession(element);
    // Each session gets one of the two states by its ReadOnly flag. Returning true for every
    // element means the whole collection is visited.
    session->SetState(session->ReadOnly() ? readOnlyState : readWriteState);
    return true;
}

bool CBaseToken::SessionFlagPredicate(CHandleObject* element)
{
    return AsSession(element)->ReadOnly();
}

bool CBaseToken::DeleteSessionObjectsPredicate(CHandleObject* element)
{
    ISession* session = AsSession(element);
    // The session's own object collection is locked exclusively while its private objects are
    // deleted; the predicate returns true whatever was removed.
    CHandleCollection& objects = session->ObjectCollection();
    CExclusiveLocker hold(objects);
    objects.DeleteAndClearCondNoLock(&CBaseToken::PrivateObjectPredicate);
    return true;
}

// --- Sessions -------------------------------------------------------------------

void CBaseToken::AddSession(ISession* session, CK_FLAGS flags)
{
    // Ownership is taken before any check, so the session is deleted if anything below throws
    // before it reaches the collection; a null session still ends in ckeArgumentsBad.
    std::unique_ptr<ISession> owned(session);  // the collection's from the call on
    if (session == nullptr)
        throw ckeArgumentsBad();
    CheckForTokenAccessibility();
    // The locks are taken in the order sessions, then token; CloseSession and Invalidate take
    // sessions, objects, then token in the same order.
    CExclusiveLocker sessions(m_sessions);
    CExclusiveLocker token(*this);
    // Only serial sessions are accepted; a request without CKF_SERIAL_SESSION is refused before
    // the session is touched.
    if ((flags & CKF_SERIAL_SESSION) == 0)
        throw ckeSessionParallelNotSupported();
    // The state is derived under the token lock, so the logged-in user cannot change between this
    // read and the insertion.
    const CK_STATE state = SessionState(m_loginUser, (flags & CKF_RW_SESSION) != 0);
    session->SetToken(this);
    CK_SESSION_INFO info;
    info.slotID = m_slot.Id();
    info.state = state;
    info.flags = flags;
    info.ulDeviceError = 0;
    session->SetInfo(info);
    // From here on the collection owns the session; until this move, a throw deletes it through
    // the unique_ptr.
    m_sessions.AddHandleElementNoLock(std::move(owned));
}

void CBaseToken::CloseSession(ISession* session, CK_SESSION_HANDLE handle)
{
    EndPendingChallenge();
    // The user is saved before the locks because InvalidateAllHandles resets m_loginUser, and
    // ClearPIN at the end needs the user that was logged in.
    const unsigned long user = m_loginUser;
    ISession::ReleaseSession(session);
    bool last = false;
    {
        CExclusiveLocker sessions(m_sessions);
        CExclusiveLocker objects(m_objects);
        CExclusiveLocker token(*this);
        // When the session being closed is the last one and someone is logged in, every session
        // and object is dropped and the login is reset, instead of removing just this handle.
        last = m_sessions.Size() == 1;
        if (last && m_loginUser != kLoginNobody) {
            InvalidateAllHandles();
        } else {
            try {
                m_sessions.RemoveAndDeleteElementNoLock(handle);
            } catch (const ckeObjectHandleInvalid&) {
                throw ckeSessionClosed();
            }
        }
    }
    // ClearPIN runs after the locks are released, with the saved user. It runs for every last
    // session, also when nobody was logged in.
    if (last)
        ClearPIN(user);
}

unsigned long CBaseToken::InvalidateAllHandles()
{
    // The collections are cleared without locking, so the caller must already hold the sessions,
    // objects and token locks, as CloseSession does. The value returned is the user that was
    // logged in before the reset.
    const unsigned long user = m_loginUser;
    ClearCurrentPasswords();
    DropImagesFromLogin();
    m_sessions.DeleteAndClearNoLock();
    m_objects.DeleteAndClearNoLock();
    m_loginUser = kLoginNobody;
    return user;
}

void CBaseToken::DestroyInvalidObjects()
{
    CExclusiveLocker objects(m_objects);
    CExclusiveLocker token(*this);
    m_objects.DeleteAndClearCondNoLock(&CBaseToken::ObjectFlagClearPredicate);
}

// --- Invalidation -----------------------------------------------------------------

void CBaseToken::ForgetTokenInformation()
{
    // After zeroing, the four text fields are filled with spaces, the blank padding that PKCS#11
    // uses for these fields.
    std::memset(&m_tokenInfo, 0, sizeof m_tokenInfo);
    std::memset(m_tokenInfo.label, ' ', sizeof m_tokenInfo.label);
    std::memset(m_tokenInfo.manufacturerID, ' ', sizeof m_tokenInfo.manufacturerID);
    std::memset(m_tokenInfo.model, ' ', sizeof m_tokenInfo.model);
    std::memset(m_tokenInfo.serialNumber, ' ', sizeof m_tokenInfo.serialNumber);
}

void CBaseToken::Invalidate(unsigned long version)
{
    EndPendingChallenge();
    {
        ISharedMemory& segment = m_slot.SharedMemory();
        CLocker hold(segment);
        // Zero ticket lengths mean no ticket: GetUserTicketsFromSMNoLocks only takes tickets whose
        // length is 24, and SharedMemoryTimeElapsed sees nothing to age.
        segment.SetBioTicketLen(0);
        segment.SetUserPinTicketLen(0);
    }
    if (m_sharedMemory != nullptr && m_sharedMemory->Area() != nullptr) {
        CLocker hold(*m_sharedMemory);
        m_sharedMemory->Area()->Reset();
    }
    try {
        // Failures are swallowed so that invalidation always goes on to drop sessions, objects and
        // credentials.
        ClearPIN(LoginUser());
    } catch (...) {
    }

    // The locks are taken in the same order as in CloseSession.
    CExclusiveLocker sessions(m_sessions);
    CExclusiveLocker objects(m_objects);
    CExclusiveLocker token(*this);
    m_tokenState = kStateInRecognition;
    ForgetTokenInformation();
    // Every kept secret goes, the signature ones included, and with it the
    // diversify data and the ticket key.
    WipeCredentials();
    m_credentialsPresented = false;
    m_serialNumber.clear();
    m_cacheCounterHeld = false;
    m_useMemoryCacheCounter = false;
    m_counterLookCall = 0;
    m_dsSupportedKnown = false;
    WipeDiversifyData();
    WipeBytes(m_ticketKey);
    m_ticketKeyPlaced = false;
    m_signatureDialogOpened = false;
    m_cardSupported = false;
    // As in InvalidateAllHandles, sessions and objects are deleted and the login goes back to
    // nobody.
    m_sessions.DeleteAndClearNoLock();
    m_objects.DeleteAndClearNoLock();
    m_loginUser = kLoginNobody;
    ResetAdminFiles();
    try {
        // Errors from closing the connection are ignored; the slot version is still recorded
        // afterwards.
        CloseConnection();
    } catch (...) {
    }
    m_slot.SetVersion(version);
    QOR_TRACE("\n=========== BaseToken::Invalidate - END: m_version = " << std::hex << version << "\n");
}

bool CBaseToken::SharedMemoryTimeElapsed(bool lock)
{
    // When cached biometric tickets are not in use, the time is never reported as elapsed.
    if (!OSServices::UseCachedBioTicket())
        return false;
    ISharedMemory& segment = m_slot.SharedMemory();
    // With lock false a null lockable is passed and nothing is locked, for callers that already
    // hold the segment.
    CLockHolder<&CLockable::GetExclusive> hold(lock ? &segment : nullptr);
    if (segment.GetUserPinTicketLen() == 0 && segment.GetBioTicketLen() == 0)
        return false;
    // The time is measured from the start time that SetUserPinTicketsInSMNoLocks stamps when it
    // writes tickets, against m_loginLifetime.
    return OSServices::TimeHasElapsed(segment.GetStartTime(), m_loginLifetime);
}
