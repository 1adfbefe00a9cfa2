// Card-command functions for the file system and the security state:
// selection, deletion, activation, binary and record files, data objects,
// challenge and random, security status, child listings, serial number.
#include "cnslib/transport/CardCommandFrame.h"
#include "cnslib/transport/CardCommands.h"

using namespace CNSLib;
using namespace CNSLib::CardFrame;

namespace {

const unsigned char kAskForFci = 0x04;
const unsigned char kNoFci = 0x0C;

// The selections ask for the file's control information only when the
// caller gave room for it.
unsigned char SelectResponseType(const unsigned char* reply, const unsigned int* replyLength)
{
    return (reply != nullptr && replyLength != nullptr && *replyLength != 0) ? kAskForFci : kNoFci;
}

// Room for the record's tag and length byte on top of its value. 0 asks the
// card for all it has, which is also what a value too long for the 16-bit
// field gets.
unsigned short RecordExpectedLength(unsigned short valueLength)
{
    if (valueLength == 0 || valueLength > 0xFFFF - 2)
        return 0;
    return static_cast<unsigned short>(valueLength + 2);
}

}  // namespace

QOR_EXPORT int CNSCardDeactivate(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardDeactivateApdu(); }, NoReply());
}

QOR_EXPORT int CNSCardActivate(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Run(talker, smMode, sw, true, [&](IFactory& f) { return f.getCNSCardActivateApdu(); },
               NoReply());
}

QOR_EXPORT int CNSCardGiveRandom(void* talker, unsigned char smMode, unsigned char* data,
                                 unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardGiveRandomApdu(data, length); }, NoReply());
}

QOR_EXPORT int CNSCardClearSecurityStatus(void* talker, unsigned char smMode, unsigned char p1,
                                          unsigned char* data, unsigned int length,
                                          unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardClearSecurityStatusApdu(p1, data, length); },
               NoReply());
}

QOR_EXPORT int CardOSResetSecurityStatus(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCardOSResetSecurityStatusApdu(); }, NoReply());
}

QOR_EXPORT int CNSCardGetChildEFs(void* talker, unsigned char smMode, unsigned char p2,
                                  unsigned char* reply, unsigned int* replyLength,
                                  unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardGetChildEFsApdu(p2); },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardGetChildDFs(void* talker, unsigned char smMode, unsigned char p2,
                                  unsigned char* reply, unsigned int* replyLength,
                                  unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardGetChildDFsApdu(p2); },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardGetSerialNumber(void* talker, unsigned char smMode, unsigned char* reply,
                                      unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardGetSerialNumberApdu(); },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardPutData(void* talker, unsigned char smMode, unsigned char tag,
                              unsigned char* data, unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardPutDataApdu(tag, data, length); },
               NoReply());
}

QOR_EXPORT int CNSCardGetData(void* talker, unsigned char smMode, unsigned short tag,
                              unsigned char* reply, unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardGetDataApdu(tag); },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardGetChallenge(void* talker, unsigned char smMode, unsigned char* reply,
                                   unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardGetChallengeApdu(*replyLength); },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardEraseRecord(void* talker, unsigned char smMode, unsigned char record,
                                  unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardEraseRecordApdu(record); }, NoReply());
}

QOR_EXPORT int CNSCardUpdateRecord(void* talker, unsigned char smMode, unsigned char record,
                                   unsigned char* data, unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardUpdateRecordApdu(record, data, length); },
               NoReply());
}

QOR_EXPORT int CNSCardAppendTLVRecord(void* talker, unsigned char smMode, unsigned char tag,
                                      unsigned char* data, unsigned int length,
                                      unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardAppendTLVRecordApdu(tag, data, length); },
               NoReply());
}

QOR_EXPORT int CNSCardAppendRecord(void* talker, unsigned char smMode, unsigned char* data,
                                   unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) { return f.getCNSCardAppendRecordApdu(data, length); },
               NoReply());
}

QOR_EXPORT int CNSCardReadRecordNext(void* talker, unsigned char smMode, unsigned char tag,
                                     unsigned short expectedLength, unsigned char* reply,
                                     unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardReadRecordNextApdu(tag, expectedLength); },
               RecordReply{tag, reply, replyLength});
}

QOR_EXPORT int CNSCardReadRecord(void* talker, unsigned char smMode, unsigned char record,
                                 bool byIdentifier, unsigned short valueLength,
                                 unsigned char* reply, unsigned int* replyLength,
                                 unsigned short* sw)
{
    const unsigned short expected = RecordExpectedLength(valueLength);
    auto build = [&](IFactory& f) {
        return f.getCNSCardReadRecordApdu(record, byIdentifier, expected);
    };
    const bool present = reply != nullptr && replyLength != nullptr;
    if (byIdentifier)
        return Run(talker, smMode, sw, present, build, RecordReply{record, reply, replyLength});
    return Run(talker, smMode, sw, present, build, DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardReadBinary(void* talker, unsigned char smMode, unsigned short offset,
                                 unsigned short length, unsigned char* reply,
                                 unsigned int* replyLength, unsigned short* sw)
{
    return Run(talker, smMode, sw, reply != nullptr && replyLength != nullptr,
               [&](IFactory& f) { return f.getCNSCardReadBinaryApdu(offset, length); },
               DataReply{reply, replyLength});
}

QOR_EXPORT int CNSCardUpdateBinary(void* talker, unsigned char smMode, unsigned char flag,
                                   unsigned short offset, unsigned char* data,
                                   unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(data, length),
               [&](IFactory& f) {
                   return f.getCNSCardUpdateBinaryApdu(flag, offset, data, length);
               },
               NoReply());
}

QOR_EXPORT int CNSCardDeleteDF(void* talker, unsigned char smMode, unsigned char* dfId,
                               unsigned int length, unsigned short* sw)
{
    return Run(talker, smMode, sw, Present(dfId, length),
               [&](IFactory& f) { return f.getCNSCardDeleteDFApdu(dfId, length); }, NoReply());
}

QOR_EXPORT int CNSCardDeleteBSO(void* talker, unsigned char smMode, unsigned short bsoId,
                                unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardDeleteBSOApdu(bsoId); }, NoReply());
}

QOR_EXPORT int CNSCardDeleteFile(void* talker, unsigned char smMode, unsigned short fileId,
                                 unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardDeleteFileApdu(fileId); }, NoReply());
}

QOR_EXPORT int CNSCardSelectParent(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardSelectParentApdu(); }, NoReply());
}

QOR_EXPORT int CNSCardSelectWithPath(void* talker, unsigned char smMode, unsigned char* path,
                                     unsigned int length, unsigned char* reply,
                                     unsigned int* replyLength, unsigned short* sw)
{
    const unsigned char responseType = SelectResponseType(reply, replyLength);
    return Run(talker, smMode, sw, Present(path, length),
               [&](IFactory& f) {
                   return f.getCNSCardSelectWithPathApdu(path, length, responseType);
               },
               OptionalReply{reply, replyLength});
}

QOR_EXPORT int CNSCardSelectByName(void* talker, unsigned char smMode, unsigned char* name,
                                   unsigned int length, unsigned char* reply,
                                   unsigned int* replyLength, unsigned short* sw)
{
    const unsigned char responseType = SelectResponseType(reply, replyLength);
    return Run(talker, smMode, sw, Present(name, length),
               [&](IFactory& f) {
                   return f.getCNSCardSelectByNameApdu(name, length, responseType);
               },
               OptionalReply{reply, replyLength});
}

QOR_EXPORT int CNSCardSelect(void* talker, unsigned char smMode, unsigned short fileId,
                             unsigned char* reply, unsigned int* replyLength, unsigned short* sw)
{
    const unsigned char responseType = SelectResponseType(reply, replyLength);
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardSelectApdu(fileId, responseType); },
               OptionalReply{reply, replyLength});
}

QOR_EXPORT int CNSCardSelectBSO(void* talker, unsigned char smMode, unsigned short bsoId,
                                unsigned char* reply, unsigned int* replyLength,
                                unsigned short* sw)
{
    const unsigned char responseType = SelectResponseType(reply, replyLength);
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardSelectBSOApdu(bsoId, responseType); },
               OptionalReply{reply, replyLength});
}

QOR_EXPORT int CNSCardSelectKey(void* talker, unsigned char smMode, unsigned short keyRef,
                                unsigned short* sw)
{
    return Run(talker, smMode, sw, true,
               [&](IFactory& f) { return f.getCNSCardSelectKeyApdu(keyRef); }, NoReply());
}

QOR_EXPORT int CNSCardSelectMF(void* talker, unsigned char smMode, unsigned short* sw)
{
    return Run(talker, smMode, sw, true, [&](IFactory& f) { return f.getCNSCardSelectMFApdu(); },
               NoReply());
}
