// The sending half of the PC/SC talker: one APDU out and its reply back (short
// form for cards that need it, long ones there in parts and their long
// replies fetched piece by piece, secure messaging when on, one resend on a
// wrong-length answer), the log buffer, PC/SC transactions, the transmit
// limits and the secure-messaging forwarding.
#include "cnslib/transport/PcscTalker.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/transport/PcscTalkerInternal.h"
#include "cnslib/transport/QorSCard.h"
#include "platform/CallNotes.h"
#include "platform/Wipe.h"

namespace CNSLib {

using TalkerInternal::Guarded;
using TalkerInternal::MapProtocol;

namespace {

// Short-form Le for an extended Le: 1-255 as is, anything larger (and 00 00,
// which stands for 65536) as 00.
unsigned char ShortLe(unsigned char hi, unsigned char lo)
{
    return hi != 0 ? 0 : lo;
}

}  // namespace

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
            return;  // does not fit one short command: sent in parts, as it is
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
    if (7 + bodyLen + (hasLe ? 2u : 0u) != len)
        throw TransmitFailedError();
    if (bodyLen > 255)
        return;  // sent in parts, as it is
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
                               : exchangeOnWire(work.data(), workLen, reply, replyLen, log);
    if (rv != SCARD_S_SUCCESS) {
        noteIfCardGone(rv, true);
        return static_cast<int>(rv);
    }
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

long PcscTalker::exchangeOnWire(const unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                                unsigned long* replyLen, const LogTarget& log)
{
    if (!m_useShortApdus)
        return exchangePlain(cmd, cmdLen, reply, replyLen, log);
    const unsigned long capacity = *replyLen;
    const long rv = sendInParts(cmd, cmdLen, reply, replyLen, log);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    return fetchHeldBack(reply, replyLen, capacity, log);
}

// Only a command with more than 255 data bytes is still in extended form
// here. Its data goes in parts of 255 bytes, each but the last marked by
// bit 0x10 of the class; the card takes each with 90 00, and any other
// answer ends the chain as the answer to the whole command.
long PcscTalker::sendInParts(const unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                             unsigned long* replyLen, const LogTarget& log)
{
    if (cmdLen <= 7 || cmd[4] != 0)
        return exchangePlain(cmd, cmdLen, reply, replyLen, log);
    const unsigned int lc = (static_cast<unsigned int>(cmd[5]) << 8) | cmd[6];
    const bool hasLe = 9 + lc == cmdLen;
    // A class that has the marker bit already cannot say which part is last.
    if (lc <= 255 || (!hasLe && 7 + lc != cmdLen) || (cmd[0] & 0x10) != 0)
        throw TransmitFailedError();

    const unsigned long capacity = *replyLen;
    WipedBytes part(5 + 255 + 1);  // the parts carry keys in the clear
    for (unsigned int done = 0;;) {
        const unsigned int n = lc - done < 255 ? lc - done : 255;
        const bool last = done + n == lc;
        part[0] = static_cast<unsigned char>(last ? cmd[0] : cmd[0] | 0x10);
        std::memcpy(&part[1], cmd + 1, 3);
        part[4] = static_cast<unsigned char>(n);
        std::memcpy(&part[5], cmd + 7 + done, n);
        unsigned int partLen = 5 + n;
        if (last && hasLe)
            part[partLen++] = ShortLe(cmd[cmdLen - 2], cmd[cmdLen - 1]);
        *replyLen = capacity;
        const long rv = exchangePlain(part.data(), partLen, reply, replyLen, log);
        if (rv != SCARD_S_SUCCESS || last || *replyLen != 2 || reply[0] != 0x90 || reply[1] != 0x00)
            return rv;
        done += n;
    }
}

// A reply longer than a short one can carry comes in pieces: the card sends
// what fits and 61xx, xx being what it still holds (00: 256 or more), and
// gives the rest to GET RESPONSE. The pieces are joined in the caller's
// buffer; a card that sends more than it announced, more than the buffer
// takes, or announces more without sending any is refused.
long PcscTalker::fetchHeldBack(unsigned char* reply, unsigned long* replyLen, unsigned long capacity,
                               const LogTarget& log)
{
    unsigned long have = *replyLen;
    WipedBytes piece(258);
    while (have >= 2 && reply[have - 2] == 0x61) {
        unsigned char getResponse[5] = {0x00, 0xC0, 0x00, 0x00, reply[have - 1]};
        const unsigned long announced = getResponse[4] == 0 ? 256 : getResponse[4];
        have -= 2;
        unsigned long got = piece.size();
        const long rv = exchangePlain(getResponse, sizeof getResponse, piece.data(), &got, log);
        if (rv != SCARD_S_SUCCESS) {
            WipeBytes(reply, have);
            return rv;
        }
        const bool dataOrDone = got > 2 || (piece[0] == 0x90 && piece[1] == 0x00);
        if (got < 2 || got - 2 > announced || have + got > capacity || (got == 2 && piece[0] == 0x61))
            throw FailureError();
        if (!dataOrDone) {
            // Refused midway: the card's word alone, nothing of a reply cut short.
            WipeBytes(reply, have);
            have = 0;
        }
        std::memcpy(reply + have, piece.data(), got);
        have += got;
    }
    *replyLen = have;
    return SCARD_S_SUCCESS;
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
    const long rv = exchangeOnWire(protectedCmd.data(), protectedLen, protectedReply.data(), &received, log);
    if (rv != SCARD_S_SUCCESS)
        return rv;  // how much PC/SC wrote is unknown: the whole buffer is wiped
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

void PcscTalker::noteIfCardGone(long rv, bool askStatus)
{
    // The card is out of the reader, or is no longer the card this
    // connection was made to: the call in progress learns it. Any other
    // failure is asked about once, where asked to.
    if (rv == static_cast<LONG>(SCARD_W_REMOVED_CARD) || rv == static_cast<LONG>(SCARD_E_NO_SMARTCARD)) {
        CallNotes::NoteCardGone();
        return;
    }
    if (!askStatus || m_card == 0)
        return;
    DWORD state = 0;
    const LONG status = cardStatus(&state);
    if (status == static_cast<LONG>(SCARD_W_REMOVED_CARD) || status == static_cast<LONG>(SCARD_E_NO_SMARTCARD) ||
        (status == SCARD_S_SUCCESS && (state & SCARD_ABSENT) != 0))
        CallNotes::NoteCardGone();
}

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

        // pcsc-lite reports a reset by another client, and a card pulled,
        // already here: no status request is needed after it.
        long rv = qorSCardBeginTransaction(m_card);
        if (rv == static_cast<LONG>(SCARD_W_RESET_CARD)) {
            reconnectAfterReset();
            rv = qorSCardBeginTransaction(m_card);
        }
        if (rv != SCARD_S_SUCCESS) {
            noteIfCardGone(rv, false);
            throw TransactionError();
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
