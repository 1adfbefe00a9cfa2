// A talker whose operations all return at once (0 or false); test talkers override what they watch or script.
#pragma once

#include "cnslib/apdu/IApduTalker.h"

namespace TestSupport {

// Every override returns at once and writes nothing through its pointer arguments; numeric and
// bool answers are 0 or false. ScriptedTalker and other test talkers derive from it and override
// only the calls they record or script.
class StubTalker : public CNSLib::IApduTalker {
public:
    void listReaders(unsigned char*, unsigned int*) override {} void setReaderName(char*) override {}
    void open(unsigned char, unsigned char, unsigned char) override {}
    void reconnect(unsigned char, unsigned char) override {} void reset(bool, unsigned char, unsigned char) override {}
    void getATR(unsigned char*, unsigned int*) override {}
    // Returns 0 and leaves the out-parameters as the caller set them.
    int waitForCardEvent(unsigned int, unsigned long*, int*, bool) override { return 0; }
    unsigned int getCardStatus() override { return 0; } void close() override {} void disconnectAndReset() override {}
    unsigned char getActiveProtocol() override { return 0; } void setLogBuffer(unsigned int) override {}
    void getLogBuffer(unsigned char*, unsigned int*) override {} void beginTransaction() override {}
    void endTransaction() override {} void setMaxTransmitLength(unsigned int, unsigned int) override {}
    // Both size limits report 0; a derived talker that is asked for these limits overrides them,
    // as ScriptedTalker does.
    unsigned int getMaxRequestSize() const override { return 0; }
    unsigned int getMaxReplySize() const override { return 0; }
    void CNSSetSecureMessagingKeys(unsigned char*, unsigned int, unsigned int, bool) override {}
    void CNSSetSecureMessagingChallenge(unsigned char*, unsigned int) override {}
    void CNSSetSecureMessagingRandom(unsigned char*, unsigned int) override {}
    void CNSStartSecureMessaging(unsigned char, bool) override {} void CNSEndSecureMessaging() override {}
    unsigned char CNSGetSMMode() override { return 0; } void CNSSetCnsCieMode(unsigned char) override {}
    // These leave no trace, so IsUsingShortApdus stays false even after UseShortApdus.
    void SetReaderAsDisconnected() override {} void UseShortApdus() override {}
    bool IsUsingShortApdus() const override { return false; }
    unsigned int GetCommBufferSize() const override { return 0; }
};

}  // namespace TestSupport
