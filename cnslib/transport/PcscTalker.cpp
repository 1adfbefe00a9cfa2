// The connection half of the PC/SC talker: construction, the reader name and
// context, listing readers, connecting with the probes of the card's APDU form
// and buffer size, ATR, status and card events. Sending is in
// PcscTalkerTransmit.cpp.
#include "cnslib/transport/PcscTalker.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/PcscTalkerInternal.h"
#include "cnslib/transport/QorSCard.h"
#include "platform/OSServices.h"

namespace CNSLib {

using TalkerInternal::Guarded;
using TalkerInternal::MapProtocol;

namespace {

// Results that mean pcscd itself is gone: the context is dead with it.
bool IsServiceDown(LONG rv)
{
    return rv == static_cast<LONG>(SCARD_E_NO_SERVICE) || rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED) ||
           rv == static_cast<LONG>(SCARD_F_COMM_ERROR);
}

// Results after which the context is of no more use: pcscd gone, or a
// restarted pcscd that never made it.
bool IsContextLost(LONG rv)
{
    return IsServiceDown(rv) || rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE);
}

const LONG kWinInvalidHandle = 6;
const LONG kWinBrokenPipe = 109;
const LONG kWinWaitTimeout = 0x102;
const LONG kWinTimeout = 0x66;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

PcscTalker::PcscTalker(bool)
    : m_activeProtocol(SCARD_PROTOCOL_T1),
      m_readerState(new SCARD_READERSTATE()),
      m_context(0),
      m_card(0),
      m_maxRequestSize(65535),
      m_maxReplySize(65535),
      m_smActive(0),
      m_logLength(0),
      m_logCapacity(0),
      m_handlesLent(0),
      m_readerDisconnected(0),
      m_useShortApdus(0),
      m_cardCommBufferSize(0),
      m_cardCommBufferSizeKnown(0)
{
}

PcscTalker::PcscTalker(void* context, void* card) : PcscTalker(false)
{
    m_context = static_cast<SCARDCONTEXT>(reinterpret_cast<intptr_t>(context));
    m_card = static_cast<SCARDHANDLE>(reinterpret_cast<intptr_t>(card));
    m_handlesLent = 1;
}

PcscTalker::PcscTalker(const PcscTalker& src) : PcscTalker(false)
{
    if (src.m_context != 0 || src.m_card != 0 || src.m_readerName || src.m_logBuffer)
        throw InvalidParametersError();
    m_maxRequestSize = src.m_maxRequestSize;
    m_maxReplySize = src.m_maxReplySize;
    m_smActive = src.m_smActive;
    m_cardCommBufferSize = src.m_cardCommBufferSize;
    m_cardCommBufferSizeKnown = src.m_cardCommBufferSizeKnown;
}

PcscTalker& PcscTalker::operator=(const PcscTalker& src)
{
    if (src.m_context != 0 || src.m_card != 0 || src.m_readerName || src.m_logBuffer || m_logBuffer)
        throw InvalidParametersError();
    if (this == &src)
        return *this;
    std::unique_ptr<SCARD_READERSTATE> state(new SCARD_READERSTATE());
    // The connection being replaced is closed, not forgotten.
    releaseOwnHandles();
    m_activeProtocol = SCARD_PROTOCOL_T1;
    m_readerName.reset();
    m_readerState = std::move(state);
    m_context = 0;
    m_card = 0;
    m_maxRequestSize = src.m_maxRequestSize;
    m_maxReplySize = src.m_maxReplySize;
    m_smActive = src.m_smActive;
    m_cardCommBufferSize = src.m_cardCommBufferSize;
    m_cardCommBufferSizeKnown = src.m_cardCommBufferSizeKnown;
    m_readerDisconnected = src.m_readerDisconnected;
    m_useShortApdus = src.m_useShortApdus;
    m_logLength = 0;
    m_logCapacity = 0;
    m_handlesLent = 0;
    return *this;
}

PcscTalker::~PcscTalker()
{
    releaseLog();
    releaseOwnHandles();
}

// Straight to PC/SC, without the disconnected-reader test: the talker's own
// handles are given back even after the reader was lost. Errors are of no use
// to anyone here.
void PcscTalker::releaseOwnHandles()
{
    if (m_handlesLent)
        return;
    try {
        if (m_card != 0)
            Pcsc().Disconnect(m_card, SCARD_LEAVE_CARD);
    } catch (...) {
    }
    try {
        if (m_context != 0)
            Pcsc().ReleaseContext(m_context);
    } catch (...) {
    }
    m_card = 0;
    m_context = 0;
}

// ---------------------------------------------------------------------------
// Reader name and context

void PcscTalker::setReaderName(char* name)
{
    Guarded<FailureError>([&] {
        if (m_readerName)
            throw ReaderNameAlreadySetError();
        if (name == nullptr)
            throw InvalidParametersError();
        const size_t size = std::strlen(name) + 1;
        std::unique_ptr<char[]> copy(new char[size]);
        OSServices::strcpyQOR(copy.get(), size, name);
        m_readerName = std::move(copy);
        m_readerState->szReader = m_readerName.get();
        m_readerState->dwCurrentState = SCARD_STATE_UNAWARE;
    });
}

LONG PcscTalker::tryEstablishContext()
{
    SCARDCONTEXT context = 0;
    LONG rv = Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    // A context that failed to be made is not kept, whatever PC/SC left in it.
    m_context = rv == SCARD_S_SUCCESS ? context : 0;
    return rv;
}

void PcscTalker::establishContext()
{
    Guarded<FailureError>([&] {
        if (m_readerDisconnected)
            throw ReaderDisconnectedError();
        if (tryEstablishContext() != SCARD_S_SUCCESS)
            throw EstablishContextFailedError();
    });
}

void PcscTalker::releaseContext()
{
    Guarded<FailureError>([&] {
        if (m_readerDisconnected)
            throw ReaderDisconnectedError();
        if (qorSCardReleaseContext(m_context) != SCARD_S_SUCCESS)
            throw ReleaseContextFailedError();
        m_context = 0;
    });
}

// ---------------------------------------------------------------------------
// Readers

void PcscTalker::listReaders(unsigned char* buf, unsigned int* len)
{
    if (len == nullptr)
        throw ListReadersFailedError();
    if (m_context == 0)
        establishContext();

    auto check = [](LONG rv) {
        if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
            throw ListReadersNoReadersAvailableError();
        if (rv != SCARD_S_SUCCESS)
            throw ListReadersFailedError();
    };

    DWORD size = 0;
    check(Pcsc().ListReaders(m_context, nullptr, nullptr, &size));
    if (buf == nullptr) {
        *len = static_cast<unsigned int>(size);
        return;
    }

    std::vector<char> names(size != 0 ? size : 1, '\0');
    DWORD got = size;
    check(Pcsc().ListReaders(m_context, nullptr, names.data(), &got));
    if (got > size)
        throw ListReadersFailedError();
    size = got;

    if (*len < size) {
        *len = static_cast<unsigned int>(size);
        throw ListReadersBufferTooShortError();
    }
    std::memset(buf, 0, *len);
    unsigned int written = 0;
    size_t pos = 0;
    while (pos < size && names[pos] != '\0') {
        const size_t n = strnlen(&names[pos], size - pos);
        if (pos + n >= size)
            break;  // a name without its NUL: not part of a well-formed list
        std::memcpy(buf + written, &names[pos], n + 1);
        written += static_cast<unsigned int>(n + 1);
        pos += n + 1;
    }
    *len = written;
}

// ---------------------------------------------------------------------------
// Connection

void PcscTalker::open(unsigned char, unsigned char shared, unsigned char failIfOpen)
{
    Guarded<FailureError>([&] {
        if (m_readerDisconnected)
            throw ReaderDisconnectedError();
        if (failIfOpen && m_card != 0)
            throw ReaderAlreadyOpenError();
        if (!m_readerName)
            throw ReaderNameNotSetError();
        if (m_context == 0)
            establishContext();
        if (m_card != 0) {
            // Connecting again: the connection being replaced is closed first.
            if (!m_handlesLent)
                Pcsc().Disconnect(m_card, SCARD_LEAVE_CARD);
            m_card = 0;
            m_cardCommBufferSizeKnown = 0;
        }
        long card = 0;
        unsigned long protocol = 0;
        long rv = qorSCardConnect(m_context, m_readerName.get(), shared, SCARD_PROTOCOL_T1, &card, &protocol);
        if (dropIfContextLost(rv)) {
            // Made before pcscd restarted: a new context reaches the new pcscd.
            establishContext();
            rv = qorSCardConnect(m_context, m_readerName.get(), shared, SCARD_PROTOCOL_T1, &card, &protocol);
        }
        if (rv != SCARD_S_SUCCESS)
            throw ReaderConnectFailedError();
        m_card = card;
        afterConnect(protocol);
    });
}

void PcscTalker::requireConnection() const
{
    if (m_readerDisconnected)
        throw ReaderDisconnectedError();
    if (m_card == 0)
        throw ReaderNotOpenError();
}

void PcscTalker::reconnect(unsigned char, unsigned char shared)
{
    Guarded<FailureError>([&] {
        requireConnection();
        unsigned long protocol = 0;
        if (qorSCardReconnect(m_card, shared, SCARD_PROTOCOL_T1, nullptr, &protocol) != SCARD_S_SUCCESS)
            throw ReaderReconnectFailedError();
        afterConnect(protocol);
    });
}

void PcscTalker::reset(bool warm, unsigned char, unsigned char shared)
{
    Guarded<FailureError>([&] {
        requireConnection();
        DWORD protocol = 0;
        if (Pcsc().Reconnect(m_card, shared ? SCARD_SHARE_SHARED : SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1,
                             warm ? SCARD_RESET_CARD : SCARD_UNPOWER_CARD, &protocol) != SCARD_S_SUCCESS)
            throw ReaderReconnectFailedError();
        afterConnect(protocol);
    });
}

void PcscTalker::afterConnect(DWORD protocol)
{
    if (!MapProtocol(protocol, m_activeProtocol))
        throw UndefinedProtocolError();
    getApduFormat();
    getCardCommBufferSize();
}

// Data object 0x0120: bit 0x04 of its first byte marks a card that takes
// short APDUs only; a card that cannot answer is driven with short APDUs too.
void PcscTalker::getApduFormat()
{
    if (m_card == 0)
        throw ReaderNotOpenError();
    unsigned char cmd[5] = {0x00, 0xCA, 0x01, 0x20, 0x02};
    unsigned char reply[4] = {0, 0, 0, 0};
    unsigned long replyLen = sizeof reply;
    const long rv = qorSCardTransmit(m_card, SCARD_PCI_T1, cmd, sizeof cmd, nullptr, reply, &replyLen);
    m_useShortApdus = (rv != SCARD_S_SUCCESS || (reply[0] & 0x04) != 0) ? 1 : 0;
}

// Data object 0x0118 is a list of one-byte tags and lengths; tag 0x97 holds
// the card's communication buffer size, big-endian.
void PcscTalker::getCardCommBufferSize()
{
    if (m_cardCommBufferSizeKnown)
        return;
    if (m_card == 0)
        throw ReaderNotOpenError();

    // The probe goes in plain, whatever secure messaging an earlier command left on.
    struct SmPause {
        unsigned char& flag;
        unsigned char saved;
        explicit SmPause(unsigned char& f) : flag(f), saved(f) { flag = 0; }
        ~SmPause() { flag = saved; }
    } pause(m_smActive);

    beginTransaction();
    try {
        unsigned char select[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        unsigned char reply[200] = {0};
        unsigned long replyLen = sizeof reply;
        transmit(select, sizeof select, reply, &replyLen, nullptr, nullptr);

        unsigned char getData[5] = {0x00, 0xCA, 0x01, 0x18, 0x00};
        replyLen = sizeof reply;
        if (transmit(getData, sizeof getData, reply, &replyLen, nullptr, nullptr) != 0 || replyLen > sizeof reply)
            replyLen = 0;

        m_cardCommBufferSize = 0;
        for (unsigned long i = 0; i + 1 < replyLen; i += 2 + reply[i + 1]) {
            if (reply[i] == 0x97) {
                if (i + 3 < replyLen)
                    m_cardCommBufferSize = (static_cast<unsigned int>(reply[i + 2]) << 8) | reply[i + 3];
                break;
            }
        }
        m_cardCommBufferSizeKnown = 1;
    } catch (...) {
        try {
            endTransaction();
        } catch (...) {
        }
        throw;
    }
    endTransaction();
}

void PcscTalker::close()
{
    Guarded<FailureError>([&] {
        requireConnection();
        const long rv = qorSCardDisconnect(m_card, SCARD_LEAVE_CARD);
        // A connection that died with its pcscd is closed already; kept, it
        // would pass for open and keep the next open from connecting.
        if (dropIfContextLost(rv))
            return;
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_W_REMOVED_CARD))
            throw ReaderDisconnectFailedError();
        m_card = 0;
        m_cardCommBufferSizeKnown = 0;
    });
}

void PcscTalker::disconnectAndReset()
{
    Guarded<FailureError>([&] {
        requireConnection();
        if (qorSCardDisconnect(m_card, SCARD_RESET_CARD) != SCARD_S_SUCCESS)
            throw ReaderDisconnectFailedError();
        m_card = 0;
        m_cardCommBufferSizeKnown = 0;
    });
}

// ---------------------------------------------------------------------------
// ATR, status, card events

void PcscTalker::getATR(unsigned char* atr, unsigned int* len)
{
    if (!m_readerName)
        throw ReaderNameNotSetError();
    if (atr == nullptr || len == nullptr)
        throw InvalidParametersError();
    if (m_context == 0)
        establishContext();
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof state);
    state.szReader = m_readerName.get();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (qorSCardGetStatusChange(m_context, 0, &state, 1) != SCARD_S_SUCCESS || state.cbAtr > sizeof state.rgbAtr)
        throw GetATRFailedError();
    if (state.cbAtr > *len)
        throw GetATRBufferTooShortError();
    std::memset(atr, 0, *len);
    std::memcpy(atr, state.rgbAtr, state.cbAtr);
    *len = static_cast<unsigned int>(state.cbAtr);
}

// The reader name is not wanted, only its length is asked for; the ATR buffer
// holds the longest valid ATR.
LONG PcscTalker::cardStatus(DWORD* state)
{
    DWORD readerLen = 0;
    DWORD cardState = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    LONG rv = Pcsc().Status(m_card, nullptr, &readerLen, &cardState, &protocol, atr, &atrLen);
    if (state != nullptr)
        *state = cardState;
    return rv;
}

unsigned int PcscTalker::getCardStatus()
{
    return Guarded<FailureError>([&] {
        requireConnection();
        DWORD state = 0;
        if (cardStatus(&state) != SCARD_S_SUCCESS)
            throw CardStatusFailedError();
        return static_cast<unsigned int>(state);
    });
}

// pcscd has gone away: its context and the card handle died with it. They
// are dropped so that a later call can start afresh once the service is back.
void PcscTalker::serviceDown()
{
    m_readerState->dwCurrentState = SCARD_STATE_UNAWARE;
    dropIfContextLost(SCARD_E_NO_SERVICE);
    throw ScardServiceIsDownError();
}

bool PcscTalker::dropIfContextLost(long rv)
{
    if (m_handlesLent || !IsContextLost(static_cast<LONG>(rv)))
        return false;
    releaseOwnHandles();
    m_cardCommBufferSizeKnown = 0;
    return true;
}

int PcscTalker::waitForCardEvent(unsigned int timeoutMs, unsigned long* eventCounter, int* present,
                                 bool fullCounter)
{
    return Guarded<WaitForCardEventError>([&] {
        if (m_readerDisconnected)
            throw ReaderDisconnectedError();
        if (!m_readerName)
            throw ReaderNameNotSetError();
        if (m_context == 0) {
            const LONG rv = tryEstablishContext();
            if (IsServiceDown(rv))
                throw ScardServiceIsDownError();
            if (rv != SCARD_S_SUCCESS)
                throw EstablishContextFailedError();
        }

        SCARD_READERSTATE state;
        std::memset(&state, 0, sizeof state);
        state.szReader = m_readerName.get();
        state.pvUserData = m_readerState->pvUserData;
        state.dwCurrentState = m_readerState->dwCurrentState;
        state.dwEventState = m_readerState->dwEventState;
        state.cbAtr = 0;
        std::memcpy(state.rgbAtr, m_readerState->rgbAtr, sizeof state.rgbAtr);

        LONG rv;
        try {
            rv = qorSCardGetStatusChange(m_context, timeoutMs, &state, 1);
        } catch (...) {
            throw WaitForCardEventError();
        }

        m_readerState->pvUserData = state.pvUserData;
        m_readerState->dwCurrentState = state.dwCurrentState;
        m_readerState->dwEventState = state.dwEventState;
        m_readerState->cbAtr = state.cbAtr;
        std::memcpy(m_readerState->rgbAtr, state.rgbAtr, sizeof state.rgbAtr);

        if (rv == kWinInvalidHandle)
            throw WaitForCardEventInvalidHandle();

        // The counter is delivered also when an error follows.
        if (eventCounter != nullptr) {
            if (fullCounter)
                *eventCounter = state.dwEventState & ~static_cast<DWORD>(0xFFFF);
            else
                *eventCounter = static_cast<unsigned long>(
                    static_cast<long>(static_cast<int16_t>(static_cast<uint16_t>(state.dwEventState >> 16))));
        }

        // Whatever the state bits say: otherwise a waiting listener would be
        // told "no event" at once, over and over.
        if (IsContextLost(rv))
            serviceDown();
        if (state.dwEventState & (SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN)) {
            m_readerState->dwCurrentState = SCARD_STATE_UNAWARE;
            if (rv == static_cast<LONG>(SCARD_E_SYSTEM_CANCELLED) || rv == kWinBrokenPipe)
                serviceDown();
            throw ReaderDisconnectedError();
        }
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT) && rv != kWinWaitTimeout &&
            rv != kWinTimeout)
            throw WaitForCardEventError();

        m_readerState->dwCurrentState = state.dwEventState;
        const bool cardPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (present != nullptr)
            *present = cardPresent ? 1 : 0;
        if (rv != SCARD_S_SUCCESS || (state.dwEventState & SCARD_STATE_CHANGED) == 0)
            throw WaitForCardEventTimeoutReachedError();
        return cardPresent ? 1 : 0;
    });
}

}  // namespace CNSLib
