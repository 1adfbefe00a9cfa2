// A talker for the command tests: records every request and answers with a
// canned reply (or a canned result code, or a thrown error).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/Hex.h"
#include "tests/support/StubTalker.h"

namespace apdutest {

using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::SpacedHex;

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

class FakeTalker : public TestSupport::StubTalker {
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
};

}  // namespace apdutest
