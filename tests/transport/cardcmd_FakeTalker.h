// A talker recording every request and secure-messaging call as events ("tx <hex>",
// "end", "start XX", "challenge <hex>", "random <hex>"), answering from a script.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "tests/support/Hex.h"
#include "tests/support/StubTalker.h"

namespace cardcmd_test {

using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::Norm;
using TestSupport::ToHex;

// Stands in for a card reader: each transmit records the raw request in requests and a tx line in
// events, then consumes the next scripted Step to choose the answer. The secure-messaging
// overrides only append events and track smOn and smMode, so commands and session calls land in
// one ordered log. Steps are queued with answer, fail or raise; once the script runs out, every
// transmit gets a bare 90 00 reply.
class FakeTalker : public TestSupport::StubTalker {
public:
    struct Step {  // reply bytes, or a non-zero transmit result, or a throw
        Bytes reply;
        int result = 0;
        std::function<void()> raise = nullptr;
    };
    std::vector<std::string> events;
    std::vector<Bytes> requests;
    std::deque<Step> script;
    bool smOn = false;
    unsigned char smMode = 0;
    std::function<void()> raiseOnStart;

    void answer(const std::string& hex) { script.push_back(Step{Hex(hex), 0, nullptr}); }
    void fail(int result) { script.push_back(Step{{}, result, nullptr}); }
    void raise(std::function<void()> thrower) { script.push_back(Step{{}, 0, std::move(thrower)}); }

    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply, unsigned long* replyLen,
                 unsigned char*, unsigned int*) override
    {
        requests.emplace_back(cmd, cmd + cmdLen);
        events.push_back("tx " + ToHex(cmd, cmdLen));
        // The front step is copied before pop_front, so the thrower below still runs from a live
        // copy.
        const Step step = script.empty() ? Step{{0x90, 0x00}} : script.front();
        if (!script.empty())
            script.pop_front();
        // The thrower runs after the request is logged, so a call aborted by the throw still
        // leaves its tx event.
        if (step.raise)
            step.raise();
        // A scripted result is returned even when the reply would fit. On either error, reply and
        // *replyLen are left untouched; for example, a 3-byte step with *replyLen 2 yields
        // 0x80100008.
        if (step.result != 0 || step.reply.size() > *replyLen)
            return step.result != 0 ? step.result : 0x80100008;  // the room the caller gave is too small
        std::copy(step.reply.begin(), step.reply.end(), reply);
        return *replyLen = step.reply.size(), 0;
    }
    void CNSSetSecureMessagingChallenge(unsigned char* c, unsigned int n) override { log("challenge ", c, n); }
    void CNSSetSecureMessagingRandom(unsigned char* r, unsigned int n) override { log("random ", r, n); }
    void CNSStartSecureMessaging(unsigned char mode, bool flag) override
    {
        if (raiseOnStart)
            raiseOnStart();
        events.push_back("start " + ToHex(&mode, 1) + (flag ? " true" : ""));
        smOn = true, smMode = mode;
    }
    void CNSEndSecureMessaging() override { events.push_back("end"), smOn = false; }
    // Reports 0 after CNSEndSecureMessaging, though smMode still holds the last started mode.
    unsigned char CNSGetSMMode() override { return smOn ? smMode : 0; }
    unsigned int getMaxRequestSize() const override { return 65535 + 10; }
    unsigned int getMaxReplySize() const override { return 65535 + 2; }
    unsigned char getActiveProtocol() override { return 2; }

private:
    void log(const char* what, const unsigned char* p, unsigned int n) { events.push_back(what + ToHex(p, n)); }
};

}  // namespace cardcmd_test
