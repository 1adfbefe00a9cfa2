// A talker made through the exported functions and destroyed with its handle,
// so that no assertion that stops a test can leak it.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cnslib/transport/PcscTalker.h"
#include "cnslib/transport/QorTalk.h"

namespace TestSupport {

class TalkerHandle {
public:
    TalkerHandle() = default;
    // A PC/SC talker for the named reader.
    explicit TalkerHandle(const std::string& reader)
    {
        std::string name = reader;
        EXPECT_EQ(0u, QORTalkCreateTalker(&name[0], &t));
    }
    ~TalkerHandle()
    {
        if (t)
            QORTalkDestroyTalker(t);
    }
    TalkerHandle(const TalkerHandle&) = delete;
    TalkerHandle& operator=(const TalkerHandle&) = delete;

    CNSLib::PcscTalker* pcsc() const
    {
        return dynamic_cast<CNSLib::PcscTalker*>(static_cast<CNSLib::IApduTalker*>(t));
    }

    // Sends cmd through QORTalkTransmit with room for capacity reply bytes
    // and returns the code; reply holds what came back (status word
    // included), nothing after a failure.
    unsigned int transmit(std::vector<unsigned char> cmd, std::vector<unsigned char>& reply,
                          unsigned long capacity = 70000) const
    {
        reply.assign(capacity, 0);
        unsigned long len = capacity;
        const unsigned int code = QORTalkTransmit(t, cmd.data(), static_cast<unsigned int>(cmd.size()),
                                                  reply.data(), &len);
        reply.resize(code == 0 ? len : 0);
        return code;
    }

    void* t = nullptr;
};

}  // namespace TestSupport
