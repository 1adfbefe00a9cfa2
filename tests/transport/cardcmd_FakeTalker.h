// A talker for the card-command tests: records every request and every
// secure-messaging call in one event list, and answers from a script.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/IApduTalker.h"

namespace cardcmd_test {

using Bytes = std::vector<unsigned char>;

// "00 A4 0A" -> bytes; spaces are ignored.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const unsigned char* data, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

inline std::string ToHex(const Bytes& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

// Compact form of Hex(text), for comparing with the event list.
inline std::string Norm(const std::string& text)
{
    return ToHex(Hex(text));
}

class FakeTalker : public CNSLib::IApduTalker {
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

    // Not used by the card-command functions.
    void listReaders(unsigned char*, unsigned int*) override {}
    void setReaderName(char*) override {}
    void open(unsigned char, unsigned char, unsigned char) override {}
    void reconnect(unsigned char, unsigned char) override {}
    void reset(bool, unsigned char, unsigned char) override {}
    void getATR(unsigned char*, unsigned int*) override {}
    int waitForCardEvent(unsigned int, unsigned long*, int*, bool) override { return 0; }
    unsigned int getCardStatus() override { return 0; }
    void close() override {}
    void disconnectAndReset() override {}
    unsigned char getActiveProtocol() override { return 2; }
    void setLogBuffer(unsigned int) override {}
    void getLogBuffer(unsigned char*, unsigned int*) override {}
    void beginTransaction() override {}
    void endTransaction() override {}
    void setMaxTransmitLength(unsigned int, unsigned int) override {}
    void CNSSetSecureMessagingKeys(unsigned char*, unsigned int, unsigned int, bool) override {}
    void CNSSetCnsCieMode(unsigned char) override {}
    void SetReaderAsDisconnected() override {}
    void UseShortApdus() override {}
    bool IsUsingShortApdus() const override { return false; }
    unsigned int GetCommBufferSize() const override { return 0; }
};

}  // namespace cardcmd_test
