// A talker made through the exported functions and destroyed with its handle, whatever assertion stops a test.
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
    explicit TalkerHandle(std::string reader) { EXPECT_EQ(0u, QORTalkCreateTalker(&reader[0], &t)); }
    ~TalkerHandle() { if (t) QORTalkDestroyTalker(t); } TalkerHandle(const TalkerHandle&) = delete;
    TalkerHandle& operator=(const TalkerHandle&) = delete;

    CNSLib::PcscTalker* pcsc() const { return dynamic_cast<CNSLib::PcscTalker*>(static_cast<CNSLib::IApduTalker*>(t)); }

    // Sends cmd through QORTalkTransmit with room for capacity bytes; the code, and the reply (empty on failure).
    unsigned int transmit(std::vector<unsigned char> cmd, std::vector<unsigned char>& reply,
                          unsigned long capacity = 70000) const
    {
        reply.assign(capacity, 0);
        unsigned long len = capacity;
        const unsigned int code = QORTalkTransmit(t, cmd.data(), unsigned(cmd.size()), reply.data(), &len);
        return reply.resize(code == 0 ? len : 0), code;
    }

    void* t = nullptr;
};

}  // namespace TestSupport
