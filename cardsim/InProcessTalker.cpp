#include "cardsim/InProcessTalker.h"

#include "cnslib/apdu/CNSErrors.h"

#include <pcsclite.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace CardSim {

namespace {

constexpr unsigned kMaxResends = 8;

// ISO case of a command from its length and byte 4.
int apduCase(const uint8_t* apdu, size_t len)
{
    if (len <= 4)
        return 1;
    if (len == 5)
        return 2;
    if (apdu[4] != 0)
        return apdu[4] + 5u < len ? 4 : 3;
    if (len == 7)
        return 2;
    return ((size_t(apdu[5]) << 8) | apdu[6]) + 7 < len ? 4 : 3;
}

// The short form of an extended command (length bytes above the low one
// dropped, as the card asked for short APDUs only).
Bytes toShort(const Bytes& in)
{
    const int c = apduCase(in.data(), in.size());
    if (c == 1 || in.size() < 7 || in[4] != 0)
        return in;
    Bytes out(in.begin(), in.begin() + 4);
    if (c == 2) {
        out.push_back(in[6]);
    } else {
        out.push_back(in[6]);
        const size_t end = c == 4 ? in.size() - 2 : in.size();
        out.insert(out.end(), in.begin() + 7, in.begin() + end);
        if (c == 4)
            out.push_back(in.back());
    }
    return out;
}

}  // namespace

InProcessTalker::InProcessTalker(Card& card, std::string readerName)
    : m_card(card), m_reader(std::move(readerName))
{
    m_card.powerOn();
}

InProcessTalker::~InProcessTalker() = default;

void InProcessTalker::insertCard()
{
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (m_present)
            return;
        m_present = true;
        ++m_events;
    }
    m_card.powerOn();
    m_eventCv.notify_all();
}

void InProcessTalker::removeCard()
{
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (!m_present)
            return;
        m_present = false;
        ++m_events;
    }
    m_card.powerOff();
    m_eventCv.notify_all();
}

bool InProcessTalker::cardInserted() const
{
    std::lock_guard<std::mutex> g(m_eventLock);
    return m_present;
}

void InProcessTalker::listReaders(unsigned char* buf, unsigned int* len)
{
    if (!len)
        throw CNSLib::ListReadersFailedError();
    const unsigned size = unsigned(m_reader.size()) + 2;  // name, its NUL, the list's NUL
    if (!buf) {
        *len = size;
        return;
    }
    if (*len < size) {
        *len = size;
        throw CNSLib::ListReadersBufferTooShortError();
    }
    std::memset(buf, 0, *len);
    std::memcpy(buf, m_reader.c_str(), m_reader.size() + 1);
    *len = size - 1;
}

void InProcessTalker::setReaderName(char* name)
{
    if (m_nameSet)
        throw CNSLib::ReaderNameAlreadySetError();
    if (!name)
        throw CNSLib::InvalidParametersError();
    m_name = name;
    m_nameSet = true;
    std::lock_guard<std::mutex> g(m_eventLock);
    m_seenAny = false;
}

void InProcessTalker::probe()
{
    // The form probe: a card that takes short APDUs only says so in bit 0x04
    // of data object 0x0120; a failed exchange means short as well.
    Bytes reply;
    const long rv = exchange({0x00, 0xCA, 0x01, 0x20, 0x02}, reply, 4);
    m_useShortApdus = rv != SCARD_S_SUCCESS || reply.empty() || (reply[0] & 0x04) != 0;

    if (m_commBufferSizeKnown)
        return;
    beginTransaction();
    try {
        unsigned char sel[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
        unsigned char get[] = {0x00, 0xCA, 0x01, 0x18, 0x00};
        unsigned char buf[200];
        unsigned long len = sizeof buf;
        transmit(sel, sizeof sel, buf, &len, nullptr, nullptr);
        len = sizeof buf;
        const int r = transmit(get, sizeof get, buf, &len, nullptr, nullptr);
        m_commBufferSize = 0;
        // The reply is walked as one-byte tags and lengths; tag 0x97 holds
        // the size. The walk stays inside what the card returned.
        for (size_t i = 0; r == 0 && i + 1 < len;) {
            const uint8_t tag = buf[i], l = buf[i + 1];
            if (tag == 0x97) {
                if (l >= 2 && i + 3 < len)
                    m_commBufferSize = unsigned(buf[i + 2]) << 8 | buf[i + 3];
                break;
            }
            i += 2u + l;
        }
        m_commBufferSizeKnown = true;
    } catch (...) {
        endTransaction();
        throw;
    }
    endTransaction();
}

void InProcessTalker::open(unsigned char, unsigned char, unsigned char failIfOpen)
{
    if (m_readerDisconnected)
        throw CNSLib::ReaderDisconnectedError();
    if (failIfOpen && m_open)
        throw CNSLib::ReaderAlreadyOpenError();
    if (!m_nameSet)
        throw CNSLib::ReaderNameNotSetError();
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (m_name != m_reader || !m_present)
            throw CNSLib::ReaderConnectFailedError();
        m_connectedAt = m_events;
    }
    m_open = true;
    probe();
}

void InProcessTalker::reconnect(unsigned char, unsigned char)
{
    checkConnected();
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (!m_present)
            throw CNSLib::ReaderReconnectFailedError();
        m_connectedAt = m_events;
    }
    probe();
}

void InProcessTalker::reset(bool, unsigned char, unsigned char)
{
    checkConnected();
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (!m_present)
            throw CNSLib::ReaderReconnectFailedError();
        m_connectedAt = m_events;
    }
    m_card.reset();
    probe();
}

void InProcessTalker::checkConnected() const
{
    if (m_readerDisconnected)
        throw CNSLib::ReaderDisconnectedError();
    if (!m_open)
        throw CNSLib::ReaderNotOpenError();
}

void InProcessTalker::getATR(unsigned char* atr, unsigned int* len)
{
    if (!m_nameSet)
        throw CNSLib::ReaderNameNotSetError();
    if (!atr || !len)
        throw CNSLib::InvalidParametersError();
    Bytes value;
    if (cardInserted())
        value = m_card.atr();
    if (value.size() > *len)
        throw CNSLib::GetATRBufferTooShortError();
    std::memset(atr, 0, *len);
    if (!value.empty())
        std::memcpy(atr, value.data(), value.size());
    *len = unsigned(value.size());
}

int InProcessTalker::waitForCardEvent(unsigned int timeoutMs, unsigned long* eventCounter,
                                      int* present, bool fullCounter)
{
    if (m_readerDisconnected)
        throw CNSLib::ReaderDisconnectedError();
    if (!m_nameSet)
        throw CNSLib::ReaderNameNotSetError();
    std::unique_lock<std::mutex> g(m_eventLock);
    const bool changed = m_eventCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        return !m_seenAny || m_events != m_seenEvents;
    });
    if (eventCounter) {
        const unsigned long counter = m_events & 0xFFFF;
        *eventCounter = fullCounter ? counter << 16 : counter;
    }
    if (present)
        *present = m_present ? 1 : 0;
    if (!changed)
        throw CNSLib::WaitForCardEventTimeoutReachedError();
    m_seenAny = true;
    m_seenEvents = m_events;
    return m_present ? 1 : 0;
}

unsigned int InProcessTalker::getCardStatus()
{
    checkConnected();
    std::lock_guard<std::mutex> g(m_eventLock);
    if (!m_present || m_connectedAt != m_events)
        throw CNSLib::CardStatusFailedError();
    return SCARD_SPECIFIC;
}

void InProcessTalker::close()
{
    checkConnected();
    m_open = false;
    m_commBufferSizeKnown = false;
}

void InProcessTalker::disconnectAndReset()
{
    checkConnected();
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (!m_present || m_connectedAt != m_events)
            throw CNSLib::ReaderDisconnectFailedError();
    }
    m_card.reset();
    m_open = false;
    m_commBufferSizeKnown = false;
}

long InProcessTalker::exchange(const Bytes& command, Bytes& reply, size_t capacity)
{
    {
        std::lock_guard<std::mutex> g(m_eventLock);
        if (!m_present)
            return SCARD_E_NO_SMARTCARD;
        if (m_connectedAt != m_events)
            return SCARD_W_REMOVED_CARD;
    }
    Response r = m_card.process(command);
    if (r.delayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    if (r.dropConnection) {
        removeCard();
        return SCARD_E_NOT_TRANSACTED;
    }
    if (r.bytes.size() > capacity)
        return SCARD_E_INSUFFICIENT_BUFFER;
    reply = std::move(r.bytes);
    return SCARD_S_SUCCESS;
}

void InProcessTalker::logRaw(const void* data, size_t len)
{
    if (!m_logOn)
        return;
    const size_t cap = m_log.size();
    if (m_logLength + len < cap) {
        std::memcpy(&m_log[m_logLength], data, len);
        m_logLength += unsigned(len);
        return;
    }
    static const char kEnd[] = "END OF FILE";
    if (cap >= 20)
        std::memcpy(&m_log[cap - 20], kEnd, sizeof kEnd);
    m_logLength = unsigned(cap);
}

void InProcessTalker::logBytes(const char* prefix, const uint8_t* data, size_t len)
{
    if (!m_logOn)
        return;
    logRaw(prefix, std::strlen(prefix));
    for (size_t i = 0; i < len; ++i) {
        char item[4];
        std::snprintf(item, sizeof item, "%02X ", data[i]);
        logRaw(item, 3);
    }
    logRaw("\r\n", 2);
}

int InProcessTalker::transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                              unsigned long* replyLen, unsigned char*, unsigned int*)
{
    return transmitOnce(cmd, cmdLen, reply, replyLen, 0);
}

int InProcessTalker::transmitOnce(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                                  unsigned long* replyLen, unsigned depth)
{
    if (m_readerDisconnected)
        throw CNSLib::ReaderDisconnectedError();
    if (!m_open)
        throw CNSLib::ReaderNotOpenError();
    if (!cmd || cmdLen < 4 || !reply || !replyLen)
        throw CNSLib::InvalidParametersError();
    const unsigned long capacity = *replyLen;

    const Bytes original(cmd, cmd + cmdLen);
    const int c = apduCase(cmd, cmdLen);
    Bytes wire = original;
    // Secure messaging works on the extended layout; the short form, where
    // the card needs it, is made from the wrapped command.
    logBytes("C-APDU\t", wire.data(), wire.size());
    if (m_smActive) {
        wire = m_sm.wrap(original, c);
        if (wire.size() > m_maxRequest)
            throw CNSLib::SecureMessagingBufferTooSmallError();
    }
    if (m_useShortApdus)
        wire = toShort(wire);
    if (m_smActive)
        logBytes("    SM\t", wire.data(), wire.size());

    Bytes answer;
    const long rv = exchange(wire, answer, m_smActive ? m_maxReply : capacity);
    if (rv != SCARD_S_SUCCESS) {
        const uint32_t code = uint32_t(rv);
        const uint8_t raw[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8),
                                uint8_t(code)};
        logRaw("ERROR: \t", 8);
        logRaw(raw, 4);
        logRaw("\r\n", 2);
        return int(rv);
    }
    if (m_smActive) {
        Bytes plain = m_sm.unwrap(answer);
        logBytes("    SM\t", answer.data(), answer.size());
        if (plain.size() > *replyLen) {
            *replyLen = plain.size();
            throw CNSLib::SecureMessagingBufferTooSmallError();
        }
        answer = std::move(plain);
    }
    std::memcpy(reply, answer.data(), answer.size());
    *replyLen = answer.size();
    logBytes("C-APDU\t", answer.data(), answer.size());

    if (answer.size() == 2 && (answer[0] == 0x6C || answer[0] == 0x61)) {
        logRaw("ERROR :\t", 8);
        logRaw(answer.data(), 2);
    }
    if (answer.size() == 2 && answer[0] == 0x6C && depth < kMaxResends) {
        cmd[cmdLen - 1] = answer[1];
        *replyLen = capacity;
        return transmitOnce(cmd, cmdLen, reply, replyLen, depth + 1);
    }
    return 0;
}

void InProcessTalker::setLogBuffer(unsigned int size)
{
    m_log.assign(size, 0);
    m_logLength = 0;
    m_logOn = size != 0;
}

void InProcessTalker::getLogBuffer(unsigned char* buf, unsigned int* len)
{
    if (!len)
        throw CNSLib::GetLogContentsInvalidParamsError();
    if (!buf) {
        *len = m_logLength;
        return;
    }
    if (*len < m_logLength)
        throw CNSLib::GetLogContentsBufferTooShortError();
    if (m_logLength)
        std::memcpy(buf, m_log.data(), m_logLength);
    *len = m_logLength;
    m_logLength = 0;
}

void InProcessTalker::beginTransaction()
{
    checkConnected();
    ++m_transactions;
}

void InProcessTalker::endTransaction()
{
    checkConnected();
    if (m_transactions == 0)
        throw CNSLib::TransactionError();
    --m_transactions;
}

void InProcessTalker::setMaxTransmitLength(unsigned int maxRequest, unsigned int maxReply)
{
    if (maxRequest < 150 || maxReply < 150)
        throw CNSLib::IllegalMaxTransmitSizeError();
    m_maxRequest = maxRequest;
    m_maxReply = maxReply;
}

void InProcessTalker::CNSSetSecureMessagingKeys(unsigned char* keys, unsigned int len,
                                                unsigned int, bool flag)
{
    m_sm.setKeys(keys, len & 0xFF, flag);
}

void InProcessTalker::CNSSetSecureMessagingChallenge(unsigned char* challenge, unsigned int len)
{
    if (!challenge || len > 128)
        throw CNSLib::InvalidParametersError();
    m_sm.setChallenge(Bytes(challenge, challenge + len));
}

void InProcessTalker::CNSSetSecureMessagingRandom(unsigned char* random, unsigned int len)
{
    if (!random || len > 128)
        throw CNSLib::InvalidParametersError();
    m_sm.setRandom(Bytes(random, random + len));
}

void InProcessTalker::CNSStartSecureMessaging(unsigned char mode, bool)
{
    m_sm.setMode(mode);
    m_smActive = true;
}

}  // namespace CardSim
