// Card-command functions for the file system and the security state:
// selection, deletion, activation, binary and record files, data objects,
// challenge and random, security status, child listings, serial number.
#include "cnslib/transport/CardCommandFrame.h"
#include "cnslib/transport/CardCommands.h"

using namespace CNSLib;
using namespace CNSLib::CardFrame;

namespace {

// Two response-type bytes for the select factory calls. Select appends one of them as the last
// factory argument: kAskForFci when the caller gave a non-empty reply buffer, kNoFci otherwise.
const unsigned char kAskForFci = 0x04;
const unsigned char kNoFci = 0x0C;

// A selection: the file's control information, which a caller may leave
// out, is asked for (the response type after the factory operation's own
// arguments) only when the caller gave room for it.
template <class... Parameters, class... Arguments>
int Select(void* talker, unsigned char smMode, unsigned short* sw, bool argumentsPresent,
           unsigned char* reply, unsigned int* replyLength,
           SmartPtr<IApdu> (IFactory::*make)(Parameters...), Arguments... arguments)
{
    // All three tests must pass for kAskForFci, so a null reply, a null replyLength or a
    // *replyLength of 0 each give kNoFci. The && chain stops at the first null, so *replyLength is
    // read only when replyLength is non-null. Example: a 256-byte buffer with *replyLength = 256
    // asks for the information; the same buffer with *replyLength = 0 does not.
    const unsigned char responseType =
        (reply != nullptr && replyLength != nullptr && *replyLength != 0) ? kAskForFci : kNoFci;
    // The caller's factory arguments come first and responseType last, so CNSCardSelect ends in
    // getCNSCardSelectApdu(fileId, responseType). The buffers are wrapped in OptionalReply, where
    // the listings and reads below use DataReply.
    return Fetch(talker, smMode, sw, argumentsPresent, OptionalReply{reply, replyLength}, make,
                 arguments..., responseType);
}

// Room for the record's tag and length byte on top of its value. 0 asks the
// card for all it has, which is also what a value too long for the 16-bit
// field gets.
unsigned short RecordExpectedLength(unsigned short valueLength)
{
    // Both ends give 0: an empty value, and one above 65533, whose length plus 2 would not fit in
    // 16 bits. Examples: 0 gives 0, 10 gives 12, 65533 gives 65535 and 65534 gives 0.
    if (valueLength == 0 || valueLength > 0xFFFF - 2)
        return 0;
    // The sum is computed in int after promotion, and the guard above keeps it at most 0xFFFF, so
    // the cast loses nothing.
    return static_cast<unsigned short>(valueLength + 2);
}

}  // namespace

// There is no command data, so the check flag (the bool Send receives fourth) is simply true and
// the factory method gets no arguments.
QOR_EXPORT int CNSCardDeactivate(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardDeactivateApdu);
}

// Same shape as CNSCardDeactivate: no arguments, a true flag and no reply buffer.
QOR_EXPORT int CNSCardActivate(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardActivateApdu);
}

// Present(data, length) sets the flag, and the same pointer and length then go to the factory
// unchanged. Send gets no reply buffer.
QOR_EXPORT int CNSCardGiveRandom(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardGiveRandomApdu,
                data, length);
}

// p1 is forwarded untouched ahead of the data. Only data and length feed the flag, so any p1 value
// is passed on.
QOR_EXPORT int CNSCardClearSecurityStatus(void* talker, unsigned char smMode, unsigned char p1,
                                          unsigned char* data, unsigned int length,
                                          unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length),
                &IFactory::getCNSCardClearSecurityStatusApdu, p1, data, length);
}

QOR_EXPORT int CardOSResetSecurityStatus(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCardOSResetSecurityStatusApdu);
}

// Only p2 reaches the factory. The reply buffer and its length go to Fetch as a DataReply rather
// than as command arguments, and the flag is true because there is no command data to test.
QOR_EXPORT int CNSCardGetChildEFs(void* talker, unsigned char smMode, unsigned char p2,
                                  unsigned char* reply, unsigned int* replyLength,
                                  unsigned short* sw)
{
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength},
                 &IFactory::getCNSCardGetChildEFsApdu, p2);
}

// Mirrors CNSCardGetChildEFs and differs only in the factory method called.
QOR_EXPORT int CNSCardGetChildDFs(void* talker, unsigned char smMode, unsigned char p2,
                                  unsigned char* reply, unsigned int* replyLength,
                                  unsigned short* sw)
{
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength},
                 &IFactory::getCNSCardGetChildDFsApdu, p2);
}

// There are no command arguments at all, so the only inputs are the reply buffer and its length
// inside the DataReply.
QOR_EXPORT int CNSCardGetSerialNumber(void* talker, unsigned char smMode, unsigned char* reply,
                                      unsigned int* replyLength, unsigned short* sw)
{
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength},
                 &IFactory::getCNSCardGetSerialNumberApdu);
}

// The tag here is one byte, while CNSCardGetData takes a 16-bit tag. The flag covers the data but
// not the tag.
QOR_EXPORT int CNSCardPutData(void* talker, unsigned char smMode, unsigned char tag,
                              unsigned char* data, unsigned int length, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardPutDataApdu, tag,
                data, length);
}

// A read with a fixed true flag: the 16-bit tag is forwarded as given, and the value comes back
// through the DataReply.
QOR_EXPORT int CNSCardGetData(void* talker, unsigned char smMode, unsigned short tag,
                              unsigned char* reply, unsigned int* replyLength, unsigned short* sw)
{
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength},
                 &IFactory::getCNSCardGetDataApdu, tag);
}

// Fetch would need *replyLength as a call argument, and that argument would be evaluated before
// the call even when replyLength is null. The lambda captures replyLength by reference, so the
// dereference waits until Run invokes it.
QOR_EXPORT int CNSCardGetChallenge(void* talker, unsigned char smMode, unsigned char* reply,
                                   unsigned int* replyLength, unsigned short* sw)
{
    // The expected length is the caller's room, read once the frame knows it
    // was given.
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardGetChallengeApdu(*replyLength); },
               DataReply{reply, replyLength});
}

// Only the record number is sent, and nothing is read back.
QOR_EXPORT int CNSCardEraseRecord(void* talker, unsigned char smMode, unsigned char record,
                                  unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardEraseRecordApdu, record);
}

// The record number goes first, then data and length; only the latter two decide the flag through
// Present.
QOR_EXPORT int CNSCardUpdateRecord(void* talker, unsigned char smMode, unsigned char record,
                                   unsigned char* data, unsigned int length, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardUpdateRecordApdu,
                record, data, length);
}

// The tag goes ahead of the data in the factory call and takes no part in the flag.
QOR_EXPORT int CNSCardAppendTLVRecord(void* talker, unsigned char smMode, unsigned char tag,
                                      unsigned char* data, unsigned int length,
                                      unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardAppendTLVRecordApdu,
                tag, data, length);
}

// Like CNSCardAppendTLVRecord but without a tag: only data and length reach the factory.
QOR_EXPORT int CNSCardAppendRecord(void* talker, unsigned char smMode, unsigned char* data,
                                   unsigned int length, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardAppendRecordApdu,
                data, length);
}

QOR_EXPORT int CNSCardReadRecordNext(void* talker, unsigned char smMode, unsigned char tag,
                                     unsigned short expectedLength, unsigned char* reply,
                                     unsigned int* replyLength, unsigned short* sw)
{
    // tag is used twice: as the RecordReply's first field and as the factory's first argument.
    // expectedLength passes through unchanged, unlike CNSCardReadRecord, which derives it with
    // RecordExpectedLength.
    return Fetch(talker, smMode, sw, true, RecordReply{tag, reply, replyLength},
                 &IFactory::getCNSCardReadRecordNextApdu, tag, expectedLength);
}

QOR_EXPORT int CNSCardReadRecord(void* talker, unsigned char smMode, unsigned char record,
                                 bool byIdentifier, unsigned short valueLength,
                                 unsigned char* reply, unsigned int* replyLength,
                                 unsigned short* sw)
{
    // Example: valueLength 20 asks for 22 bytes, while valueLength 0 sends 0.
    const unsigned short expected = RecordExpectedLength(valueLength);
    // One builder serves both branches. It captures record, byIdentifier and expected by reference
    // and is called only inside whichever Run executes.
    auto build = [&](IFactory& f) {
        return f.getCNSCardReadRecordApdu(record, byIdentifier, expected);
    };
    // With byIdentifier, the record byte fills the RecordReply's first field, the slot
    // CNSCardReadRecordNext fills with its tag; otherwise the reply is a plain DataReply. The
    // factory receives byIdentifier in both cases.
    if (byIdentifier)
        return Run(talker, smMode, sw, true, build, RecordReply{record, reply, replyLength});
    return Run(talker, smMode, sw, true, build, DataReply{reply, replyLength});
}

// offset and length are command arguments forwarded as given, separate from *replyLength in the
// DataReply.
QOR_EXPORT int CNSCardReadBinary(void* talker, unsigned char smMode, unsigned short offset,
                                 unsigned short length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw)
{
    return Fetch(talker, smMode, sw, true, DataReply{reply, replyLength},
                 &IFactory::getCNSCardReadBinaryApdu, offset, length);
}

// flag, offset, data and length are forwarded in that order, and only data and length affect the
// check flag.
QOR_EXPORT int CNSCardUpdateBinary(void* talker, unsigned char smMode, unsigned char flag,
                                   unsigned short offset, unsigned char* data,
                                   unsigned int length, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(data, length), &IFactory::getCNSCardUpdateBinaryApdu,
                flag, offset, data, length);
}

// The identifier is a byte array with its own length, so it goes through Present like command
// data.
QOR_EXPORT int CNSCardDeleteDF(void* talker, unsigned char smMode, unsigned char* dfId,
                               unsigned int length, unsigned short* sw)
{
    return Send(talker, smMode, sw, Present(dfId, length), &IFactory::getCNSCardDeleteDFApdu, dfId,
                length);
}

// A 16-bit identifier is forwarded as is, with a true flag.
QOR_EXPORT int CNSCardDeleteBSO(void* talker, unsigned char smMode, unsigned short bsoId,
                                unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardDeleteBSOApdu, bsoId);
}

// Same shape as CNSCardDeleteBSO, with a file identifier instead.
QOR_EXPORT int CNSCardDeleteFile(void* talker, unsigned char smMode, unsigned short fileId,
                                 unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardDeleteFileApdu, fileId);
}

// Goes through Send rather than Select, so no response type is appended and no reply can be asked
// for.
QOR_EXPORT int CNSCardSelectParent(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardSelectParentApdu);
}

// Present(path, length) becomes Select's argumentsPresent. path and length come before the
// response type in the factory call.
QOR_EXPORT int CNSCardSelectWithPath(void* talker, unsigned char smMode, unsigned char* path,
                                     unsigned int length, unsigned char* reply,
                                     unsigned int* replyLength, unsigned short* sw)
{
    return Select(talker, smMode, sw, Present(path, length), reply, replyLength,
                  &IFactory::getCNSCardSelectWithPathApdu, path, length);
}

// Same as CNSCardSelectWithPath, with a name in place of the path.
QOR_EXPORT int CNSCardSelectByName(void* talker, unsigned char smMode, unsigned char* name,
                                   unsigned int length, unsigned char* reply,
                                   unsigned int* replyLength, unsigned short* sw)
{
    return Select(talker, smMode, sw, Present(name, length), reply, replyLength,
                  &IFactory::getCNSCardSelectByNameApdu, name, length);
}

// A fixed-size identifier needs no check, so argumentsPresent is true. The factory receives fileId
// and then the response type.
QOR_EXPORT int CNSCardSelect(void* talker, unsigned char smMode, unsigned short fileId,
                             unsigned char* reply, unsigned int* replyLength, unsigned short* sw)
{
    return Select(talker, smMode, sw, true, reply, replyLength, &IFactory::getCNSCardSelectApdu,
                  fileId);
}

// Same as CNSCardSelect, with a BSO identifier.
QOR_EXPORT int CNSCardSelectBSO(void* talker, unsigned char smMode, unsigned short bsoId,
                                unsigned char* reply, unsigned int* replyLength,
                                unsigned short* sw)
{
    return Select(talker, smMode, sw, true, reply, replyLength, &IFactory::getCNSCardSelectBSOApdu,
                  bsoId);
}

// Despite its name, this does not go through Select. It is a Send with only keyRef, no reply
// buffer and no response type.
QOR_EXPORT int CNSCardSelectKey(void* talker, unsigned char smMode, unsigned short keyRef,
                                unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardSelectKeyApdu, keyRef);
}

// Also a plain Send, so no response type is appended and nothing can be read back.
QOR_EXPORT int CNSCardSelectMF(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Send(talker, smMode, sw, true, &IFactory::getCNSCardSelectMFApdu);
}
