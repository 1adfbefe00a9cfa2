/*
 * Implements the parts of Frame::Run that need the module's globals. Locks takes g_finalizeLock
 * and then g_functionLock, records in two flags what it holds, and its destructor releases them in
 * reverse order; TranslateCurrentException and CardGoneAnswer turn whatever a call threw into the
 * CK_RV it answers.
 */
#include "cryptoki/CallFrame.h"

#include <new>

#include "cryptoki/Module.h"
#include "platform/ckExcept.h"

namespace Frame {

CK_RV TranslateCurrentException() noexcept
{
    // Rethrowing the exception in flight lets one function sort it by type; ckeOK is caught first
    // so that it answers CKR_OK.
    try {
        throw;
    } catch (const ckeOK&) {
        QOR_TRACE("<== End (CKR_OK)\n");
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        QOR_TRACE("<== End (std::bad_alloc)\n");
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        QOR_TRACE("<== End (Error = 0x" << std::hex << e.code() << " " << e.className() << ")\n");
        return e.code();
    } catch (...) {
        QOR_TRACE("<== End (catch(...))\n");
        return CKR_GENERAL_ERROR;
    }
}

CK_RV CardGoneAnswer(CK_RV rv) noexcept
{
    // Only failures are rewritten: CKR_GENERAL_ERROR becomes CKR_DEVICE_REMOVED, while CKR_OK
    // stays as it is.
    if (rv == CKR_OK)
        return rv;
    QOR_TRACE("<== the card went away during the call: CKR_DEVICE_REMOVED\n");
    return CKR_DEVICE_REMOVED;
}

void TraceStart(const Trace& trace)
{
    if (trace.argName != nullptr)
        QOR_TRACE("\n==> " << trace.name << " - Start (" << trace.argName << " =" << std::hex << trace.argValue
                           << ")\n");
    else
        QOR_TRACE("\n==> " << trace.name << " - Start\n");
}

void TraceEnd(const Trace& trace)
{
    QOR_TRACE("<== " << trace.name << " - End\n");
}

Locks::Locks(Hold hold)
{
    if (hold == Hold::Lifecycle) {
        g_finalizeLock.GetExclusive();
        m_finalize = true;
        return;
    }
    // A throwing constructor runs no destructor: every exit gives back what
    // it took.
    g_finalizeLock.GetShared();
    if (!Module::IsInitialized() || hold == Hold::Unlocked) {
        // The state is read while g_finalizeLock is still held, and the throw uses that value
        // after the release.
        const bool initialized = Module::IsInitialized();
        g_finalizeLock.Release();
        if (!initialized)
            throw ckeCryptokiNotInitialized();
        return;
    }
    try {
        if (hold == Hold::Exclusive)
            g_functionLock.GetExclusive();
        else
            g_functionLock.GetShared();
    } catch (...) {
        g_finalizeLock.Release();
        throw;
    }
    // The flags are set only once both locks are held, so the destructor releases exactly what was
    // taken.
    m_finalize = true;
    m_function = true;
}

Locks::~Locks()
{
    if (m_function)
        g_functionLock.Release();
    if (m_finalize)
        g_finalizeLock.Release();
}

}  // namespace Frame
