// A talker that is not a PC/SC talker: it records which operations were
// called and can be told to throw from every one of them. It shows that the
// exported functions drive any CNSLib::IApduTalker and map what it throws.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cnslib/apdu/IApduTalker.h"

class RecordingTalker : public CNSLib::IApduTalker {
public:
    std::vector<std::string> calls;
    std::function<void()> thrower;  // called first by every operation
    int waitResult = 1;
    int wait_present = 1;
    int transmitResult = 0;
    unsigned int status = 0x34;

    void listReaders(unsigned char*, unsigned int*) override { hit("listReaders"); }
    void setReaderName(char*) override { hit("setReaderName"); }
    void open(unsigned char, unsigned char, unsigned char failIfOpen) override
    {
        hit(failIfOpen ? "open1" : "open0");
    }
    void reconnect(unsigned char, unsigned char) override { hit("reconnect"); }
    void reset(bool warm, unsigned char, unsigned char) override { hit(warm ? "resetWarm" : "resetCold"); }
    void getATR(unsigned char*, unsigned int*) override { hit("getATR"); }
    int waitForCardEvent(unsigned int, unsigned long* counter, int* present, bool full) override
    {
        if (counter)
            *counter = full ? 0x70000 : 7;
        if (present)
            *present = wait_present;
        hit(full ? "waitFull" : "wait");
        return waitResult;
    }
    unsigned int getCardStatus() override
    {
        hit("getCardStatus");
        return status;
    }
    void close() override { hit("close"); }
    void disconnectAndReset() override { hit("disconnectAndReset"); }
    unsigned char getActiveProtocol() override { return 2; }
    int transmit(unsigned char*, unsigned int, unsigned char*, unsigned long* replyLen, unsigned char*,
                 unsigned int*) override
    {
        hit("transmit");
        *replyLen = 2;
        return transmitResult;
    }
    void setLogBuffer(unsigned int) override { hit("setLogBuffer"); }
    void getLogBuffer(unsigned char*, unsigned int*) override { hit("getLogBuffer"); }
    void beginTransaction() override { hit("beginTransaction"); }
    void endTransaction() override { hit("endTransaction"); }
    void setMaxTransmitLength(unsigned int, unsigned int) override { hit("setMaxTransmitLength"); }
    unsigned int getMaxRequestSize() const override { return 65535; }
    unsigned int getMaxReplySize() const override { return 65535; }
    void CNSSetSecureMessagingKeys(unsigned char*, unsigned int, unsigned int, bool) override
    {
        hit("CNSSetSecureMessagingKeys");
    }
    void CNSSetSecureMessagingChallenge(unsigned char*, unsigned int) override { hit("challenge"); }
    void CNSSetSecureMessagingRandom(unsigned char*, unsigned int) override { hit("random"); }
    void CNSStartSecureMessaging(unsigned char, bool) override { hit("start"); }
    void CNSEndSecureMessaging() override { hit("CNSEndSecureMessaging"); }
    unsigned char CNSGetSMMode() override { return 0; }
    void CNSSetCnsCieMode(unsigned char) override { calls.push_back("CNSSetCnsCieMode"); }
    void SetReaderAsDisconnected() override { hit("SetReaderAsDisconnected"); }
    void UseShortApdus() override {}
    bool IsUsingShortApdus() const override { return false; }
    unsigned int GetCommBufferSize() const override { return 0; }

private:
    void hit(const char* name)
    {
        calls.push_back(name);
        if (thrower)
            thrower();
    }
};
