// A talker that is not a PC/SC talker: it records the operations called and can be told to
// throw from each, showing that the exported functions drive and map any CNSLib::IApduTalker.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/StubTalker.h"

// Every overridden operation goes through hit, so calls lists operation names in the order they
// ran. A set thrower runs just after the name is pushed, so a test still sees which operation was
// reached before the throw. The protocol and size getters bypass hit entirely.
class RecordingTalker : public TestSupport::StubTalker {
public:
    std::vector<std::string> calls;
    std::function<void()> thrower;  // called first by every operation

    // Only failIfOpen shapes the recorded name: open(2, 1, 1) records "open1" and a zero flag
    // records "open0".
    void open(unsigned char, unsigned char, unsigned char failIfOpen) override { hit(failIfOpen ? "open1" : "open0"); }
    void reconnect(unsigned char, unsigned char) override { hit("reconnect"); }
    void reset(bool warm, unsigned char, unsigned char) override { hit(warm ? "resetWarm" : "resetCold"); }
    void getATR(unsigned char*, unsigned int*) override { hit("getATR"); }
    int waitForCardEvent(unsigned int, unsigned long* counter, int* present, bool full) override
    {
        // The comma operators set counter to 7 and present to 1 before hit runs, so both are
        // written even when thrower throws. Without a throw, the call returns 1.
        return *counter = 7, *present = 1, hit(full ? "waitFull" : "wait"), 1;
    }
    unsigned int getCardStatus() override { return hit("getCardStatus"), 0x34; }
    void close() override { hit("close"); }
    void disconnectAndReset() override { hit("disconnectAndReset"); }
    int transmit(unsigned char*, unsigned int, unsigned char*, unsigned long* replyLen, unsigned char*,
                 unsigned int*) override
    {
        // hit runs first here, so a throw leaves *replyLen untouched; otherwise it becomes 2 and
        // the call returns 0.
        return hit("transmit"), *replyLen = 2, 0;
    }
    void setLogBuffer(unsigned int) override { hit("setLogBuffer"); }
    void getLogBuffer(unsigned char*, unsigned int*) override { hit("getLogBuffer"); }
    void beginTransaction() override { hit("beginTransaction"); }
    void endTransaction() override { hit("endTransaction"); }
    void setMaxTransmitLength(unsigned int, unsigned int) override { hit("setMaxTransmitLength"); }
    void CNSSetSecureMessagingKeys(unsigned char*, unsigned int, unsigned int, bool) override { hit("keys"); }
    void CNSEndSecureMessaging() override { hit("CNSEndSecureMessaging"); }
    void SetReaderAsDisconnected() override { hit("SetReaderAsDisconnected"); }
    unsigned char getActiveProtocol() override { return 2; }
    unsigned int getMaxRequestSize() const override { return 65535; }
    unsigned int getMaxReplySize() const override { return 65535; }

private:
    void hit(const char* name)
    {
        calls.push_back(name);
        if (thrower)
            thrower();
    }
};
