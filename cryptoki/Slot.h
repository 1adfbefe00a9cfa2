// A slot: one per card reader. It keeps the reader's per-reader segment,
// the token of the card in the reader (when one is recognised) and the
// card-event listener, a thread that follows the reader's card events and
// rebuilds the token when the card, or the card's initialisation, changed
// in this or any other process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cryptoki/SharedMemory.h"
#include "platform/cryptoki.h"
#include "token/api/ISlot.h"

class IToken;

class CSlot : public ISlot {
public:
    // How long one wait for a card event lasts.
    static constexpr unsigned kEventWaitMs = 1000;
    // A token that could not be built with the card in the reader is tried
    // again 1, 2, 4... s apart, the wait doubling this many times at most:
    // a card the module cannot serve is not probed every second for as
    // long as it stays in.
    static constexpr unsigned kBuildRetries = 5;
    // How long the slot waits for another process to count the card events
    // this one saw (it may never count some: two quick ones seen as one).
    static constexpr unsigned kCountLagMs = 2000;

    // Opens the reader's talkers and segment, looks for a card and, when
    // there is one, makes its token. Failures: ckeGeneralError.
    CSlot(CK_SLOT_ID id, const std::string& readerName);
    // Stops the listener (when running) and deletes the token.
    ~CSlot() override;
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // The listener thread. Stop wakes a wait in progress instead of letting
    // it run out, and returns once the thread has ended.
    void Start();
    void Stop();
    // Asks the listener to stop without waiting for it (Stop then waits).
    void RequestStop();

    CK_SLOT_ID Id() const override { return m_id; }
    const char* ReaderName() const override { return m_shortName.c_str(); }
    const std::string& FullReaderName() const { return m_readerName; }
    bool TokenPresent() const override { return m_present; }
    void CardWentAway() override { m_present = false; }
    CSharedMemory& SharedMemory() override { return *m_segment; }
    // The talker the token sends its commands through (not yet opened).
    void* Talker() const { return m_talker; }

    // The token, null when there is no card or it is not recognised. The
    // caller holds g_functionLock (the listener replaces the token under it
    // held exclusively).
    IToken* Token() const { return m_token.get(); }

    void GetInfo(CK_SLOT_INFO& info) const;

    // The card-event counter and init-token version the token was built
    // with; the token writes them when it rebuilds itself (the caller holds
    // g_functionLock).
    unsigned long Version() const override { return m_version; }
    void SetVersion(unsigned long version) override { m_version = version; }
    std::uint8_t InitTokenVersion() const override { return m_initTokenVersion; }
    void SetInitTokenVersion(std::uint8_t version) override { m_initTokenVersion = version; }

private:
    // Brings the listeners to a quiet point around fork() (Slot.cpp).
    friend struct ListenerForkGate;

    void Listen();
    // One wait for a card event; advances the shared counter when this
    // process is the reader's counting listener and the card came or went.
    // False when the reader's state could not be seen.
    bool WaitForEvent(bool counting);
    // Rebuilds the token when the shared counter or init-token version moved.
    void FollowSharedState();
    // The caller holds g_functionLock exclusively.
    void RebuildToken(unsigned long version, unsigned char initTokenVersion);
    bool BuildRetryDue() const;
    void PauseUnlessStopped(unsigned ms);
    void RefreshListenContext();

    const CK_SLOT_ID m_id;
    const std::string m_readerName;
    const std::string m_shortName;  // cut to fit the 64 bytes the token keeps
    std::atomic<unsigned long> m_version{0};
    std::atomic<std::uint8_t> m_initTokenVersion{0};
    std::unique_ptr<CSharedMemory> m_segment;
    void* m_talker = nullptr;          // for the token
    void* m_listenTalker = nullptr;    // for the listener's waits
    std::atomic<unsigned long> m_listenContext{0};  // its PC/SC context, to cancel a wait
    std::unique_ptr<IToken> m_token;
    // Builds failed in a row with the card in, or 1 for a token dropped
    // before its rebuild (the listener's, like the token).
    unsigned m_failedBuilds = 0;
    std::chrono::steady_clock::time_point m_nextBuild;

    std::atomic<bool> m_present{false};
    long m_pcscEvents = 0;             // PC/SC's card-event count, last seen
    // Card events seen while another process counts them, since this
    // process last followed the counter, and when the first was seen.
    unsigned long m_uncounted = 0;
    std::chrono::steady_clock::time_point m_uncountedSince;

    // Of all processes' listeners on this reader, the one holding this lock
    // (a try-lock) counts the card events for all of them; another takes
    // over when its holder ends (the semaphore gives back a dead process's
    // hold). A member, not a local of the thread: a process forked while the
    // listener runs finds it in memory that stays valid.
    CLockable m_counting;
    std::thread m_listener;
    std::atomic<bool> m_stopping{false};
    std::mutex m_stateMutex;
    std::condition_variable m_stateChanged;
    bool m_listening = false;
    bool m_parked = false;  // held at the fork gate (under its mutex)
    CSlot* m_nextListener = nullptr;  // the fork gate's list (under its mutex)
};
