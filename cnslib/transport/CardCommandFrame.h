// What the card-command functions share: the argument tests, the
// secure-messaging preparation, sending one command built by the factory,
// the status word, the reply copy and the return codes. Internal to the
// module.
#pragma once

#include <cstddef>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/IApdu.h"
#include "cnslib/apdu/IApduTalker.h"
#include "cnslib/apdu/IFactory.h"
#include "cnslib/apdu/SmartPtr.h"
#include "cnslib/transport/QorTalk.h"

// Ends the talker's secure messaging and, for a non-zero mode, prepares and
// starts it for the next command: a fresh 8-byte card challenge for bit 0x02
// (fetched first), 8 fresh non-zero host random bytes given to the card for
// bit 0x08. Returns 0 with *sw 9000 when the command may follow, 0 with the
// card's refusal in *sw, or a failure code.
int PrepareSecureMessaging(void* talker, unsigned char smMode, unsigned short* sw);

// count random bytes from the kernel generator, none of them 0.
void FillRandomNonZero(std::size_t count, unsigned char* buffer);

namespace CNSLib {
namespace CardFrame {

const unsigned short kStatusOk = 0x9000;

// The code of a card-library error in the card-command functions; the
// classes they do not map give 1.
int CodeOfCardError(const Error& error);

// A (pointer, length) argument: the pointer is needed when the length is
// not 0.
inline bool Present(const void* data, unsigned int length)
{
    return data != nullptr || length == 0;
}

// The secure-messaging-condition and access-condition blocks of the creation
// and access-condition commands: both are needed.
inline bool Blocks(const unsigned char* smConditions, const unsigned char* accessConditions)
{
    return smConditions != nullptr && accessConditions != nullptr;
}

// Copies [first, last) to out, at most *outLength bytes. 0 with *outLength
// set to the count; 27 when there is more, with the bytes that fitted
// written and *outLength unchanged. Either pointer of the range may be null
// for an empty range.
int CopyBounded(const unsigned char* first, const unsigned char* last, unsigned char* out,
                unsigned int* outLength);

// Sends the command as it stands (no preparation) and stores its status
// word: 0, or 18 when the talker reports a failed transmission.
int Exchange(IApdu& command, void* talker, unsigned short* sw);

// Runs body and returns its code; whatever it throws becomes a code too (a
// card-library error its mapped one, anything else 1).
template <class Body>
int Guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (const Error& error) {
        return CodeOfCardError(error);
    } catch (...) {
        return kTalkFailure;
    }
}

// Reply handlers, given the sent command and its status word. given() tells
// whether the caller supplied what the handler writes to.

// No reply data.
struct NoReply {
    bool given() const { return true; }
    int operator()(IApdu&, unsigned short) const { return 0; }
};

// The reply data into a required buffer, on 9000 only (or on any status
// word when anyStatus is set), optionally without their first byte.
struct DataReply {
    unsigned char* out;
    unsigned int* outLength;
    bool dropFirst = false;
    bool anyStatus = false;
    bool given() const { return out != nullptr && outLength != nullptr; }
    int operator()(IApdu& command, unsigned short sw) const;
};

// The reply data into a buffer the caller may leave out (the selections).
struct OptionalReply {
    unsigned char* out;
    unsigned int* outLength;
    bool given() const { return true; }
    int operator()(IApdu& command, unsigned short sw) const;
};

// A record read back as tag, length byte, value: the tag must be the
// expected one, only the value is copied and its count must be the length
// byte (26 otherwise). A reply too short to hold the tag and the length is
// 26 too.
struct RecordReply {
    unsigned char tag;
    unsigned char* out;
    unsigned int* outLength;
    bool given() const { return out != nullptr && outLength != nullptr; }
    int operator()(IApdu& command, unsigned short sw) const;
};

// Whether the command goes out after the secure-messaging preparation for
// the function's mode, or as the talker stands (the functions without a
// mode).
enum class Preparation { ForMode, None };

// The frame: talker (16), status word, the function's own argument tests
// and the reply handler's pointers (17), then the command is built (so that
// an argument the command refuses is reported before anything reaches the
// card), secure messaging is prepared, the command is sent, its status word
// stored and the reply handled. No exception leaves it.
template <class Build, class Reply>
int Frame(Preparation preparation, void* talker, unsigned char smMode, unsigned short* sw,
          bool argumentsPresent, Build&& build, Reply&& reply) noexcept
{
    if (talker == nullptr)
        return kTalkNullTalker;
    if (sw == nullptr || !argumentsPresent || !reply.given())
        return kTalkMissingArgument;
    return Guarded([&]() -> int {
        SmartPtr<IApdu> command = build(*IFactory::getInstance());
        if (command.GetPtr() == nullptr)
            return kTalkFailure;
        if (preparation == Preparation::ForMode) {
            const int prepared = PrepareSecureMessaging(talker, smMode, sw);
            if (prepared != 0 || *sw != kStatusOk)
                return prepared;
        }
        const int sent = Exchange(*command.GetPtr(), talker, sw);
        if (sent != 0)
            return sent;
        return reply(*command.GetPtr(), *sw);
    });
}

// The frame of a function with a secure-messaging mode; build(factory) makes
// the command (for arguments that may only be read once the frame's tests
// have passed).
template <class Build, class Reply>
int Run(void* talker, unsigned char smMode, unsigned short* sw, bool argumentsPresent,
        Build&& build, Reply&& reply) noexcept
{
    return Frame(Preparation::ForMode, talker, smMode, sw, argumentsPresent, build, reply);
}

// The frame of a function with a secure-messaging mode whose command the
// factory operation make builds from the given arguments, with its reply
// handled by reply (Fetch) or with no reply data (Send).
template <class Reply, class... Parameters, class... Arguments>
int Fetch(void* talker, unsigned char smMode, unsigned short* sw, bool argumentsPresent,
          Reply&& reply, SmartPtr<IApdu> (IFactory::*make)(Parameters...),
          Arguments... arguments) noexcept
{
    return Run(talker, smMode, sw, argumentsPresent,
               [&](IFactory& factory) { return (factory.*make)(arguments...); }, reply);
}

template <class... Parameters, class... Arguments>
int Send(void* talker, unsigned char smMode, unsigned short* sw, bool argumentsPresent,
         SmartPtr<IApdu> (IFactory::*make)(Parameters...), Arguments... arguments) noexcept
{
    return Fetch(talker, smMode, sw, argumentsPresent, NoReply(), make, arguments...);
}

}  // namespace CardFrame
}  // namespace CNSLib
