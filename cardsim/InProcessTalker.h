// A reader talker that hands every command straight to a simulated card in
// the same process: the fast road for tests that need a card but not pcscd.
// It behaves as the PC/SC talker does towards its callers (the probes at
// connection, short-form conversion, secure messaging, 6Cxx resend, the log
// buffer, card events), with one reader whose card the test inserts and
// pulls.
#pragma once

#include "cardsim/Card.h"
#include "cardsim/SecureMessaging.h"
#include "cnslib/apdu/IApduTalker.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace CardSim {

class InProcessTalker : public CNSLib::IApduTalker {
public:
    explicit InProcessTalker(Card& card, std::string readerName = "QOR Simulated Reader 00");
    ~InProcessTalker() override;

    // The card in the reader (a new talker starts with it inserted).
    void insertCard();
    void removeCard();
    bool cardInserted() const;
    const std::string& simulatedReaderName() const { return m_reader; }
    unsigned transactionDepth() const { return m_transactions; }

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
    unsigned char getActiveProtocol() override { return 2; }
    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                 unsigned long* replyLen, unsigned char* log, unsigned int* logLen) override;
    void setLogBuffer(unsigned int size) override;
    void getLogBuffer(unsigned char* buf, unsigned int* len) override;
    void beginTransaction() override;
    void endTransaction() override;
    void setMaxTransmitLength(unsigned int maxRequest, unsigned int maxReply) override;
    unsigned int getMaxRequestSize() const override { return m_maxRequest; }
    unsigned int getMaxReplySize() const override { return m_maxReply; }
    void CNSSetSecureMessagingKeys(unsigned char* keys, unsigned int len, unsigned int keyLen,
                                   bool flag) override;
    void CNSSetSecureMessagingChallenge(unsigned char* challenge, unsigned int len) override;
    void CNSSetSecureMessagingRandom(unsigned char* random, unsigned int len) override;
    void CNSStartSecureMessaging(unsigned char mode, bool flag) override;
    void CNSEndSecureMessaging() override { m_smActive = false; }
    unsigned char CNSGetSMMode() override { return m_smActive ? m_sm.mode() : 0; }
    void CNSSetCnsCieMode(unsigned char mode) override { m_sm.setCieMode(mode ? 0 : 1); }
    void SetReaderAsDisconnected() override { m_readerDisconnected = true; }
    void UseShortApdus() override { m_useShortApdus = true; }
    bool IsUsingShortApdus() const override { return m_useShortApdus; }
    unsigned int GetCommBufferSize() const override { return m_commBufferSize; }

private:
    int transmitOnce(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                     unsigned long* replyLen, unsigned depth);
    // One exchange with the card as a reader would carry it; a PC/SC result.
    long exchange(const Bytes& command, Bytes& reply, size_t capacity);
    void probe();
    void checkConnected() const;
    void logBytes(const char* prefix, const uint8_t* data, size_t len);
    void logRaw(const void* data, size_t len);

    Card& m_card;
    std::string m_reader;
    std::string m_name;
    bool m_nameSet = false;
    bool m_open = false;
    unsigned long m_connectedAt = 0;  // event count at connection
    bool m_readerDisconnected = false;
    bool m_useShortApdus = false;
    unsigned m_commBufferSize = 0;
    bool m_commBufferSizeKnown = false;
    unsigned m_maxRequest = 65535, m_maxReply = 65535;
    unsigned m_transactions = 0;
    bool m_smActive = false;
    HostSecureMessaging m_sm;
    Bytes m_log;
    unsigned m_logLength = 0;
    bool m_logOn = false;

    mutable std::mutex m_eventLock;
    std::condition_variable m_eventCv;
    bool m_present = true;
    unsigned long m_events = 0;
    unsigned long m_seenEvents = 0;
    bool m_seenAny = false;
};

}  // namespace CardSim
