// The reader talker over PC/SC. It is bound to one reader by name, keeps its
// own PC/SC context and card handle, connects with T=1 and learns at each
// connection whether the card takes extended APDUs and the size of its
// communication buffer. It sends APDUs (shortened for cards that need it,
// protected while secure messaging is on), runs PC/SC transactions and waits
// for card events.
//
// A talker is not thread-safe: its caller keeps it to one thread at a time.
// Against other talkers and other processes the card is kept by PC/SC
// transactions. Every operation
// reports failure by throwing a CNSLib error; only transmit returns the PC/SC
// result of a failed exchange.
#pragma once

#include <PCSC/winscard.h>

#include <cstddef>
#include <memory>

#include "cnslib/apdu/IApduTalker.h"
#include "cnslib/transport/CNSSM.h"

namespace CNSLib {

class PcscTalker : public IApduTalker {
public:
    // The flag is kept for compatibility and changes nothing.
    explicit PcscTalker(bool unused = false);
    // Lent context and card handle: used, never disconnected or released.
    PcscTalker(void* context, void* card);
    // Copying is allowed only from a talker that has never been used
    // (InvalidParametersError otherwise).
    PcscTalker(const PcscTalker& src);
    PcscTalker& operator=(const PcscTalker& src);
    ~PcscTalker() override;

    void listReaders(unsigned char* buf, unsigned int* len) override;
    void setReaderName(char* name) override;
    void open(unsigned char protocol, unsigned char shared, unsigned char failIfOpen) override;
    void reconnect(unsigned char protocol, unsigned char shared) override;
    void reset(bool warm, unsigned char protocol, unsigned char shared) override;
    void getATR(unsigned char* atr, unsigned int* len) override;
    int waitForCardEvent(unsigned int timeoutMs, unsigned long* eventCounter, int* present,
                         bool fullCounter) override;
    unsigned int getCardStatus() override;
    void close() override;
    void disconnectAndReset() override;
    unsigned char getActiveProtocol() override { return m_activeProtocol; }
    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply, unsigned long* replyLen,
                 unsigned char* log, unsigned int* logLen) override;
    void setLogBuffer(unsigned int size) override;
    void getLogBuffer(unsigned char* buf, unsigned int* len) override;
    void beginTransaction() override;
    void endTransaction() override;
    void setMaxTransmitLength(unsigned int maxRequest, unsigned int maxReply) override;
    unsigned int getMaxRequestSize() const override { return m_maxRequestSize; }
    unsigned int getMaxReplySize() const override { return m_maxReplySize; }
    void CNSSetSecureMessagingKeys(unsigned char* keys, unsigned int len, unsigned int reserved,
                                   bool ivFromChallenge) override;
    void CNSSetSecureMessagingChallenge(unsigned char* challenge, unsigned int len) override;
    void CNSSetSecureMessagingRandom(unsigned char* random, unsigned int len) override;
    void CNSStartSecureMessaging(unsigned char mode, bool unused) override;
    void CNSEndSecureMessaging() override { m_smActive = 0; }
    unsigned char CNSGetSMMode() override { return m_smActive ? m_sm.GetSMMode() : 0; }
    void CNSSetCnsCieMode(unsigned char on) override { m_sm.SetCnsCieMode(on != 0); }
    void SetReaderAsDisconnected() override { m_readerDisconnected = 1; }
    void UseShortApdus() override { m_useShortApdus = 1; }
    bool IsUsingShortApdus() const override { return m_useShortApdus != 0; }
    unsigned int GetCommBufferSize() const override { return m_cardCommBufferSize; }

    long getCardHandle() const { return m_card; }
    long getCardContext() const { return m_context; }
    static bool IsInVCMode() { return false; }

    void establishContext();
    void releaseContext();

    // ISO case (1-4) of a command in short or extended form. Reads only
    // within the command; needs at least the 4 header bytes.
    static unsigned char ApduCase(const unsigned char* apdu, unsigned int len);

    // Test seam, null in the module: sees each stretch of log storage right
    // after it was wiped (read out, replaced, turned off, or the talker
    // destroyed) and before it is freed or written again.
    using LogWipeObserver = void (*)(const unsigned char* bytes, std::size_t size);
    static void SetLogWipeObserver(LogWipeObserver observer);

private:
    struct LogTarget {
        unsigned char* buf;
        unsigned int* len;
        unsigned int cap;  // 0xFFFFFFFF: logging off
    };

    int transmitOnce(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply, unsigned long* replyLen,
                     bool mayResend);
    // One exchange with the card, in plain or protected; the reply (plain,
    // status word last) in the caller's buffer. A PC/SC failure is logged and
    // returned.
    long exchangePlain(const unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                       unsigned long* replyLen, const LogTarget& log);
    // As exchangePlain; in short mode a command too long for one short
    // command goes in parts, and a reply the card holds back is fetched.
    long exchangeOnWire(const unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                        unsigned long* replyLen, const LogTarget& log);
    long sendInParts(const unsigned char* cmd, unsigned int cmdLen, unsigned char* reply, unsigned long* replyLen,
                     const LogTarget& log);
    long fetchHeldBack(unsigned char* reply, unsigned long* replyLen, unsigned long capacity,
                       const LogTarget& log);
    long exchangeProtected(const unsigned char* cmd, unsigned int cmdLen, unsigned char apduCase, bool wrap,
                           unsigned char* reply, unsigned long* replyLen, const LogTarget& log);
    void PrepareUnifiedAPDU(unsigned char* out, unsigned int& outLen, const unsigned char* in, unsigned int inLen,
                            unsigned char apduCase);
    void ShortenProtectedAPDU(unsigned char* apdu, unsigned int& len, bool hasLe);
    void printCommandToLog(const unsigned char* data, unsigned int len, const char* prefix, const LogTarget& log);
    void printBufferToLog(const unsigned char* data, unsigned int len, const LogTarget& log);
    void printErrorToLog(unsigned long err, const LogTarget& log);
    LogTarget logTarget();
    void releaseLog() noexcept;

    void getApduFormat();
    void getCardCommBufferSize();
    void afterConnect(DWORD protocol);
    LONG tryEstablishContext();
    void serviceDown();
    // Drops the own context and card handle when rv says PC/SC no longer
    // knows them (pcscd stopped or restarted); whether it did.
    bool dropIfContextLost(long rv);
    LONG cardStatus(DWORD* state);
    // Notes for the call in progress that its card went away, when the
    // failure rv of a PC/SC call says so or (askStatus) the card's status
    // does.
    void noteIfCardGone(long rv, bool askStatus);
    void reconnectAfterReset();
    void releaseOwnHandles();
    // Throws unless the reader is usable: ReaderDisconnectedError once it was
    // marked disconnected, ReaderNotOpenError while no card is connected.
    void requireConnection() const;

    unsigned char m_activeProtocol;
    std::unique_ptr<char[]> m_readerName;
    std::unique_ptr<SCARD_READERSTATE> m_readerState;
    SCARDCONTEXT m_context;
    SCARDHANDLE m_card;
    unsigned int m_maxRequestSize;
    unsigned int m_maxReplySize;
    unsigned char m_smActive;
    CNSSM m_sm;
    std::unique_ptr<unsigned char[]> m_logBuffer;
    unsigned int m_logLength;
    unsigned int m_logCapacity;
    unsigned char m_handlesLent;
    unsigned char m_readerDisconnected;
    unsigned char m_useShortApdus;
    unsigned int m_cardCommBufferSize;
    unsigned char m_cardCommBufferSizeKnown;
};

}  // namespace CNSLib
