#include "cnslib/transport/CardCommandFrame.h"

#include <cstring>

#include "cnslib/transport/CardCommands.h"
#include "platform/OSServices.h"

namespace CNSLib {
namespace CardFrame {

int CodeOfCardError(const Error& error)
{
    return static_cast<int>(CodeOfError(
        error, {kTalkReaderNotOpen, kTalkMissingArgument, kTalkNoStatusAvailable,
                kTalkMissingParameters, kTalkLeOutOfRange, kTalkKeyIdOutOfRange,
                kTalkSecureMessaging, kTalkSecureMessagingBufferTooSmall}));
}

int CopyBounded(const unsigned char* first, const unsigned char* last, unsigned char* out,
                unsigned int* outLength)
{
    std::size_t count = 0;
    if (first != nullptr && last != nullptr && last > first)
        count = static_cast<std::size_t>(last - first);
    if (count > *outLength) {
        if (*outLength != 0)
            std::memcpy(out, first, *outLength);
        return kTalkReplyTooLong;
    }
    if (count != 0)
        std::memcpy(out, first, count);
    *outLength = static_cast<unsigned int>(count);
    return 0;
}

int Exchange(IApdu& command, void* talker, unsigned short* sw)
{
    if (command.send(*static_cast<IApduTalker*>(talker), nullptr, nullptr) != 0)
        return kTalkTransmitFailed;
    *sw = command.status();
    return 0;
}

int DataReply::operator()(IApdu& command, unsigned short sw) const
{
    if (!anyStatus && sw != kStatusOk)
        return 0;
    const unsigned char* first = command.begin();
    const unsigned char* last = command.end();
    if (dropFirst && first != nullptr && first != last)
        ++first;
    return CopyBounded(first, last, out, outLength);
}

int OptionalReply::operator()(IApdu& command, unsigned short sw) const
{
    if (sw != kStatusOk || out == nullptr || outLength == nullptr)
        return 0;
    return CopyBounded(command.begin(), command.end(), out, outLength);
}

int RecordReply::operator()(IApdu& command, unsigned short sw) const
{
    if (sw != kStatusOk)
        return 0;
    const unsigned char* first = command.begin();
    const unsigned char* last = command.end();
    // Without the tag and the length byte there is no record to match.
    if (first == nullptr || last - first < 2)
        return kTalkBadRecord;
    if (first[0] != tag)
        return kTalkBadRecord;
    const unsigned int announced = first[1];
    const int copied = CopyBounded(first + 2, last, out, outLength);
    if (copied != 0)
        return copied;
    return (*outLength == announced) ? 0 : static_cast<int>(kTalkBadRecord);
}

}  // namespace CardFrame
}  // namespace CNSLib

using namespace CNSLib;
using namespace CNSLib::CardFrame;

void FillRandomNonZero(std::size_t count, unsigned char* buffer)
{
    OSServices::GetNonZeroRandomBytes(buffer, count);
}

namespace {

const unsigned char kModeCommandMac = 0x02;
const unsigned char kModeReplyMac = 0x08;
const unsigned int kFreshBytes = 8;

// The preparation's challenge and random: not secret, but no reason to
// leave them on the stack either.
struct FreshBytes {
    unsigned char bytes[kFreshBytes] = {};
    ~FreshBytes() { std::memset(bytes, 0, sizeof bytes); }
};

}  // namespace

int PrepareSecureMessaging(void* talker, unsigned char smMode, unsigned short* sw)
{
    if (talker == nullptr)
        return kTalkNullTalker;
    if (sw == nullptr)
        return kTalkMissingArgument;
    *sw = kStatusOk;
    return Guarded([&]() -> int {
        IApduTalker& channel = *static_cast<IApduTalker*>(talker);
        // What an earlier command left on ends here: the preparation's own
        // commands go out in plain.
        channel.CNSEndSecureMessaging();
        if (smMode == 0)
            return 0;
        FreshBytes fresh;
        if (smMode & kModeCommandMac) {
            unsigned int length = kFreshBytes;
            const int fetched = QORCardGetChallenge(talker, fresh.bytes, &length, sw);
            if (fetched != 0 || *sw != kStatusOk)
                return fetched;
            channel.CNSSetSecureMessagingChallenge(fresh.bytes, length);
        }
        if (smMode & kModeReplyMac) {
            FillRandomNonZero(kFreshBytes, fresh.bytes);
            const int given = Frame(
                Preparation::None, talker, 0, sw, true,
                [&](IFactory& f) { return f.getCNSCardGiveRandomApdu(fresh.bytes, kFreshBytes); },
                NoReply());
            if (given != 0)
                return given;
            // A refusal is left in the status word for the caller to stop on.
            channel.CNSSetSecureMessagingRandom(fresh.bytes, kFreshBytes);
        }
        channel.CNSStartSecureMessaging(smMode, false);
        return 0;
    });
}

QOR_EXPORT int QORCardGetChallenge(void* talker, unsigned char* buffer, unsigned int* length,
                                   unsigned short* sw)
{
    // The expected length is a single byte on the wire. The reply is copied
    // whatever the status word says, but never beyond what the caller asked
    // for: a card sending more must not overrun the buffer.
    return Frame(Preparation::None, talker, 0, sw,
                 length != nullptr && *length != 0 && *length <= 0xFF,
                 [&](IFactory& f) {
                     return f.getGetChallengeApdu(static_cast<unsigned char>(*length));
                 },
                 DataReply{buffer, length, false, true});
}

QOR_EXPORT int CNSCardEraseCard(void* talker, unsigned short* sw)
{
    return Frame(Preparation::None, talker, 0, sw, true,
                 [](IFactory& f) { return f.getCNSCardEraseCardApdu(); }, NoReply());
}
