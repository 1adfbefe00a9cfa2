// A talker for the card-command tests: records every request and every
// secure-messaging call in one event list, and answers from a script.
#pragma once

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

class FakeTalker : public TestSupport::StubTalker {
public:
    // One answer: reply bytes, or a non-zero transmit result, or a throw.
    struct Step {
        Bytes reply;
        int result = 0;
        std::function<void()> raise;
    };

    // Events: "end", "start XX", "challenge <hex>", "random <hex>",
    // "tx <hex>" (one per request, the bytes as received).
    std::vector<std::string> events;
    std::vector<Bytes> requests;
    std::deque<Step> script;
    bool smOn = false;
    unsigned char smMode = 0;
    // Thrown by the secure-messaging calls when set.
    std::function<void()> raiseOnStart;

    void answer(const std::string& hex) { script.push_back(Step{Hex(hex), 0, nullptr}); }
    void answerBytes(const Bytes& bytes) { script.push_back(Step{bytes, 0, nullptr}); }
    void fail(int result) { script.push_back(Step{{}, result, nullptr}); }
    void raise(std::function<void()> thrower) { script.push_back(Step{{}, 0, std::move(thrower)}); }

    std::vector<std::string> transmitted() const
    {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("tx ", 0) == 0)
                out.push_back(e.substr(3));
        return out;
    }

    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* reply,
                 unsigned long* replyLen, unsigned char*, unsigned int*) override
    {
        requests.emplace_back(cmd, cmd + cmdLen);
        events.push_back("tx " + ToHex(cmd, cmdLen));
        Step step;
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        } else {
            step.reply = {0x90, 0x00};
        }
        if (step.raise)
            step.raise();
        if (step.result != 0)
            return step.result;
        if (step.reply.size() > *replyLen)
            return 0x80100008;  // the room the caller gave is too small
        if (!step.reply.empty())
            std::memcpy(reply, step.reply.data(), step.reply.size());
        *replyLen = step.reply.size();
        return 0;
    }

    void CNSSetSecureMessagingChallenge(unsigned char* challenge, unsigned int len) override
    {
        events.push_back("challenge " + ToHex(challenge, len));
    }
    void CNSSetSecureMessagingRandom(unsigned char* random, unsigned int len) override
    {
        events.push_back("random " + ToHex(random, len));
    }
    void CNSStartSecureMessaging(unsigned char mode, bool flag) override
    {
        if (raiseOnStart)
            raiseOnStart();
        events.push_back("start " + ToHex(&mode, 1) + (flag ? " true" : ""));
        smOn = true;
        smMode = mode;
    }
    void CNSEndSecureMessaging() override
    {
        events.push_back("end");
        smOn = false;
    }
    unsigned char CNSGetSMMode() override { return smOn ? smMode : 0; }

    unsigned int getMaxRequestSize() const override { return 65535 + 10; }
    unsigned int getMaxReplySize() const override { return 65535 + 2; }

    unsigned char getActiveProtocol() override { return 2; }
};

}  // namespace cardcmd_test
