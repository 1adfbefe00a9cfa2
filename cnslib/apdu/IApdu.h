// A command APDU as the card-command functions see it: send it over a talker,
// read the status word and the response data. Command objects are made by
// the factory and handed out as SmartPtr<CNSLib::IApdu>.
#pragma once

#include "cnslib/apdu/IApduTalker.h"

namespace CNSLib {

class IApdu {
public:
    virtual ~IApdu() {}

    // Sends the command and keeps the reply. 0 means a reply came back;
    // anything else is what the talker's transmit answered. The log pointers
    // are handed to the talker unchanged; the command's own log line is not
    // written, because the room left in the log buffer is not known here
    // (use the overload below to have it written).
    virtual int send(IApduTalker& talker, unsigned char* log, unsigned int* logLen) = 0;

    // Status word of the last reply: SW1 in bits 15-8, SW2 in bits 7-0.
    virtual unsigned short status() = 0;

    // [begin, end): the reply bytes before SW1 and SW2; both null when the
    // reply holds no data.
    virtual unsigned char* begin() = 0;
    virtual unsigned char* end() = 0;

    // As send above, and the command's log line is appended to log at offset
    // *logLen when it fits, with its NUL, within logCapacity bytes.
    virtual int send(IApduTalker& talker, unsigned char* log, unsigned int* logLen,
                     unsigned int logCapacity) = 0;
};

}  // namespace CNSLib
