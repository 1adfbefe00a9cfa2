// A talker for the command tests: records every request and answers with a
// canned reply (or a canned result code, or a thrown error).
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "tests/support/Hex.h"
#include "tests/support/StubTalker.h"

namespace apdutest {

using TestSupport::Bytes;
using TestSupport::Hex;
using TestSupport::SpacedHex;

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.reserve(a.size() + b.size());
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
    Bytes reply = {0x90, 0x00};
    int result = 0;
    unsigned int maxRequest = 0x20000, maxReply = 65535;  // room for 65535 data bytes
    long reportedReplyLength = -1;  // >= 0: a faulty transport's reply length
    std::function<void()> onTransmit;
    std::vector<Bytes> requests;
    unsigned char* log = nullptr;
    unsigned int* logLength = nullptr;
    unsigned long replyRoom = 0;

    int transmit(unsigned char* cmd, unsigned int cmdLen, unsigned char* out, unsigned long* outLen,
                 unsigned char* logBuffer, unsigned int* logLen) override
    {
        requests.emplace_back(cmd, cmd + cmdLen);
        log = logBuffer;
        logLength = logLen;
        replyRoom = *outLen;
        if (onTransmit) onTransmit();
        if (result != 0) return result;
        const std::size_t n = std::min<std::size_t>(reply.size(), *outLen);
        std::copy_n(reply.data(), n, out);
        *outLen = reportedReplyLength >= 0 ? static_cast<unsigned long>(reportedReplyLength) : n;
        return 0;
    }
    unsigned int getMaxRequestSize() const override { return maxRequest; }
    unsigned int getMaxReplySize() const override { return maxReply; }
};

}  // namespace apdutest
