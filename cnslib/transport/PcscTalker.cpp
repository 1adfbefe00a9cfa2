#include "cnslib/transport/PcscTalker.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscApi.h"
#include "cnslib/transport/QorSCard.h"
#include "platform/OSServices.h"
#include "platform/Wipe.h"

namespace CNSLib {

namespace {

// Card-library errors pass unchanged; anything else (an allocation failure,
// say) becomes the operation's generic error.
template <class Fallback, class F>
auto Guarded(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw Fallback();
    }
}

// Results that mean pcscd itself is gone: the context is dead with it.
bool IsServiceDown(LONG rv)
{
    return rv == static_cast<LONG>(SCARD_E_NO_SERVICE) || rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED) ||
           rv == static_cast<LONG>(SCARD_F_COMM_ERROR);
}

bool MapProtocol(DWORD protocol, unsigned char& out)
{
    switch (protocol) {
    case SCARD_PROTOCOL_T0:
    case SCARD_PROTOCOL_T1:
    case SCARD_PROTOCOL_RAW:
        out = static_cast<unsigned char>(protocol);
        return true;
    default:
        return false;
    }
}

// Short-form Le for an extended Le: 1-255 as is, anything larger (and 00 00,
// which stands for 65536) as 00.
unsigned char ShortLe(unsigned char hi, unsigned char lo)
{
    return hi != 0 ? 0 : lo;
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
        if (qorSCardConnect(m_context, m_readerName.get(), shared, SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS)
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
    if (!m_handlesLent) {
        releaseOwnHandles();
        m_cardCommBufferSizeKnown = 0;
    }
    throw ScardServiceIsDownError();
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
        if (IsServiceDown(rv))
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

// ---------------------------------------------------------------------------
// Transmission

unsigned char PcscTalker::ApduCase(const unsigned char* apdu, unsigned int len)
{
    if (len <= 4)
        return 1;
    if (len == 5)
        return 2;
    if (apdu[4] != 0)
        return static_cast<unsigned int>(apdu[4]) + 5 < len ? 4 : 3;
    if (len == 7)
        return 2;
    if (len < 7)
        return 3;
    const unsigned int lc = (static_cast<unsigned int>(apdu[5]) << 8) | apdu[6];
    return lc + 7 < len ? 4 : 3;
}

void PcscTalker::PrepareUnifiedAPDU(unsigned char* out, unsigned int& outLen, const unsigned char* in,
                                    unsigned int inLen, unsigned char apduCase)
{
    std::memcpy(out, in, inLen);
    outLen = inLen;
    if (!m_useShortApdus || apduCase == 1)
        return;
    if (apduCase >= 2 && apduCase <= 4 && (inLen == 5 || in[4] != 0))
        return;  // already short

    switch (apduCase) {
    case 2:
        if (inLen != 7)
            throw FailureError();
        out[4] = ShortLe(in[5], in[6]);
        outLen = 5;
        return;
    case 3:
    case 4: {
        if (inLen < (apduCase == 3 ? 7u : 9u))
            throw FailureError();
        const unsigned int lc = (static_cast<unsigned int>(in[5]) << 8) | in[6];
        if (lc > 255)
            throw TransmitFailedError();  // does not fit a short command
        out[4] = static_cast<unsigned char>(lc);
        if (apduCase == 3) {
            std::memcpy(out + 5, in + 7, inLen - 7);
            outLen = inLen - 2;
        } else {
            std::memcpy(out + 5, in + 7, inLen - 9);
            out[inLen - 4] = ShortLe(in[inLen - 2], in[inLen - 1]);
            outLen = inLen - 3;
        }
        return;
    }
    default:
        throw FailureError();
    }
}

// A protected command is CLA INS P1 P2 00 L L body [Le Le]; its short form
// drops the extended marker and, for an empty body, Lc altogether.
void PcscTalker::ShortenProtectedAPDU(unsigned char* apdu, unsigned int& len, bool hasLe)
{
    if (len < 7 || apdu[4] != 0)
        throw FailureError();
    const unsigned int bodyLen = (static_cast<unsigned int>(apdu[5]) << 8) | apdu[6];
    if (bodyLen > 255 || 7 + bodyLen + (hasLe ? 2u : 0u) != len)
        throw TransmitFailedError();
    const unsigned char le = hasLe ? ShortLe(apdu[len - 2], apdu[len - 1]) : 0;
    unsigned int pos = 4;
    if (bodyLen != 0) {
        apdu[4] = static_cast<unsigned char>(bodyLen);
        std::memmove(apdu + 5, apdu + 7, bodyLen);
        pos = 5 + bodyLen;
    }
    if (hasLe)
        apdu[pos++] = le;
    len = pos;
}

int PcscTalker::transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply, unsigned long* replyLen,
                         unsigned char*, unsigned int*)
{
    return Guarded<FailureError>([&] { return transmitOnce(cmd, cmdLen, reply, replyLen, true); });
}

int PcscTalker::transmitOnce(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                             unsigned long* replyLen, bool mayResend)
{
    if (m_readerDisconnected)
        throw ReaderDisconnectedError();
    const LogTarget log = logTarget();
    if (m_card == 0)
        throw ReaderNotOpenError();
    if (cmd == nullptr || cmdLen < 4 || reply == nullptr || replyLen == nullptr)
        throw FailureError();

    const unsigned long capacity = *replyLen;
    const unsigned char apduCase = ApduCase(cmd, cmdLen);
    // In short mode a protected command is built from the extended command
    // and shortened afterwards: the wrapping reads the extended layout.
    const bool wrap = m_smActive && !m_sm.PassesThrough(cmd, cmdLen);

    // The copies of a command carry PINs and keys in the clear: wiped on
    // every way out.
    WipedBytes work(cmd, cmd + cmdLen);
    unsigned int workLen = cmdLen;
    if (!wrap)
        PrepareUnifiedAPDU(work.data(), workLen, cmd, cmdLen, apduCase);
    printCommandToLog(work.data(), workLen, "C-APDU\t", log);

    const long rv = m_smActive ? exchangeProtected(work.data(), workLen, apduCase, wrap, reply, replyLen, log)
                               : exchangePlain(work.data(), workLen, reply, replyLen, log);
    if (rv != SCARD_S_SUCCESS)
        return static_cast<int>(rv);
    printCommandToLog(reply, static_cast<unsigned int>(*replyLen), "C-APDU\t", log);

    if (*replyLen == 2 && (reply[0] == 0x6C || reply[0] == 0x61)) {
        static const unsigned char marker[] = {'E', 'R', 'R', 'O', 'R', ' ', ':', '\t'};
        printBufferToLog(marker, sizeof marker, log);
        printBufferToLog(reply, 2, log);
    }

    // Wrong Le: the card tells the length it has. Asked again once, and only
    // for a command that carries an Le; the whole Le field is rewritten.
    if (*replyLen == 2 && reply[0] == 0x6C && mayResend && (apduCase == 2 || apduCase == 4)) {
        const bool extended = cmdLen > 5 && cmd[4] == 0;
        if (extended)
            cmd[cmdLen - 2] = 0x00;
        cmd[cmdLen - 1] = reply[1];
        *replyLen = capacity;
        return transmitOnce(cmd, cmdLen, reply, replyLen, false);
    }
    return 0;
}

long PcscTalker::exchangePlain(const unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                               unsigned long* replyLen, const LogTarget& log)
{
    const unsigned long capacity = *replyLen;
    unsigned long received = capacity;
    const long rv = qorSCardTransmit(m_card, SCARD_PCI_T1, cmd, cmdLen, nullptr, reply, &received);
    if (rv != SCARD_S_SUCCESS) {
        printErrorToLog(static_cast<unsigned long>(rv), log);
        return rv;
    }
    if (received > capacity)
        throw FailureError();
    *replyLen = received;
    return rv;
}

namespace {

// The number of reply data bytes a command in either form asks for (a zero
// Le standing for the largest its form can ask); 0 when it asks for none.
unsigned long ExpectedLength(const unsigned char* apdu, unsigned int len, unsigned char apduCase)
{
    if (apduCase != 2 && apduCase != 4)
        return 0;
    if (apdu[4] == 0 && len >= 7) {
        const unsigned long le = (static_cast<unsigned long>(apdu[len - 2]) << 8) | apdu[len - 1];
        return le == 0 ? 65536 : le;
    }
    return apdu[len - 1] == 0 ? 256 : apdu[len - 1];
}

}  // namespace

long PcscTalker::exchangeProtected(const unsigned char* cmd, unsigned int cmdLen, unsigned char apduCase,
                                   bool wrap, unsigned char* reply, unsigned long* replyLen, const LogTarget& log)
{
    // Scratch sized for the limits but neither cleared when made nor wiped
    // beyond what was written: this runs for every protected command.
    WipedBuffer protectedCmd(getMaxRequestSize());
    protectedCmd.setWritten(0);
    unsigned int protectedLen = static_cast<unsigned int>(protectedCmd.size());
    m_sm.EncryptApdu(cmd, cmdLen, protectedCmd.data(), &protectedLen, apduCase);
    protectedCmd.setWritten(protectedLen);
    if (wrap && m_useShortApdus)
        ShortenProtectedAPDU(protectedCmd.data(), protectedLen, apduCase == 2 || apduCase == 4);
    printCommandToLog(protectedCmd.data(), protectedLen, "    SM\t", log);

    // The protected reply is larger than the plain one the caller made room
    // for (objects, padding, MAC), and in short form the card may have been
    // given a wider Le than the caller asked: its own room is the limit.
    WipedBuffer protectedReply(getMaxReplySize());
    unsigned long received = protectedReply.size();
    const long rv = qorSCardTransmit(m_card, SCARD_PCI_T1, protectedCmd.data(), protectedLen, nullptr,
                                     protectedReply.data(), &received);
    if (rv != SCARD_S_SUCCESS) {
        printErrorToLog(static_cast<unsigned long>(rv), log);
        return rv;  // how much PC/SC wrote is unknown: the whole buffer is wiped
    }
    if (received > protectedReply.size())
        throw FailureError();
    protectedReply.setWritten(received);

    // The plain reply is never longer than the protected one.
    WipedBuffer plain(received);
    unsigned int plainLen = static_cast<unsigned int>(received);
    m_sm.DecryptApdu(apduCase, protectedReply.data(), plainLen, plain.data(), &plainLen);
    plain.setWritten(plainLen);
    printCommandToLog(protectedReply.data(), static_cast<unsigned int>(received), "    SM\t", log);

    // The Le the card saw could not say exactly what the caller asked for (the
    // cryptogram rounds it to whole blocks, the short form turns anything
    // past 255 into 256), so the card may have sent more. Only what was asked
    // for goes on; the MAC has already covered the whole reply.
    const unsigned long asked = wrap ? ExpectedLength(cmd, cmdLen, apduCase) : 0;
    if (asked != 0 && plainLen > 2 && plainLen - 2 > asked) {
        plain.data()[asked] = plain.data()[plainLen - 2];
        plain.data()[asked + 1] = plain.data()[plainLen - 1];
        plainLen = static_cast<unsigned int>(asked + 2);
    }
    if (plainLen > *replyLen) {
        *replyLen = plainLen;
        throw SecureMessagingBufferTooSmallError();
    }
    std::memcpy(reply, plain.data(), plainLen);
    *replyLen = plainLen;
    return rv;
}

// ---------------------------------------------------------------------------
// Log buffer

PcscTalker::LogTarget PcscTalker::logTarget()
{
    if (m_logBuffer)
        return LogTarget{m_logBuffer.get(), &m_logLength, m_logCapacity};
    return LogTarget{nullptr, nullptr, 0xFFFFFFFFu};
}

void PcscTalker::printBufferToLog(const unsigned char* data, unsigned int len, const LogTarget& log)
{
    if (log.buf == nullptr || log.len == nullptr || log.cap == 0xFFFFFFFFu)
        return;
    if (static_cast<uint64_t>(*log.len) + len < log.cap) {
        if (len != 0)
            std::memcpy(log.buf + *log.len, data, len);
        *log.len += len;
        return;
    }
    // Full: the marker goes into the last 20 bytes (or as much of it as a
    // tiny buffer holds), never past the end.
    static const char marker[] = "END OF FILE";
    const unsigned int offset = log.cap >= 20 ? log.cap - 20 : 0;
    const unsigned int room = log.cap - offset;
    std::memcpy(log.buf + offset, marker, room < sizeof marker ? room : sizeof marker);
    *log.len = log.cap;
}

void PcscTalker::printCommandToLog(const unsigned char* data, unsigned int len, const char* prefix,
                                   const LogTarget& log)
{
    if (log.buf == nullptr || log.cap == 0xFFFFFFFFu)
        return;
    printBufferToLog(reinterpret_cast<const unsigned char*>(prefix), 7, log);
    for (unsigned int i = 0; i < len; ++i) {
        char item[4];
        std::snprintf(item, sizeof item, "%02X ", data[i]);
        printBufferToLog(reinterpret_cast<const unsigned char*>(item), 3, log);
    }
    printBufferToLog(reinterpret_cast<const unsigned char*>("\r\n"), 2, log);
}

void PcscTalker::printErrorToLog(unsigned long err, const LogTarget& log)
{
    if (log.buf == nullptr || log.cap == 0xFFFFFFFFu)
        return;
    const unsigned char line[] = {'E',
                                  'R',
                                  'R',
                                  'O',
                                  'R',
                                  ':',
                                  ' ',
                                  '\t',
                                  static_cast<unsigned char>(err >> 24),
                                  static_cast<unsigned char>(err >> 16),
                                  static_cast<unsigned char>(err >> 8),
                                  static_cast<unsigned char>(err),
                                  '\r',
                                  '\n'};
    printBufferToLog(line, sizeof line, log);
}

namespace {

PcscTalker::LogWipeObserver g_logWipeObserver = nullptr;

void LogWiped(const unsigned char* bytes, std::size_t size)
{
    if (g_logWipeObserver != nullptr)
        g_logWipeObserver(bytes, size);
}

}  // namespace

void PcscTalker::SetLogWipeObserver(LogWipeObserver observer)
{
    g_logWipeObserver = observer;
}

// The log holds plain commands and unwrapped replies (PINs, keys): its
// storage is wiped, whole, before it goes back to the heap.
void PcscTalker::releaseLog() noexcept
{
    if (m_logBuffer) {
        WipeBytes(m_logBuffer.get(), m_logCapacity);
        LogWiped(m_logBuffer.get(), m_logCapacity);
        m_logBuffer.reset();
    }
    m_logLength = 0;
    m_logCapacity = 0;
}

void PcscTalker::setLogBuffer(unsigned int size)
{
    Guarded<FailureError>([&] {
        releaseLog();
        if (size != 0)
            m_logBuffer.reset(new unsigned char[size]());
        m_logCapacity = size;
    });
}

void PcscTalker::getLogBuffer(unsigned char* buf, unsigned int* len)
{
    Guarded<FailureError>([&] {
        if (len == nullptr)
            throw GetLogContentsInvalidParamsError();
        if (buf == nullptr) {
            *len = m_logLength;
            return;
        }
        if (*len < m_logLength)
            throw GetLogContentsBufferTooShortError();
        if (m_logBuffer && m_logLength != 0) {
            std::memcpy(buf, m_logBuffer.get(), m_logLength);
            // Read out is gone from here too: every byte ever written lies
            // before m_logLength (the full-buffer marker sets it to the end).
            WipeBytes(m_logBuffer.get(), m_logLength);
            LogWiped(m_logBuffer.get(), m_logLength);
        }
        *len = m_logLength;
        m_logLength = 0;
    });
}

// ---------------------------------------------------------------------------
// Transactions and limits

void PcscTalker::reconnectAfterReset()
{
    unsigned long protocol = 0;
    if (qorSCardReconnect(m_card, 1, m_activeProtocol, nullptr, &protocol) != SCARD_S_SUCCESS ||
        !MapProtocol(protocol, m_activeProtocol))
        throw TransactionError();
}

void PcscTalker::beginTransaction()
{
    Guarded<FailureError>([&] {
        requireConnection();

        // pcsc-lite reports a reset by another client already here.
        long rv = qorSCardBeginTransaction(m_card);
        if (rv == static_cast<LONG>(SCARD_W_RESET_CARD)) {
            reconnectAfterReset();
            rv = qorSCardBeginTransaction(m_card);
        }
        if (rv != SCARD_S_SUCCESS)
            throw TransactionError();

        // From here on a failure gives the transaction back before it is reported.
        try {
            rv = cardStatus(nullptr);
            if (rv == SCARD_S_SUCCESS)
                return;
            if (rv == static_cast<LONG>(SCARD_W_RESET_CARD)) {
                reconnectAfterReset();
                return;
            }
            throw TransactionError();
        } catch (...) {
            qorSCardEndTransaction(m_card, SCARD_LEAVE_CARD);
            throw;
        }
    });
}

void PcscTalker::endTransaction()
{
    Guarded<FailureError>([&] {
        requireConnection();
        if (qorSCardEndTransaction(m_card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS)
            throw TransactionError();
    });
}

void PcscTalker::setMaxTransmitLength(unsigned int maxRequest, unsigned int maxReply)
{
    Guarded<FailureError>([&] {
        if (maxRequest < 150 || maxReply < 150)
            throw IllegalMaxTransmitSizeError();
        m_maxRequestSize = maxRequest;
        m_maxReplySize = maxReply;
    });
}

// ---------------------------------------------------------------------------
// Secure messaging

void PcscTalker::CNSSetSecureMessagingKeys(unsigned char* keys, unsigned int len, unsigned int,
                                           bool ivFromChallenge)
{
    Guarded<FailureError>([&] { m_sm.SetMasterKeys(keys, len, ivFromChallenge); });
}

void PcscTalker::CNSSetSecureMessagingChallenge(unsigned char* challenge, unsigned int len)
{
    Guarded<FailureError>([&] { m_sm.SetChallenge(challenge, len); });
}

void PcscTalker::CNSSetSecureMessagingRandom(unsigned char* random, unsigned int len)
{
    Guarded<FailureError>([&] { m_sm.SetRandom(random, len); });
}

void PcscTalker::CNSStartSecureMessaging(unsigned char mode, bool)
{
    m_sm.SetSMMode(mode);
    m_smActive = 1;
}

}  // namespace CNSLib
