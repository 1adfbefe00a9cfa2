// A talker for the command tests: records every request and answers with a
// canned reply (or a canned result code, or a thrown error).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cnslib/apdu/IApduTalker.h"

namespace apdutest {

using Bytes = std::vector<unsigned char>;

// "00 A4 0A" -> bytes; blanks are ignored.
inline Bytes hex(const std::string& text)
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

inline std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes run(unsigned char first, std::size_t count)
{
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(first + i);
    return out;
}

class FakeTalker : public CNSLib::IApduTalker {
public:
    // What transmit does.
    Bytes reply = {0x90, 0x00};
    int result = 0;
    // Room for the largest command the library builds (65535 data bytes).
    unsigned int maxRequest = 0x20000;
    unsigned int maxReply = 65535;
    // Overrides the reply length that transmit reports (to imitate a faulty
    // transport).
    long reportedReplyLength = -1;
    std::function<void()> onTransmit;

    // What it saw.
    std::vector<Bytes> requests;
    std::vector<unsigned char*> logs;
    std::vector<unsigned int*> logLengths;
    unsigned long replyRoom = 0;

    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* out, unsigned long* outLen,
                 unsigned char* log, unsigned int* logLen) override
    {
        requests.emplace_back(cmd, cmd + cmdLen);
        logs.push_back(log);
        logLengths.push_back(logLen);
        replyRoom = *outLen;
        if (onTransmit) onTransmit();
        if (result != 0) return result;
        const std::size_t n = reply.size() < *outLen ? reply.size() : *outLen;
        if (n) std::memcpy(out, reply.data(), n);
        *outLen = reportedReplyLength >= 0 ? static_cast<unsigned long>(reportedReplyLength) : n;
        return 0;
    }
    unsigned int getMaxRequestSize() const override { return maxRequest; }
    unsigned int getMaxReplySize() const override { return maxReply; }

    // Not used by the commands.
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
    unsigned char getActiveProtocol() override { return 0; }
    void setLogBuffer(unsigned int) override {}
    void getLogBuffer(unsigned char*, unsigned int*) override {}
    void beginTransaction() override {}
    void endTransaction() override {}
    void setMaxTransmitLength(unsigned int, unsigned int) override {}
    void CNSSetSecureMessagingKeys(unsigned char*, unsigned int, unsigned int, bool) override {}
    void CNSSetSecureMessagingChallenge(unsigned char*, unsigned int) override {}
    void CNSSetSecureMessagingRandom(unsigned char*, unsigned int) override {}
    void CNSStartSecureMessaging(unsigned char, bool) override {}
    void CNSEndSecureMessaging() override {}
    unsigned char CNSGetSMMode() override { return 0; }
    void CNSSetCnsCieMode(unsigned char) override {}
    void SetReaderAsDisconnected() override {}
    void UseShortApdus() override {}
    bool IsUsingShortApdus() const override { return false; }
    unsigned int GetCommBufferSize() const override { return 0; }
};

}  // namespace apdutest
