// The card transport: the PC/SC talker implements it, and so can anything a
// test puts in its place (the in-process simulated card, a fake talker).
// The slot order is fixed: talker handles cross the exported C functions.
#pragma once

namespace CNSLib {

// Declares the card transport as pure virtual slots: choosing a reader, connecting and resetting,
// ATR and card-status queries, waiting for card events, raw command exchange with a log,
// transactions, transfer limits and the CNS-prefixed secure-messaging settings. IApdu::send is
// handed a talker and passes on any nonzero answer from transmit, so a test talker that answers
// transmit can take the place of a real reader. Because handles cross the exported C functions,
// reordering slots or changing a signature breaks callers built against the old layout.
class IApduTalker {
public:
    virtual ~IApduTalker() {}
    virtual void listReaders(unsigned char* buf, unsigned int* len) = 0;
    virtual void setReaderName(char* name) = 0;
    virtual void open(unsigned char protocol, unsigned char shared, unsigned char failIfOpen) = 0;
    virtual void reconnect(unsigned char protocol, unsigned char shared) = 0;
    virtual void reset(bool warm, unsigned char protocol, unsigned char shared) = 0;
    virtual void getATR(unsigned char* atr, unsigned int* len) = 0;
    virtual int waitForCardEvent(unsigned int timeoutMs, unsigned long* eventCounter, int* present,
                                 bool fullCounter) = 0;
    virtual unsigned int getCardStatus() = 0;
    virtual void close() = 0;
    virtual void disconnectAndReset() = 0;
    virtual unsigned char getActiveProtocol() = 0;
    // cmdLen is an unsigned int but replyLen points to an unsigned long, so callers must keep the
    // reply size in an unsigned long; log and logLen arrive exactly as IApdu::send received them.
    virtual int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                         unsigned long* replyLen, unsigned char* log, unsigned int* logLen) = 0;
    virtual void setLogBuffer(unsigned int size) = 0;
    virtual void getLogBuffer(unsigned char* buf, unsigned int* len) = 0;
    virtual void beginTransaction() = 0;
    virtual void endTransaction() = 0;
    virtual void setMaxTransmitLength(unsigned int maxRequest, unsigned int maxReply) = 0;
    virtual unsigned int getMaxRequestSize() const = 0;
    virtual unsigned int getMaxReplySize() const = 0;
    virtual void CNSSetSecureMessagingKeys(unsigned char* keys, unsigned int len, unsigned int keyLen,
                                           bool flag) = 0;
    virtual void CNSSetSecureMessagingChallenge(unsigned char* challenge, unsigned int len) = 0;
    virtual void CNSSetSecureMessagingRandom(unsigned char* random, unsigned int len) = 0;
    virtual void CNSStartSecureMessaging(unsigned char mode, bool flag) = 0;
    virtual void CNSEndSecureMessaging() = 0;
    virtual unsigned char CNSGetSMMode() = 0;
    virtual void CNSSetCnsCieMode(unsigned char mode) = 0;
    virtual void SetReaderAsDisconnected() = 0;
    virtual void UseShortApdus() = 0;
    virtual bool IsUsingShortApdus() const = 0;
    virtual unsigned int GetCommBufferSize() const = 0;
};

}  // namespace CNSLib
