// A talker whose card is a script: each transmission takes the next step (reply, result or throw), then `reply` /
// `result`. Requests, secure-messaging calls ("tx <hex>", "start XX", "end"...) and other talker calls are recorded.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/Hex.h"
#include "tests/support/StubTalker.h"

namespace TestSupport {

class ScriptedTalker : public StubTalker {
public:
    struct Step { Bytes reply; int result = 0; std::function<void()> raise = nullptr; };
    std::deque<Step> script;
    Bytes reply = {0x90, 0x00};
    int result = 0;
    unsigned int maxRequest = 0x20000, maxReply = 65535;
    long reportedReplyLength = -1;  // >= 0: a faulty transport's reply length, the copy cut to the room
    std::function<void()> onTransmit;
    std::function<void()> raiseOnStart;  // thrown from CNSStartSecureMessaging
    std::vector<Bytes> requests;
    std::vector<std::string> events;
    unsigned char* log = nullptr; unsigned int* logLength = nullptr;  // the log arguments of the last transmission
    unsigned long replyRoom = 0;
    bool smOn = false; unsigned char smMode = 0;

    void answer(const std::string& hex) { script.push_back(Step{Hex(hex), 0, nullptr}); }
    void fail(int code) { script.push_back(Step{{}, code, nullptr}); }
    void raise(std::function<void()> thrower) { script.push_back(Step{{}, 0, std::move(thrower)}); }

    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* out, unsigned long* outLen,
                 unsigned char* logBuffer, unsigned int* logLen) override
    {
        requests.emplace_back(cmd, cmd + cmdLen);
        events.push_back("tx " + ToHex(cmd, cmdLen));
        log = logBuffer, logLength = logLen, replyRoom = *outLen;
        if (onTransmit) onTransmit();
        Step step{reply, result, nullptr};
        if (!script.empty()) step = script.front(), script.pop_front();
        if (step.raise) step.raise();
        if (step.result != 0) return step.result;
        if (reportedReplyLength < 0 && step.reply.size() > *outLen)
            return static_cast<int>(0x80100008);  // the room the caller gave is too small
        const std::size_t n = std::min<std::size_t>(step.reply.size(), *outLen);
        std::copy_n(step.reply.data(), n, out);
        *outLen = reportedReplyLength >= 0 ? static_cast<unsigned long>(reportedReplyLength) : n;
        return 0;
    }
    void CNSSetSecureMessagingChallenge(unsigned char* c, unsigned int n) override
    { events.push_back("challenge " + ToHex(c, n)); }
    void CNSSetSecureMessagingRandom(unsigned char* r, unsigned int n) override
    { events.push_back("random " + ToHex(r, n)); }
    void CNSStartSecureMessaging(unsigned char mode, bool flag) override
    {
        if (raiseOnStart) raiseOnStart();
        events.push_back("start " + ToHex(&mode, 1) + (flag ? " true" : ""));
        smOn = true, smMode = mode;
    }
    void CNSEndSecureMessaging() override { events.push_back("end"), smOn = false; }
    unsigned char CNSGetSMMode() override { return smOn ? smMode : 0; }
    unsigned int getMaxRequestSize() const override { return maxRequest; }
    unsigned int getMaxReplySize() const override { return maxReply; }
    unsigned char getActiveProtocol() override { return 2; }

    // The calls the exported functions taking arguments make (a refused call reaches none of them).
    std::vector<std::string> operations;
    void getATR(unsigned char*, unsigned int*) override { operation("getATR"); }
    int waitForCardEvent(unsigned int, unsigned long*, int*, bool) override { operation("wait"); return 0; }
    unsigned int getCardStatus() override { operation("getCardStatus"); return 0; }
    void getLogBuffer(unsigned char*, unsigned int*) override { operation("getLogBuffer"); }
    void CNSSetSecureMessagingKeys(unsigned char*, unsigned int, unsigned int, bool) override { operation("keys"); }

private:
    void operation(const char* name) { operations.push_back(name); }
};

}  // namespace TestSupport
