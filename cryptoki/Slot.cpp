#include "cryptoki/Slot.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/QorTalk.h"
#include "cryptoki/Module.h"
#include "cryptoki/TokenFactory.h"
#include "platform/Logger.h"
#include "platform/ckExcept.h"
#include "token/api/IToken.h"

namespace {

void PadCopy(CK_UTF8CHAR* out, size_t size, const std::string& text)
{
    std::memset(out, ' ', size);
    std::memcpy(out, text.data(), std::min(size, text.size()));
}

void* NewTalker(const std::string& readerName)
{
    std::string name = readerName;
    void* talker = nullptr;
    if (QORTalkCreateTalker(&name[0], &talker) != CNSLib::kTalkOk || talker == nullptr)
        throw ckeGeneralError();
    return talker;
}

}  // namespace

// Fork safety of the listeners.
//
// A child forked while a listener thread was inside the allocator (or inside
// any library's internal lock) would inherit that lock held, with no thread
// left to give it back: the child could hang at its first allocation. So the
// forking thread first brings every listener of the process to a quiet
// point, where it holds no lock and allocates nothing: parked on this gate's
// condition at the top of its loop. Its card-event wait is cancelled so that
// it parks at once; a wait cut short by a fork counts as no event. After the
// fork the parent's listeners go on; the child gets a fresh, empty gate and
// never touches the parent's threads (they do not exist there).
//
// The handlers are registered after those of the internal-mutex registry
// (platform/ForkSafe.h; a slot's segment lock registers it first), so this
// prepare runs before that one takes mutexes a listener may need on its way
// to the gate. A fork waits for the listeners at most kParkLimitMs: one held
// up elsewhere (say by a call the forking thread itself is in) must not hang
// the fork. A listener ending at the very moment of a fork is not covered:
// its thread's last cleanup runs after it has left the gate.
struct ListenerForkGate {
    static constexpr unsigned kParkLimitMs = 5000;

    std::mutex mutex;
    std::condition_variable changed;
    // Started and not yet ended, linked through CSlot::m_nextListener: no
    // allocation, so nothing is left behind when the module is unloaded.
    CSlot* listeners = nullptr;
    std::atomic<bool> forking{false};  // written under the mutex
    std::atomic<unsigned long> forks{0};

    static ListenerForkGate& Get()
    {
        // Never destroyed: listeners may still run while the process exits.
        alignas(ListenerForkGate) static unsigned char storage[sizeof(ListenerForkGate)];
        static ListenerForkGate* gate = new (storage) ListenerForkGate();
        return *gate;
    }

    static void Add(CSlot* slot)
    {
        static const bool registered = [] {
            pthread_atfork(&Prepare, &Parent, &Child);
            return true;
        }();
        (void)registered;
        ListenerForkGate& g = Get();
        std::lock_guard<std::mutex> guard(g.mutex);
        slot->m_nextListener = g.listeners;
        g.listeners = slot;
    }

    static void Remove(CSlot* slot)
    {
        ListenerForkGate& g = Get();
        {
            std::lock_guard<std::mutex> guard(g.mutex);
            CSlot** at = &g.listeners;
            while (*at != nullptr && *at != slot)
                at = &(*at)->m_nextListener;
            if (*at != nullptr)
                *at = slot->m_nextListener;
        }
        g.changed.notify_all();
    }

    static unsigned long Forks() { return Get().forks.load(); }
    static bool Forking() { return Get().forking.load(); }

    // Called by a listener between two waits, holding nothing.
    static void ParkWhileForking(CSlot& slot)
    {
        ListenerForkGate& g = Get();
        std::unique_lock<std::mutex> lock(g.mutex);
        if (!g.forking)
            return;
        slot.m_parked = true;
        g.changed.notify_all();
        g.changed.wait(lock, [&] { return !g.forking.load(); });
        slot.m_parked = false;
    }

    // Returns with the gate's mutex held: no listener starts or leaves
    // during the fork.
    static void Prepare()
    {
        ListenerForkGate& g = Get();
        std::unique_lock<std::mutex> lock(g.mutex);
        g.forking = true;
        ++g.forks;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkLimitMs);
        const auto cancel = CNSLib::Pcsc().Cancel;
        for (;;) {
            bool quiet = true;
            for (CSlot* slot = g.listeners; slot != nullptr; slot = slot->m_nextListener) {
                if (slot->m_parked)
                    continue;
                quiet = false;
                if (cancel != nullptr && slot->m_listenContext != 0)
                    cancel(static_cast<SCARDCONTEXT>(slot->m_listenContext));
                slot->m_stateChanged.notify_all();  // ends a pause
            }
            if (quiet || std::chrono::steady_clock::now() > deadline)
                break;
            g.changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        lock.release();
    }

    static void Parent()
    {
        ListenerForkGate& g = Get();
        g.forking = false;
        g.mutex.unlock();
        g.changed.notify_all();
    }

    static void Child()
    {
        ListenerForkGate& g = Get();
        g.listeners = nullptr;
        g.forking = false;
        new (&g.mutex) std::mutex();
        new (&g.changed) std::condition_variable();
    }
};


CSlot::CSlot(CK_SLOT_ID id, const std::string& readerName)
    : m_id(id), m_readerName(readerName), m_shortName(readerName.substr(0, kReaderNameSize - 1))
{
    try {
        m_segment.reset(new CSharedMemory(readerName));
        try {
            m_counting.Init(("CNSTokenLOCK2" + readerName).c_str(), 0);
        } catch (...) {
            // Without it this process's listener never counts card events;
            // those of other processes still do.
        }
        m_talker = NewTalker(readerName);
        m_listenTalker = NewTalker(readerName);
        // The first wait answers at once with the reader's state, and gives
        // the listener's talker the PC/SC context a wait can be cancelled on.
        unsigned int present = 0;
        unsigned long events = 0;
        const unsigned rc = QORTalkWaitForCardEvent(m_listenTalker, &present, 0, &events);
        m_present = (rc == CNSLib::kTalkOk || rc == CNSLib::kTalkWaitForCardEventTimeout) && present != 0;
        m_pcscEvents = static_cast<long>(events);
        RefreshListenContext();
        unsigned long version;
        unsigned char initTokenVersion;
        {
            CLocker hold(*m_segment);
            version = m_segment->GetPCSCInfo() & CSharedMemory::kEventCounterMask;
            initTokenVersion = m_segment->GetInitTokenVersion();
        }
        RebuildToken(version, initTokenVersion);
    } catch (...) {
        if (m_listenTalker != nullptr)
            QORTalkDestroyTalker(m_listenTalker);
        if (m_talker != nullptr)
            QORTalkDestroyTalker(m_talker);
        throw;
    }
}

CSlot::~CSlot()
{
    Stop();
    m_token.reset();
    QORTalkDestroyTalker(m_listenTalker);
    QORTalkDestroyTalker(m_talker);
}

void CSlot::Start()
{
    std::lock_guard<std::mutex> guard(m_stateMutex);
    if (m_listener.joinable())
        return;
    m_stopping = false;
    m_listening = true;
    ListenerForkGate::Add(this);
    m_listener = std::thread([this] { Listen(); });
}

void CSlot::RefreshListenContext()
{
    unsigned long context = 0;
    QORTalkGetPCSCCardContext(m_listenTalker, &context);
    m_listenContext = context;
}

void CSlot::RequestStop()
{
    m_stopping = true;
    const auto cancel = CNSLib::Pcsc().Cancel;
    if (cancel != nullptr && m_listenContext != 0)
        cancel(static_cast<SCARDCONTEXT>(m_listenContext));
}

void CSlot::Stop()
{
    if (!m_listener.joinable())
        return;
    m_stopping = true;
    // A cancel reaches only a wait in progress: repeat it until the thread
    // is seen to leave, so that a wait begun just after a cancel ends too.
    const auto cancel = CNSLib::Pcsc().Cancel;
    std::unique_lock<std::mutex> guard(m_stateMutex);
    m_stateChanged.notify_all();
    while (m_listening) {
        if (cancel != nullptr && m_listenContext != 0)
            cancel(static_cast<SCARDCONTEXT>(m_listenContext));
        m_stateChanged.wait_for(guard, std::chrono::milliseconds(10));
    }
    guard.unlock();
    m_listener.join();
}

void CSlot::GetInfo(CK_SLOT_INFO& info) const
{
    std::memset(&info, 0, sizeof info);
    PadCopy(info.slotDescription, sizeof info.slotDescription, m_readerName);
    PadCopy(info.manufacturerID, sizeof info.manufacturerID, "Veltra");
    info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (m_present ? CKF_TOKEN_PRESENT : 0);
    info.hardwareVersion.major = 1;
    info.firmwareVersion.major = 1;
}

void CSlot::Listen()
{
    bool holder = false;
    while (!m_stopping) {
        ListenerForkGate::ParkWhileForking(*this);
        if (!holder && m_counting.IsInitialized()) {
            try {
                m_counting.GetExclusive();
                holder = true;
            } catch (...) {
            }
        }
        const bool seen = WaitForEvent(holder);
        if (m_stopping)
            break;
        // Followed blind, a counter another process moved for a card this
        // one has not seen yet (say, while pcscd restarts) would build no
        // token, and nothing would build it once the card is seen.
        if (!seen)
            continue;
        try {
            FollowSharedState();
        } catch (...) {
            // A token that cannot be built leaves the slot without one.
        }
    }
    if (holder)
        m_counting.Release();
    ListenerForkGate::Remove(this);
    std::lock_guard<std::mutex> guard(m_stateMutex);
    m_listening = false;
    m_stateChanged.notify_all();
}

bool CSlot::WaitForEvent(bool counting)
{
    unsigned int present = 0;
    unsigned long events = 0;
    const unsigned long forks = ListenerForkGate::Forks();
    const unsigned rc = QORTalkWaitForCardEvent(m_listenTalker, &present, kEventWaitMs, &events);
    // The wait makes a new context when the old one was lost with pcscd: a
    // cancel must reach that one.
    RefreshListenContext();
    if (m_stopping)
        return true;
    if (rc != CNSLib::kTalkOk && rc != CNSLib::kTalkWaitForCardEventTimeout) {
        if (ListenerForkGate::Forks() != forks)
            return true;  // cancelled for a fork: nothing happened to the card
        // The reader or the PC/SC service is gone: no card, and no busy loop.
        m_present = false;
        PauseUnlessStopped(kEventWaitMs);
        return false;
    }
    // Only a card coming or going counts (not, say, another process
    // connecting to the card).
    const bool cardEvent = (present != 0) != m_present || static_cast<long>(events) != m_pcscEvents;
    m_present = present != 0;
    m_pcscEvents = static_cast<long>(events);
    if (cardEvent && counting)
        m_segment->AdvanceEventCounter();
    else if (cardEvent && m_uncounted++ == 0)
        m_uncountedSince = std::chrono::steady_clock::now();
    return true;
}

void CSlot::FollowSharedState()
{
    unsigned long version;
    unsigned char initTokenVersion;
    {
        CLocker hold(*m_segment);
        version = m_segment->GetPCSCInfo() & CSharedMemory::kEventCounterMask;
        initTokenVersion = m_segment->GetInitTokenVersion();
    }
    // Card events this process saw before the counting listener (another
    // process's) counted them: a token built now would be behind the counter
    // as soon as it does, and its first call would find the card removed.
    // The token of the card before them serves no more calls meanwhile, and
    // is built again should they never be counted.
    const unsigned long counted = (version - m_version) & CSharedMemory::kEventCounterMask;
    if (m_uncounted > counted && initTokenVersion == m_initTokenVersion &&
        std::chrono::steady_clock::now() - m_uncountedSince < std::chrono::milliseconds(kCountLagMs)) {
        if (m_token != nullptr) {
            CExclusiveLocker hold(g_functionLock);
            m_token.reset();
            m_failedBuilds = 1;
            m_nextBuild = std::chrono::steady_clock::now();
        }
        return;
    }
    m_uncounted = 0;
    const bool moved = version != m_version || initTokenVersion != m_initTokenVersion;
    if (!moved && !BuildRetryDue())
        return;
    {
        CExclusiveLocker hold(g_functionLock);
        RebuildToken(version, initTokenVersion);
    }
    if (!moved && m_token == nullptr)
        return;  // nothing changed for the callers
    QOR_TRACE("  CSlot: token of slot " << m_id << " rebuilt, event counter 0x" << std::hex << version << "\n");
    Module::PostSlotEvent(m_id);
}

void CSlot::RebuildToken(unsigned long version, unsigned char initTokenVersion)
{
    const unsigned failedBefore =
        version == m_version && initTokenVersion == m_initTokenVersion ? m_failedBuilds : 0;
    m_token.reset();
    m_version = version;
    m_initTokenVersion = initTokenVersion;
    m_failedBuilds = 0;
    if (!m_present)
        return;
    try {
        m_token.reset(GetTheToken(*this));
    } catch (...) {
        m_token.reset();
    }
    // The card may be in and sound while its connection is not yet, say
    // just after pcscd restarted.
    if (m_token == nullptr) {
        m_failedBuilds = failedBefore + 1;
        const unsigned doublings = std::min(m_failedBuilds - 1, kBuildRetries - 1);
        m_nextBuild = std::chrono::steady_clock::now() + std::chrono::seconds(1u << doublings);
    }
}

bool CSlot::BuildRetryDue() const
{
    return m_present && m_failedBuilds != 0 &&
           std::chrono::steady_clock::now() >= m_nextBuild;
}

void CSlot::PauseUnlessStopped(unsigned ms)
{
    std::unique_lock<std::mutex> guard(m_stateMutex);
    m_stateChanged.wait_for(guard, std::chrono::milliseconds(ms), [this] {
        return m_stopping.load() || ListenerForkGate::Forking();
    });
}
