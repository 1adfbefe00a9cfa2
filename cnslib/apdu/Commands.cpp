// The base of the command classes, and the commands that select, read and
// write files and records, handle data objects, random numbers and the
// security state, create files and set access conditions.
#include "cnslib/apdu/Commands.h"

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/CommandBody.h"

using namespace CNSLib::body;

// ---- base --------------------------------------------------------------------

CommandApduBase::CommandApduBase(const CNSLib::CommandDescriptor& descriptor,
                                 unsigned char p1Argument, unsigned char p2Argument)
    : Apdu(descriptor.cla, descriptor.ins, descriptor.p1.build(p1Argument),
           descriptor.p2.build(p2Argument))
{
}

// Only the descriptor's fixed log line is appended; this method passes none of the command's
// arguments or data field to appendLogLine, which gets the caller's buffer, running length and
// capacity.
void CommandApduBase::printCmd(unsigned char* log, unsigned int* logLen, unsigned int logCapacity)
{
    appendLogLine(descriptor().logLine, log, logLen, logCapacity);
}

// The argument means something different under each rule: it is ignored by None and Response, is
// the Le value for Length, a response type for ResponseIfAsked, a reply flag for TwoIfAsked and an
// algorithm number for ByAlgorithm. Commands whose rule ignores it call applyLe() with the default
// 0.
void CommandApduBase::applyLe(unsigned int argument)
{
    switch (descriptor().le) {
    case CNSLib::LeRule::None:
        break;
    case CNSLib::LeRule::Length:
        setLe(argument);
        break;
    case CNSLib::LeRule::Response:
        setNeedResponse();
        break;
    case CNSLib::LeRule::ResponseIfAsked:
        // Only response type 4 asks for a response; any other type leaves the command without Le.
        if (argument == 4)
            setNeedResponse();
        break;
    case CNSLib::LeRule::TwoIfAsked:
        // Any non-zero flag, e.g. 1 or 0x80, gives Le 2; a flag of 0 sends no Le.
        if (argument != 0)
            setLe(2);
        break;
    // Algorithms 1 and 5 get Le 20 and algorithm 4 gets Le 32; every other value falls back to
    // setNeedResponse rather than a fixed Le.
    case CNSLib::LeRule::ByAlgorithm:
        if (argument == 1 || argument == 5)
            setLe(20);
        else if (argument == 4)
            setLe(32);
        else
            setNeedResponse();
        break;
    }
}

// A composed body is written into the Apdu's own work buffer, so the writer is bounded by
// kWorkBufferSize.
Writer CommandApduBase::workBody()
{
    return Writer(workBuffer(), kWorkBufferSize);
}

void CommandApduBase::sendBody(const Writer& body)
{
    // Only the written prefix of the work buffer, body.size() bytes, becomes the data field.
    setOutData(body.data(), body.size());
}

// ---- selection -----------------------------------------------------------------

CNSCardSelectMFApdu::CNSCardSelectMFApdu()
{
}

CNSCardSelectParentApdu::CNSCardSelectParentApdu()
{
}

namespace {

// A two-byte identifier as the whole body.
void identifier(Writer& w, unsigned short id)
{
    // Select, select-BSO and both delete commands use this recipe, so the id goes out as one bare
    // word with no tag or length byte.
    w.word(id);
}

}  // namespace

CNSCardSelectApdu::CNSCardSelectApdu(unsigned short fileId, unsigned char responseType)
{
    composeBody(identifier, fileId);
    applyLe(responseType);
}

CNSCardSelectBSOApdu::CNSCardSelectBSOApdu(unsigned short objectId, unsigned char responseType)
{
    composeBody(identifier, objectId);
    applyLe(responseType);
}

CNSCardSelectKeyApdu::CNSCardSelectKeyApdu(unsigned short keyId)
{
    // Unlike the select commands, the key id is wrapped as a tag-83, length-2 object, so the body
    // is four bytes: 83 02 and then the id word.
    composeBody([keyId](Writer& w) {
        w.byte(0x83);
        w.byte(0x02);
        w.word(keyId);
    });
}

CNSCardSelectWithPathApdu::CNSCardSelectWithPathApdu(const unsigned char* path,
                                                     unsigned int pathLen,
                                                     unsigned char responseType)
{
    // The path is written into the work buffer through the copied recipe instead of being handed
    // over with setBody; select-by-name below does the same with the name.
    composeBody(copied, path, pathLen);
    applyLe(responseType);
}

CNSCardSelectByNameApdu::CNSCardSelectByNameApdu(const unsigned char* name, unsigned int nameLen,
                                                 unsigned char responseType)
{
    composeBody(copied, name, nameLen);
    applyLe(responseType);
}

// ---- transparent and record files -------------------------------------------------

CNSCardReadBinaryApdu::CNSCardReadBinaryApdu(unsigned short offset, unsigned short length)
    : CommandApdu(HiByte(offset), LoByte(offset))
{
    // The length is the applyLe argument; the initializer has already split the offset into P1 and
    // P2 arguments, e.g. offset 0x0123 gives 01 and 23.
    applyLe(length);
}

CNSCardUpdateBinaryApdu::CNSCardUpdateBinaryApdu(unsigned char replyFlag, unsigned short offset,
                                                 const unsigned char* data, unsigned int dataLen)
    : CommandApdu(HiByte(offset), LoByte(offset))
{
    // Bit 15 would be read as a short-file-identifier marker: writing at the
    // offset without it would hit the wrong place.
    require(offset <= 0x7FFF);
    composeBody(copied, data, dataLen);
    applyLe(replyFlag);
}

// firstOccurrence chooses the P2 argument 00, otherwise 04.
CNSCardReadRecordApdu::CNSCardReadRecordApdu(unsigned char record, bool firstOccurrence,
                                             unsigned short length)
    : CommandApdu(record, firstOccurrence ? 0x00 : 0x04)
{
    applyLe(length);
}

// The unnamed byte is accepted and dropped; only the length reaches the command.
CNSCardReadRecordNextApdu::CNSCardReadRecordNextApdu(unsigned char, unsigned short length)
{
    applyLe(length);
}

CNSCardUpdateRecordApdu::CNSCardUpdateRecordApdu(unsigned char record, const unsigned char* data,
                                                 unsigned int dataLen)
    : CommandApdu(record)
{
    composeBody(copied, data, dataLen);
}

CNSCardAppendRecordApdu::CNSCardAppendRecordApdu(const unsigned char* data, unsigned int dataLen)
{
    // The caller's pointer goes straight to setOutData without passing through the work buffer.
    setBody(data, dataLen);
}

CNSCardAppendTLVRecordApdu::CNSCardAppendTLVRecordApdu(unsigned char tag,
                                                       const unsigned char* value,
                                                       unsigned int valueLen)
{
    // One length byte; FF would announce a three-byte length.
    composeBody([&](Writer& w) { w.shortField(tag, value, valueLen, 254); });
}

CNSCardEraseRecordApdu::CNSCardEraseRecordApdu(unsigned char record) : CommandApdu(record)
{
}

// ---- data objects, challenge, random and security state ------------------------------

CNSCardGetDataApdu::CNSCardGetDataApdu(unsigned short number) : CommandApdu(0, LoByte(number))
{
    // Only LoByte(number) reaches P2, so numbers that differ only in the high byte, e.g. 0x0142
    // and 0x0042, build the same command.
    applyLe();
}

CNSCardPutDataApdu::CNSCardPutDataApdu(unsigned char number, const unsigned char* data,
                                       unsigned int dataLen)
    : CommandApdu(0, number)
{
    setBody(data, dataLen);
}

CNSCardGetSerialNumberApdu::CNSCardGetSerialNumberApdu()
{
    applyLe();
}

// The caller's byte is the P2 argument as it stands, with a P1 argument of 0; the child-DF command
// below works the same way.
CNSCardGetChildEFsApdu::CNSCardGetChildEFsApdu(unsigned char p2) : CommandApdu(0, p2)
{
    applyLe();
}

CNSCardGetChildDFsApdu::CNSCardGetChildDFsApdu(unsigned char p2) : CommandApdu(0, p2)
{
    applyLe();
}

CNSCardGetChallengeApdu::CNSCardGetChallengeApdu(unsigned int length)
{
    applyLe(length);
}

// The one-byte length limits this form to 255, while CNSCardGetChallenge takes an unsigned int.
GetChallengeApdu::GetChallengeApdu(unsigned char length)
{
    applyLe(length);
}

CNSCardGiveRandomApdu::CNSCardGiveRandomApdu(const unsigned char* random, unsigned int count)
{
    setBody(random, count);
}

CNSCardClearSecurityStatusApdu::CNSCardClearSecurityStatusApdu(unsigned char p1,
                                                               const unsigned char* data,
                                                               unsigned int dataLen)
    : CommandApdu(p1)
{
    // With null or empty data, only the header with the p1 argument is sent.
    setBodyIfAny(data, dataLen);
}

CardOSResetSecurityStatusApdu::CardOSResetSecurityStatusApdu()
{
}

// ---- life cycle and deletion -----------------------------------------------------------

CNSCardActivateApdu::CNSCardActivateApdu()
{
}

CNSCardDeactivateApdu::CNSCardDeactivateApdu()
{
}

CNSCardEraseCardApdu::CNSCardEraseCardApdu()
{
}

CNSCardDeleteFileApdu::CNSCardDeleteFileApdu(unsigned short fileId)
{
    // Zero is tested here, so in that case no data field is sent at all, rather than an id of 00
    // 00.
    if (fileId != 0)
        composeBody(identifier, fileId);
}

CNSCardDeleteBSOApdu::CNSCardDeleteBSOApdu(unsigned short objectId)
{
    // Unlike DeleteFile, object id 0 is still sent as two bytes.
    composeBody(identifier, objectId);
}

// The P1 test matches setBodyIfAny's test, so P1 and data field always agree: a non-null name of
// length 0 gives P1 argument 00 and no data.
CNSCardDeleteDFApdu::CNSCardDeleteDFApdu(const unsigned char* name, unsigned int nameLen)
    : CommandApdu((name != nullptr && nameLen != 0) ? 0x04 : 0x00)
{
    setBodyIfAny(name, nameLen);
}

// ---- file and object creation, access conditions -----------------------------------------

namespace {

// The FCP template of a DF; its length byte is known at the end.
void dedicatedFile(Writer& w, unsigned short fileId, unsigned int size, unsigned char proprietary,
                   const unsigned char* name, unsigned int nameLen, const unsigned char* sm,
                   const unsigned char* ac)
{
    w.byte(0x62);
    // A placeholder length byte, overwritten at the end once every field has been written.
    w.byte(0x00);
    w.byte(0x81);
    // A non-zero size goes under tag 81 as four bytes, high word first, e.g. 0x00012345 gives the
    // words 0001 and 2345; a zero size writes a two-byte zero instead.
    if (size != 0) {
        w.byte(0x04);
        w.word(size >> 16);
        w.word(size & 0xFFFF);
    } else {
        w.byte(0x02);
        w.word(0);
    }
    // Tag 82 carries three fixed bytes for a DF, whereas elementaryFile takes the descriptor byte
    // and record length from the caller.
    w.byte(0x82);
    w.byte(0x03);
    w.byte(0x38);
    w.byte(0x00);
    w.byte(0x00);
    w.byte(0x83);
    w.byte(0x02);
    w.word(fileId);
    // The name under tag 84 is written only when it is non-null and non-empty.
    if (name != nullptr && nameLen != 0)
        w.shortField(0x84, name, nameLen);
    w.byte(0x85);
    w.byte(0x01);
    w.byte(proprietary);
    // Access conditions come before SM conditions here, the reverse of the order in the two
    // manage-AC bodies.
    accessConditions(w, ac);
    smConditions(w, sm, kFileSmLength);
    // The template length excludes the 62 tag and the length byte itself, hence size - 2; e.g. a
    // 40-byte body writes 38 at position 1.
    require(w.size() - 2 <= 255);
    w.at(1) = static_cast<unsigned char>(w.size() - 2);
}

}  // namespace

CNSCardCreateDFApdu::CNSCardCreateDFApdu(unsigned short fileId, unsigned int size,
                                         unsigned char proprietary, const unsigned char* name,
                                         unsigned int nameLen, const unsigned char* sm,
                                         const unsigned char* ac)
{
    composeBody(dedicatedFile, fileId, size, proprietary, name, nameLen, sm, ac);
}

namespace {

// The FCP template shared by the binary and record file creation.
void elementaryFile(Writer& w, unsigned short fileId, unsigned short size,
                    unsigned char descriptorByte, unsigned char recordLength,
                    unsigned char proprietary, const unsigned char* sm, const unsigned char* ac)
{
    w.byte(0x62);
    // This length byte is a fixed 0x35, not patched as in dedicatedFile, so any change to the
    // fields below, or to what accessConditions and smConditions write, must keep 53 bytes after
    // this byte.
    w.byte(0x35);
    w.byte(0x80);
    w.byte(0x02);
    w.word(size);
    w.byte(0x82);
    w.byte(0x03);
    // The binary EF passes descriptor byte 01 and record length 00 here; the record file passes
    // the caller's values.
    w.byte(descriptorByte);
    w.byte(0x00);
    w.byte(recordLength);
    w.byte(0x83);
    w.byte(0x02);
    w.word(fileId);
    w.byte(0x85);
    w.byte(0x01);
    w.byte(proprietary);
    accessConditions(w, ac);
    smConditions(w, sm, kFileSmLength);
}

}  // namespace

CNSCreateBinaryEFApdu::CNSCreateBinaryEFApdu(unsigned short fileId, unsigned short size,
                                             unsigned char proprietary, const unsigned char* sm,
                                             const unsigned char* ac)
{
    composeBody(elementaryFile, fileId, size, 0x01, 0x00, proprietary, sm, ac);
}

CNSCardCreateRecordApdu::CNSCardCreateRecordApdu(unsigned short fileId,
                                                 unsigned char descriptorByte,
                                                 unsigned short size, unsigned char recordLength,
                                                 unsigned char proprietary,
                                                 const unsigned char* sm, const unsigned char* ac)
{
    composeBody(elementaryFile, fileId, size, descriptorByte, recordLength, proprietary, sm, ac);
}

CNSCardCreateLogicalObjectApdu::CNSCardCreateLogicalObjectApdu(
    unsigned char objectId, const unsigned char* entries, const unsigned char* joiners,
    unsigned short entryCount, const unsigned char* sm, const unsigned char* ac)
{
    // 2n - 1 bytes under one length byte.
    require(entryCount >= 1 && entryCount <= 127);
    // Joiners may be null only with a single entry, because the loop below never reads them when n
    // is 1.
    require(entries != nullptr && (entryCount == 1 || joiners != nullptr));
    composeBody([&](Writer& w) {
        // Every logical object uses this same fixed descriptor; createdObject writes it with class
        // 00 and the caller's id before the 8F field.
        static const unsigned char kDescriptor[8] = {0x02, 0x0F, 0x7F, 0x0F,
                                                     0xFF, 0xFF, 0x00, 0x00};
        createdObject(w, 0x00, objectId, kDescriptor, sm, ac);
        w.byte(0x8F);
        // With 3 entries this length is 5; with 127 it is 253, and the 127 bound keeps it within
        // one byte.
        w.byte(2u * entryCount - 1);
        w.byte(entries[0]);
        // Each later entry is followed by the joiner before it, so with 3 entries the bytes run
        // e0, e1, j0, e2, j1.
        for (unsigned int i = 1; i < entryCount; ++i) {
            w.byte(entries[i]);
            w.byte(joiners[i - 1]);
        }
    });
}

CNSCardManageACApdu::CNSCardManageACApdu(const unsigned char* name, unsigned int nameLen,
                                         const unsigned char* sm, const unsigned char* ac)
{
    composeBody([&](Writer& w) {
        if (name != nullptr && nameLen != 0)
            w.shortField(0x84, name, nameLen);
        // SM conditions precede access conditions here, unlike the create templates.
        smConditions(w, sm, kFileSmLength);
        accessConditions(w, ac);
    });
}

CNSCardManageACBSOApdu::CNSCardManageACBSOApdu(unsigned char objectClass, unsigned char objectId,
                                               const unsigned char* sm, const unsigned char* ac)
{
    composeBody([&](Writer& w) {
        w.byte(0x83);
        w.byte(0x02);
        // Class and id go out as two separate bytes under tag 83, length 2, not as one word.
        w.byte(objectClass);
        w.byte(objectId);
        // Objects use the shorter kObjectSmLength block instead of kFileSmLength.
        smConditions(w, sm, kObjectSmLength);
        accessConditions(w, ac);
    });
}
