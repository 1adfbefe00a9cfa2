// The card's file system: selection and control information, transparent and
// record files, data objects, child listings, life cycle, creation, deletion
// and access-condition management.
#include "cardsim/Card.h"
#include "cardsim/CardInternal.h"

#include <algorithm>

namespace CardSim {

using namespace Internal;
using CNSLib::CommandId;

namespace {

// The most bytes a single record may hold. It is checked by fitsFile for every record written and,
// in onCreateFile, against the declared length of fixed-length records. APPEND RECORD also uses
// 254 as a separate cap on how many records a linear file may hold.
constexpr size_t kMaxRecord = 254;

// What a GET DATA of the card's own objects answers (the rest are stored).
constexpr uint16_t kFreeMemoryObject = 0x0116;
constexpr uint16_t kCapabilitiesObject = 0x0117;
constexpr uint16_t kSerialNumberObject = 0x0181;

// PUT DATA refuses these identifiers with ConditionsNotSatisfied. Of them, only the free-memory
// object is computed when read; GET DATA looks up all the others in the stored data objects like
// any other identifier.
bool cardOwnObject(uint16_t id)
{
    return id == kFreeMemoryObject || id == kCapabilitiesObject || id == 0x0118 || id == 0x0120 ||
           id == kSerialNumberObject;
}

// The bytes a record file holds: the sum of its record lengths, with no per-record overhead. For
// records of 5, 8 and 3 bytes this gives 16, which the record commands compare against the file's
// size.
size_t recordBytes(const CardFile& f)
{
    size_t n = 0;
    for (const Bytes& r : f.records)
        n += r.size();
    return n;
}

}  // namespace

// ---- control information -----------------------------------------------------------

Bytes Card::fci(const CardFile& f) const
{
    // The TLVs are gathered into in first, so that the 6F template's one-byte length can be taken
    // from in.size() at the end.
    Bytes in;
    if (f.isDF()) {
        // DF size as two big-endian bytes, clamped so that a DF declared with a 4-byte size larger
        // than 0xFFFF reports 0xFFFF. For example, 4096 is reported as 10 00.
        appendTlv(in, 0x81, {uint8_t(std::min<size_t>(f.size, 0xFFFF) >> 8),
                             uint8_t(std::min<size_t>(f.size, 0xFFFF))});
        appendTlv(in, 0x82, {0x38});
        appendTlv(in, 0x83, {uint8_t(f.fid >> 8), uint8_t(f.fid)});
        if (!f.name.empty()) {
            // Names go out in a 16-byte field, zero-filled.
            Bytes name = f.name;
            if (name.size() < 16)
                name.resize(16, 0);
            appendTlv(in, 0x84, name);
        }
        appendTlv(in, 0x86, Bytes(f.ac.begin(), f.ac.end()));
        // Security-mode bytes are always reported as exactly 24 bytes: shorter values are
        // zero-filled and longer ones are cut.
        Bytes sm = f.sm;
        sm.resize(24, 0);
        appendTlv(in, 0xCB, sm);
        // Number of EFs and of objects, first EF, first object.
        size_t efs = 0;
        // efs++ == 0 is true only for the first non-DF child, so firstEf keeps the identifier of
        // the first EF in child order. For children DF 5000, EF 0001 and EF 0002, the result is
        // efs = 2 and firstEf = 0001.
        uint16_t firstEf = 0;
        for (const auto& c : f.children)
            if (!c->isDF() && efs++ == 0)
                firstEf = c->fid;
        Bytes chain;
        put16(chain, efs);
        put16(chain, f.objects.size());
        put16(chain, firstEf);
        put16(chain, f.objects.empty() ? 0 : f.objects.front()->id);
        appendTlv(in, 0xA5, chain);
        // Total and free memory of the card, 32 bits each.
        const size_t total = m_state.totalMemory, free = m_state.freeMemory();
        // Both values are written as 32-bit big-endian numbers, total first and then free. Free
        // memory is computed when the FCI is built, so it reflects every file and object created
        // so far.
        appendTlv(in, 0x87, {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8),
                             uint8_t(total), uint8_t(free >> 24), uint8_t(free >> 16),
                             uint8_t(free >> 8), uint8_t(free)});
    } else {
        // EF size as two bytes. The descriptor TLV carries the file descriptor byte, a zero and
        // the record length, which is zero for transparent files.
        appendTlv(in, 0x80, {uint8_t(f.size >> 8), uint8_t(f.size)});
        appendTlv(in, 0x82, {f.descriptor, 0x00, f.recordLength});
        appendTlv(in, 0x83, {uint8_t(f.fid >> 8), uint8_t(f.fid)});
        appendTlv(in, 0x85, {f.proprietary});
        appendTlv(in, 0x86, Bytes(f.ac.begin(), f.ac.end()));
        Bytes sm = f.sm;
        sm.resize(24, 0);
        appendTlv(in, 0xCB, sm);
        // The next EF of the same DF, 0 after the last.
        uint16_t next = 0;
        bool seen = false;
        // seen becomes true only after the file itself has been passed, so the loop picks the
        // first later sibling that is not a DF. DFs between the two EFs are skipped, and the last
        // EF reports 0.
        for (const auto& c : f.parent->children) {
            if (seen && !c->isDF()) {
                next = c->fid;
                break;
            }
            seen = seen || c.get() == &f;
        }
        appendTlv(in, 0xA5, {uint8_t(next >> 8), uint8_t(next)});
    }
    // The life-cycle byte follows ISO 7816-4: 05 for an activated file and 04 for a deactivated
    // one.
    appendTlv(in, 0x8A, {uint8_t(f.active ? 0x05 : 0x04)});
    // The one-byte length limits the template to 255 bytes of content.
    Bytes out{0x6F, uint8_t(in.size())};
    out.insert(out.end(), in.begin(), in.end());
    return out;
}

Bytes Card::fci(const CardFile& df, const SecurityObject& o) const
{
    // FCI of a security object. Tag 80 carries the length of its value, and tag 83 carries its
    // identifier in place of a file identifier.
    Bytes in;
    appendTlv(in, 0x80, {uint8_t(o.value.size() >> 8), uint8_t(o.value.size())});
    appendTlv(in, 0x83, {uint8_t(o.id >> 8), uint8_t(o.id)});
    appendTlv(in, 0x86, Bytes(o.ac.begin(), o.ac.end()));
    Bytes sm = o.sm;
    sm.resize(24, 0);
    appendTlv(in, 0xCB, sm);
    // The descriptor is padded to 8 bytes so that the fixed slices below never run past its end.
    // Bytes 0 to 2 go into tag 8B and bytes 4 to 7 into A5; byte 3 is not reported.
    Bytes d = o.descriptor;
    d.resize(8, 0);
    appendTlv(in, 0x8B, Bytes(d.begin(), d.begin() + 3));
    // Next object of the DF, then the descriptor's usage bytes, then the try
    // counter (limit, used).
    uint16_t next = 0;
    for (size_t i = 0; i < df.objects.size(); ++i)
        if (df.objects[i].get() == &o && i + 1 < df.objects.size())
            next = df.objects[i + 1]->id;
    Bytes a5;
    put16(a5, next);
    put16(a5, o.id);
    put16(a5, o.value.size());
    a5.insert(a5.end(), d.begin() + 4, d.begin() + 8);
    put16(a5, o.allocated);
    a5.push_back(o.tryLimit);
    // The count of tries used, kept from going negative. With a limit of 3 and 1 try left it is 2;
    // with 5 left and a limit of 3 it is 0.
    a5.push_back(uint8_t(o.tryLimit - std::min(o.triesLeft, o.tryLimit)));
    appendTlv(in, 0xA5, a5);
    appendTlv(in, 0x8A, {0x05});
    Bytes out{0x6F, uint8_t(in.size())};
    out.insert(out.end(), in.begin(), in.end());
    return out;
}

// ---- selection ---------------------------------------------------------------------

uint16_t Card::selectResult(CardFile* target)
{
    // Selecting an EF makes its parent the current DF. The current security object is dropped only
    // when the current DF actually changes, so reselecting within the same DF keeps it.
    CardState& s = m_state;
    if (target->isDF()) {
        if (s.currentDF != target)
            s.currentObject = nullptr;
        s.currentDF = target;
        s.currentEF = nullptr;
    } else {
        if (s.currentDF != target->parent)
            s.currentObject = nullptr;
        s.currentDF = target->parent;
        s.currentEF = target;
    }
    // Every selection restarts record navigation, so a following READ RECORD with P1 = 0 finds no
    // current record.
    s.recordPointer = 0;
    // A deactivated file is still selected, and the state above is updated; only the status word
    // tells the terminal that the file cannot be used.
    return usable(target) ? SW::OK : SW::Deactivated;
}

// Each variant resolves a target file, then the common tail marks it, updates the current state
// and returns the FCI when Le is present. SELECT of a security object is the exception: it returns
// early and changes only the current object.
Card::Reply Card::onSelect(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    CardFile* target = nullptr;
    switch (rq.first()) {
    case CommandId::CNSCardSelectMF:
        target = s.mf.get();
        break;
    case CommandId::CNSCardSelectParent:
        if (!s.currentDF || !s.currentDF->parent)
            return {{}, SW::FileNotFound};
        target = s.currentDF->parent;
        break;
    case CommandId::CNSCardSelect: {
        if (cmd.data.size() != 2)
            return {{}, SW::WrongLength};
        // With a current DF of 5000 under the MF, FID 5001 is searched first among 5000's children
        // and then among the MF's children (the siblings of 5000). Files deeper down or in other
        // branches are not found this way.
        const uint16_t fid = get16(cmd.data, 0);
        CardFile* df = s.currentDF;
        // The MF, the current DF, its children, its parent and the parent's
        // children, in this order.
        if (fid == 0x3F00)
            target = s.mf.get();
        else if (df && df->fid == fid)
            target = df;
        else if (df && (target = df->child(fid)) != nullptr)
            ;
        else if (df && df->parent && df->parent->fid == fid)
            target = df->parent;
        else if (df && df->parent)
            target = df->parent->child(fid);
        break;
    }
    case CommandId::CNSCardSelectBSO: {
        if (cmd.data.size() != 2)
            return {{}, SW::WrongLength};
        // Looked up through the current DF; findObject decides whether objects of ancestor DFs
        // also count. The FCI is built with the object's own owner DF, which is what determines
        // the next-object field.
        SecurityObject* o = s.findObject(s.currentDF, get16(cmd.data, 0));
        if (!o)
            return {{}, SW::RefNotFound};
        s.currentObject = o;
        return {cmd.hasLe ? fci(*o->owner, *o) : Bytes(), SW::OK};
    }
    case CommandId::CNSCardSelectByName:
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        target = s.mf->findByName(cmd.data);
        break;
    case CommandId::CNSCardSelectWithPath: {
        // A path from the MF; the MF's own identifier may lead.
        if (cmd.data.empty() || cmd.data.size() % 2)
            return {{}, SW::WrongLength};
        std::vector<uint16_t> path;
        for (size_t i = 0; i < cmd.data.size(); i += 2)
            path.push_back(get16(cmd.data, i));
        // A leading 3F00 is dropped, so 3F00 5000 0001 and 5000 0001 name the same file.
        if (path.front() == 0x3F00)
            path.erase(path.begin());
        target = s.find(path);
        break;
    }
    default:
        return {{}, SW::WrongP1P2};
    }
    if (!target)
        return {{}, SW::FileNotFound};
    // touch runs before the status is decided, so even a file that turns out to be deactivated is
    // touched.
    touch(target);
    const uint16_t sw = selectResult(target);
    return {cmd.hasLe ? fci(*target) : Bytes(), sw};
}

// ---- transparent files -------------------------------------------------------------

// The current EF when it is a transparent file that may be used for op; else
// null, with the status word to answer in sw.
CardFile* Card::transparentEF(AC::Index op, uint16_t& sw) const
{
    // The checks run in a fixed order, which fixes the status word returned: a missing EF first,
    // then the wrong file kind, then a deactivated file, then missing access rights.
    CardFile* ef = m_state.currentEF;
    if (!ef)
        sw = SW::NoCurrentEF;
    else if (ef->kind != CardFile::Kind::Transparent)
        sw = SW::IncompatibleFile;
    else if (!usable(ef))
        sw = SW::ConditionsNotSatisfied;
    else if (!allowed(*ef, op))
        sw = SW::SecurityStatus;
    else
        return ef;
    return nullptr;
}

// A READ BINARY is refused here when bit 8 of P1 is set, because short file identifiers are not
// offered. Otherwise P1 and P2 together form the offset.
Card::Reply Card::onReadBinary(const Request& rq)
{
    const Command& cmd = rq.cmd;
    if (cmd.p1 & 0x80)
        return {{}, SW::WrongP1P2};  // short file identifiers are not offered
    touch(m_state.currentEF);
    uint16_t sw = SW::OK;
    CardFile* ef = transparentEF(AC::Read, sw);
    if (!ef)
        return {{}, sw};
    if (!cmd.hasLe)
        return {{}, SW::WrongLength};
    // A 15-bit offset from P1 and P2; for example, P1 = 01 and P2 = 20 give 288. An offset equal
    // to the content length is accepted and yields no data.
    const size_t offset = size_t(cmd.p1) << 8 | cmd.p2;
    if (offset > ef->content.size())
        return {{}, SW::OffsetOutside};
    const size_t available = ef->content.size() - offset;
    // An Le of 256 (short) or 65536 (extended) means "as much as there is". For content of 100
    // bytes at offset 90, Le = 256 returns 10 bytes with OK, while Le = 20 returns the same 10
    // bytes with EndOfFile.
    const bool wildcard = cmd.ne == (cmd.extended ? 65536u : 256u);
    const size_t n = std::min<size_t>(available, cmd.ne);
    Bytes data(ef->content.begin() + offset, ef->content.begin() + offset + n);
    if (!wildcard && cmd.ne > available)
        return {data, SW::EndOfFile};
    return {data, SW::OK};
}

// UPDATE BINARY overwrites bytes in place. The content never grows, because its length is fixed
// when the file is created.
Card::Reply Card::onUpdateBinary(const Request& rq)
{
    const Command& cmd = rq.cmd;
    touch(m_state.currentEF);
    uint16_t sw = SW::OK;
    CardFile* ef = transparentEF(AC::Update, sw);
    if (!ef)
        return {{}, sw};
    if (cmd.data.empty())
        return {{}, SW::WrongLength};
    const size_t offset = size_t(cmd.p1) << 8 | cmd.p2;
    if (offset > ef->content.size())
        return {{}, SW::OffsetOutside};
    // The data must fit between the offset and the end of the content. With 10 bytes of content
    // and an offset of 8, a 3-byte update is refused with WrongLength and nothing is written.
    if (cmd.data.size() > ef->content.size() - offset)
        return {{}, SW::WrongLength};
    std::copy(cmd.data.begin(), cmd.data.end(), ef->content.begin() + offset);
    return {{}, SW::OK};
}

// ---- record files ------------------------------------------------------------------

Card::Reply Card::onRecord(const Request& rq)
{
    // READ, UPDATE, APPEND and ERASE RECORD share the checks that follow. The record pointer in
    // CardState links these commands, and it is set by each successful read, update or append.
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    CardFile* ef = s.currentEF;
    touch(ef);
    // APPEND RECORD of a TLV record looks the same; the file decides.
    if (rq.is(CommandId::CNSCardAppendRecord))
        rq.chosen = CommandId::CNSCardAppendRecord;
    if (!ef)
        return {{}, SW::NoCurrentEF};
    if (!ef->isRecord())
        return {{}, SW::IncompatibleFile};
    if (!usable(ef))
        return {{}, SW::ConditionsNotSatisfied};
    std::vector<Bytes>& recs = ef->records;
    // Record number P1 (0: the current record), 1-based; 0 when absent.
    auto byNumber = [&](uint8_t p1) -> size_t {
        // P1 = 0 uses the record pointer, and record numbers start at 1. With 3 records and a
        // pointer of 0 (just after a selection), P1 = 0 gives 0, which the callers answer with
        // RecordNotFound.
        const size_t n = p1 ? p1 : s.recordPointer;
        return n >= 1 && n <= recs.size() ? n : 0;
    };
    // A record the file takes: 1 to kMaxRecord bytes, in a fixed-length file
    // exactly the record length.
    auto fitsFile = [&](const Bytes& r) {
        // In a fixed-length file of record length 10, only 10-byte records pass. In a
        // variable-length file, any length from 1 to 254 passes.
        return !r.empty() && r.size() <= kMaxRecord &&
               (!ef->fixedRecords() || r.size() == ef->recordLength);
    };
    // A TLV record: tag, length, and as many bytes as the length says.
    auto wellFormedTlv = [](const Bytes& r) { return r.size() >= 2 && r[1] == r.size() - 2; };

    switch (rq.first()) {
    case CommandId::CNSCardReadRecord:
    case CommandId::CNSCardReadRecordNext: {
        if (!allowed(*ef, AC::Read))
            return {{}, SW::SecurityStatus};
        if (!cmd.hasLe)
            return {{}, SW::WrongLength};
        size_t n = 0;
        // P2 04 reads by number and P2 02 reads the next record after the pointer. Any other P2
        // reads the first record, counted from record 1, whose first byte equals P1.
        if (cmd.p2 == 0x04) {
            n = byNumber(cmd.p1);
        } else if (cmd.p2 == 0x02) {
            // The next record (with P1 non-zero: the next one with that tag).
            for (size_t i = s.recordPointer + 1; i <= recs.size() && !n; ++i)
                if (cmd.p1 == 0 || (!recs[i - 1].empty() && recs[i - 1][0] == cmd.p1))
                    n = i;
        } else {
            // The first record whose tag (first byte) is P1.
            for (size_t i = 1; i <= recs.size() && !n; ++i)
                if (!recs[i - 1].empty() && recs[i - 1][0] == cmd.p1)
                    n = i;
        }
        if (!n)
            return {{}, SW::RecordNotFound};
        // The record that was read becomes the current record, so repeated P2 = 02 reads walk
        // through the file.
        s.recordPointer = n;
        return {recs[n - 1], SW::OK};
    }
    case CommandId::CNSCardUpdateRecord: {
        if (!allowed(*ef, AC::Update))
            return {{}, SW::SecurityStatus};
        const size_t n = byNumber(cmd.p1);
        if (!n)
            return {{}, SW::RecordNotFound};
        if (!fitsFile(cmd.data))
            return {{}, SW::WrongLength};
        if (ef->tlvRecords() && !wellFormedTlv(cmd.data))
            return {{}, SW::WrongData};
        // The file size must hold the new record in place of the old one. With size 30, 25 bytes
        // in use and an old record of 5 bytes, a new record may be at most 10 bytes long.
        if (recordBytes(*ef) - recs[n - 1].size() + cmd.data.size() > ef->size)
            return {{}, SW::FileFull};
        recs[n - 1] = cmd.data;
        s.recordPointer = n;
        return {{}, SW::OK};
    }
    case CommandId::CNSCardAppendRecord:
    case CommandId::CNSCardAppendTLVRecord: {
        if (!allowed(*ef, AC::Append))
            return {{}, SW::SecurityStatus};
        if (!fitsFile(cmd.data))
            return {{}, SW::WrongLength};
        if (ef->tlvRecords()) {
            rq.chosen = CommandId::CNSCardAppendTLVRecord;
            if (!wellFormedTlv(cmd.data))
                return {{}, SW::WrongData};
        } else {
            rq.chosen = CommandId::CNSCardAppendRecord;
        }
        // A cyclic file is first checked only against its whole size, since older records are
        // dropped to make room for the new one.
        if (ef->cyclic()) {
            if (cmd.data.size() > ef->size)
                return {{}, SW::FileFull};
            // The newest record is record 1; the oldest go when it is full.
            recs.insert(recs.begin(), cmd.data);
            // With size 20 and records of 8 and 8 bytes, appending 8 bytes gives 24, so the oldest
            // record is dropped, leaving 16 bytes. The loop stops before the new record at the
            // front could be dropped, because it is known to fit.
            while (recordBytes(*ef) > ef->size)
                recs.pop_back();
            s.recordPointer = 1;
            return {{}, SW::OK};
        }
        // A linear file stops at its size or at 254 records, whichever comes first. The appended
        // record becomes the current one.
        if (recordBytes(*ef) + cmd.data.size() > ef->size || recs.size() >= 254)
            return {{}, SW::FileFull};
        recs.push_back(cmd.data);
        s.recordPointer = recs.size();
        return {{}, SW::OK};
    }
    case CommandId::CNSCardEraseRecord: {
        if (!allowed(*ef, AC::Update))
            return {{}, SW::SecurityStatus};
        const size_t n = byNumber(cmd.p1);
        if (!n)
            return {{}, SW::RecordNotFound};
        // Records after the erased one move down one number, and the pointer is reset because its
        // old number may now name a different record.
        recs.erase(recs.begin() + long(n - 1));
        s.recordPointer = 0;
        return {{}, SW::OK};
    }
    default:
        return {{}, SW::InsNotSupported};
    }
}

// ---- challenge, random, chained replies --------------------------------------------

Card::Reply Card::onGetChallenge(const Request& rq)
{
    // The challenge is kept in the secure-messaging state and marked valid, so that a later
    // command can use it; the same bytes go back to the terminal.
    const Command& cmd = rq.cmd;
    if (!cmd.hasLe || cmd.ne > 256)
        return {{}, SW::WrongLength};
    m_state.sm.challenge = CardCrypto::randomBytes(cmd.ne);
    m_state.sm.challengeValid = true;
    return {m_state.sm.challenge, SW::OK};
}

// The terminal's random, from 1 to 128 bytes, is stored and marked valid beside the card's
// challenge.
Card::Reply Card::onGiveRandom(const Request& rq)
{
    const Command& cmd = rq.cmd;
    if (cmd.data.empty() || cmd.data.size() > 128)
        return {{}, SW::WrongLength};
    m_state.sm.random = cmd.data;
    m_state.sm.randomValid = true;
    return {{}, SW::OK};
}

// Serves a reply that was too long for one response in chunks of at most Le bytes. While bytes
// remain, the status is 61xx with the remaining count. Once the last chunk is sent, the reply's
// stored status word is returned and reset to OK.
Card::Reply Card::onGetResponse(const Command& cmd)
{
    if (cmd.p1 || cmd.p2)
        return {{}, SW::WrongP1P2};
    Bytes& pending = m_state.pendingResponse;
    if (pending.empty())
        return {{}, SW::ConditionsNotSatisfied};
    if (!cmd.hasLe)
        return {{}, SW::WrongLength};
    const size_t n = std::min<size_t>(pending.size(), cmd.ne);
    Bytes data(pending.begin(), pending.begin() + long(n));
    pending.erase(pending.begin(), pending.begin() + long(n));
    // If 300 bytes are pending and Le is 256, 256 bytes are sent and 44 remain, giving 612C. When
    // 256 or more remain, the low byte is 00.
    if (!pending.empty())
        return {data, uint16_t(0x6100 | (pending.size() >= 256 ? 0 : pending.size()))};
    const uint16_t sw = m_state.pendingSw;
    m_state.pendingSw = SW::OK;
    return {data, sw};
}

// ---- data objects ------------------------------------------------------------------

Card::Reply Card::onData(const Request& rq)
{
    // P1 and P2 form the object identifier, so P1 = 01 and P2 = 81 give 0181.
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    const uint16_t id = uint16_t(cmd.p1 << 8 | cmd.p2);
    if (rq.first() == CommandId::CNSCardPutData) {
        // These headers belong to object creation and condition management;
        // a body that is none of theirs ends here.
        if (cmd.p2 == 0x6D || cmd.p2 == 0x6E || cmd.p2 == 0x6F)
            return {{}, SW::WrongData};
        // The card's own objects cannot be written by PUT DATA. Other objects need the update
        // right of the MF, whichever DF is current.
        if (cardOwnObject(id))
            return {{}, SW::ConditionsNotSatisfied};
        if (!allowed(*s.mf, AC::Update))
            return {{}, SW::SecurityStatus};
        // Only a new object is charged against free memory, at its data size plus 16 bytes.
        // Replacing an existing object is not checked, even when the new value is larger.
        if (!s.dataObjects.count(id) && cmd.data.size() + 16 > s.freeMemory())
            return {{}, SW::MemoryFull};
        s.dataObjects[id] = cmd.data;
        return {{}, SW::OK};
    }
    // Free memory is computed on every read as four big-endian bytes.
    if (id == kFreeMemoryObject) {
        const size_t free = s.freeMemory();
        return {{uint8_t(free >> 24), uint8_t(free >> 16), uint8_t(free >> 8), uint8_t(free)},
                SW::OK};
    }
    auto it = s.dataObjects.find(id);
    if (it == s.dataObjects.end())
        return {{}, SW::RefNotFound};
    return {it->second, SW::OK};
}

// Lists the 2-byte identifiers of the current DF's children, either only DFs or only EFs,
// concatenated in child order. An empty result is still answered with OK.
Card::Reply Card::onListChildren(const Request& rq)
{
    CardFile* df = m_state.currentDF;
    touch(df);
    if (!usable(df))
        return {{}, SW::ConditionsNotSatisfied};
    if (!allowed(*df, AC::Read))
        return {{}, SW::SecurityStatus};
    const bool wantDFs = rq.first() == CommandId::CNSCardGetChildDFs;
    Bytes out;
    for (const auto& c : df->children)
        if (c->isDF() == wantDFs)
            put16(out, c->fid);
    return {out, SW::OK};
}

// ---- life cycle, deletion ----------------------------------------------------------

Card::Reply Card::onLifeCycle(const Request& rq)
{
    // currentFile() is the selected EF if there is one, otherwise the current DF. No usability
    // check is made here, so a deactivated file can be activated again.
    CardFile* f = currentFile();
    touch(f);
    const bool activate = rq.first() == CommandId::CNSCardActivate;
    if (!allowed(*f, activate ? AC::Activate : AC::Deactivate))
        return {{}, SW::SecurityStatus};
    f->active = activate;
    return {{}, SW::OK};
}

// There are three cases. A security object is deleted by identifier. With no data, the current
// file is deleted, or the whole card when that file is the MF. Otherwise a DF is deleted by name
// (P1 = 04) or a child of the current DF by FID.
Card::Reply Card::onDelete(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    if (rq.first() == CommandId::CNSCardDeleteBSO) {
        if (cmd.data.size() != 2)
            return {{}, SW::WrongLength};
        CardFile* df = s.currentDF;
        SecurityObject* o = df->object(get16(cmd.data, 0));
        if (!o)
            return {{}, SW::RefNotFound};
        if (!allowed(df, *o, AC::Delete))
            return {{}, SW::SecurityStatus};
        // The card state lets go of the object before it is erased, because the erase below
        // destroys the object that state pointers may still refer to.
        s.forget(o);
        // Environments that name it keep their bytes; the current one lets go.
        for (uint16_t* k : {&s.se.sign, &s.se.decipher, &s.se.authenticate, &s.se.selectedKey})
            if (*k == o->id)
                *k = 0;
        // This erase releases the unique_ptr, so o must not be used after this line.
        df->objects.erase(std::find_if(df->objects.begin(), df->objects.end(),
                                       [&](const std::unique_ptr<SecurityObject>& p) {
                                           return p.get() == o;
                                       }));
        return {{}, SW::OK};
    }

    CardFile* target = nullptr;
    if (cmd.data.empty()) {
        // The current file: the EF when one is selected, else the DF (the
        // MF: the whole card is erased).
        target = currentFile();
        rq.chosen = target == s.mf.get()       ? CommandId::CNSCardEraseCard
                    : target->isDF()           ? CommandId::CNSCardDeleteDF
                                               : CommandId::CNSCardDeleteFile;
    } else if (cmd.p1 == 0x04) {
        rq.chosen = CommandId::CNSCardDeleteDF;
        target = s.mf->findByName(cmd.data);
    } else {
        rq.chosen = CommandId::CNSCardDeleteFile;
        if (cmd.data.size() != 2)
            return {{}, SW::WrongLength};
        // Only a direct child of the current DF can be deleted by FID.
        target = s.currentDF->child(get16(cmd.data, 0));
    }
    if (!target)
        return {{}, SW::FileNotFound};
    touch(target);
    if (!allowed(*target, AC::Delete))
        return {{}, SW::SecurityStatus};
    // Deleting the MF keeps the MF itself but removes everything beneath it. Both the current and
    // the power-on security environments are reset, and the MF becomes the current DF with no
    // current EF.
    if (target == s.mf.get()) {
        for (const auto& c : target->children)
            s.forget(c.get());
        for (const auto& o : target->objects)
            s.forget(o.get());
        target->children.clear();
        target->objects.clear();
        target->environments.clear();
        s.se = CurrentEnvironment();
        s.powerOnEnvironment = CurrentEnvironment();
        s.currentDF = target;
        s.currentEF = nullptr;
        return {{}, SW::OK};
    }
    // The state forgets the file before it is erased, since erasing the unique_ptr destroys the
    // file and whatever it owns.
    s.forget(target);
    CardFile* parent = target->parent;
    parent->children.erase(std::find_if(parent->children.begin(), parent->children.end(),
                                        [&](const std::unique_ptr<CardFile>& p) {
                                            return p.get() == target;
                                        }));
    if (!s.currentEF)
        s.currentDF = s.currentDF ? s.currentDF : parent;
    s.recordPointer = 0;
    return {{}, SW::OK};
}

// ---- creation, conditions ----------------------------------------------------------

Card::Reply Card::onCreateFile(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    CardFile* df = s.currentDF;
    // The whole body is one FCP template 62 with a one-byte length.
    if (cmd.data.size() < 2 || cmd.data[0] != 0x62 || cmd.data[1] != cmd.data.size() - 2)
        return {{}, SW::WrongData};
    // The template has already been checked: its first byte is 62 and the second gives the length
    // of the rest. For example, 62 0A must be followed by exactly 10 bytes.
    std::vector<Tlv> items;
    if (!splitTlv(cmd.data.data() + 2, cmd.data.size() - 2, items))
        return {{}, SW::WrongData};
    const Bytes* fid = findTlv(items, 0x83);
    const Bytes* desc = findTlv(items, 0x82);
    const Bytes* ac = findTlv(items, 0x86);
    const Bytes* sm = findTlv(items, 0xCB);
    const Bytes* name = findTlv(items, 0x84);
    const Bytes* prop = findTlv(items, 0x85);
    // Every file needs a 2-byte FID and a descriptor. Access conditions, when given, must have
    // exactly AC::Count bytes, and the proprietary byte must be a single byte.
    if (!fid || fid->size() != 2 || !desc || desc->empty() || (ac && ac->size() != AC::Count) ||
        (prop && prop->size() != 1))
        return {{}, SW::WrongData};
    const uint16_t id = get16(*fid, 0);
    // These identifiers can never be created. 3F00 is the MF's own, as the selection code shows.
    if (id == 0x3F00 || id == 0x3FFF || id == 0xFFFF)
        return {{}, SW::WrongData};

    auto f = std::make_unique<CardFile>();
    f->fid = id;
    if (ac)
        std::copy(ac->begin(), ac->end(), f->ac.begin());
    // When no tag CB is given, the security-mode bytes default to 24 zeros, and the proprietary
    // byte defaults to 1.
    f->sm = sm ? *sm : Bytes(24, 0);
    f->proprietary = prop ? (*prop)[0] : 1;
    f->parent = df;
    touch(f.get());
    // Descriptor byte 38 makes a DF, the same value the DF's FCI reports. A DF needs a size of 2
    // or 4 bytes and an optional name of 1 to 16 bytes.
    if ((*desc)[0] == 0x38) {
        rq.chosen = CommandId::CNSCardCreateDF;
        const Bytes* size = findTlv(items, 0x81);
        if ((desc->size() != 1 && desc->size() != 3) || !size ||
            (size->size() != 2 && size->size() != 4) ||
            (name && (name->empty() || name->size() > 16)))
            return {{}, SW::WrongData};
        f->kind = CardFile::Kind::DF;
        f->descriptor = 0x38;
        // The size is read as big-endian, so 00 00 10 00 gives 4096.
        for (uint8_t b : *size)
            f->size = f->size << 8 | b;
        if (name)
            f->name = *name;
    } else {
        const Bytes* size = findTlv(items, 0x80);
        const uint8_t fdb = (*desc)[0];
        // An EF needs a 3-byte descriptor and a 2-byte size, and may have no name. Descriptor byte
        // 01 makes a transparent EF; bytes 02 to 07 make a record EF.
        if (desc->size() != 3 || !size || size->size() != 2 || name || fdb < 0x01 || fdb > 0x07)
            return {{}, SW::WrongData};
        f->size = get16(*size, 0);
        f->descriptor = fdb;
        if (fdb == 0x01) {
            rq.chosen = CommandId::CNSCreateBinaryEF;
            f->kind = CardFile::Kind::Transparent;
            f->content.assign(f->size, 0);
        } else {
            rq.chosen = CommandId::CNSCardCreateRecord;
            f->kind = CardFile::Kind::Record;
            // The third descriptor byte is the record length. A fixed-length file must have a
            // length from 1 to 254 and a size that holds at least one record.
            f->recordLength = (*desc)[2];
            if (f->fixedRecords() &&
                (f->recordLength == 0 || f->recordLength > kMaxRecord || f->size < f->recordLength))
                return {{}, SW::WrongData};
        }
    }
    // The body is fully validated before rights are checked, so a malformed request gets WrongData
    // even in a DF where creation is not allowed.
    if (!usable(df))
        return {{}, SW::ConditionsNotSatisfied};
    if (!allowed(*df, AC::Create))
        return {{}, SW::SecurityStatus};
    if (df->child(id))
        return {{}, SW::FileExists};
    // The new file's memory cost, as computed by memoryUsed, must fit in the free memory.
    if (f->memoryUsed() > s.freeMemory())
        return {{}, SW::MemoryFull};
    df->children.push_back(std::move(f));
    // The new file becomes the selected one. The status word from selectResult is ignored, so
    // creation always answers OK at this point.
    selectResult(df->children.back().get());
    return {{}, SW::OK};
}

// Replaces the security-mode bytes of a file, and also its access conditions when tag 86 is
// present. The file is the DF found by name from the MF when tag 84 is given, and otherwise the
// current file.
Card::Reply Card::onManageConditions(const Request& rq)
{
    const Command& cmd = rq.cmd;
    CardState& s = m_state;
    std::vector<Tlv> items;
    if (!splitTlv(cmd.data, items))
        return {{}, SW::WrongData};
    const Bytes* ac = findTlv(items, 0x86);
    const Bytes* sm = findTlv(items, 0xCB);
    const Bytes* name = findTlv(items, 0x84);
    // The command identity is chosen before validation, so even a rejected body is reported as
    // MANAGE AC or MANAGE SM, depending on tag 86.
    rq.chosen = ac ? CommandId::CNSCardManageAC : CommandId::CNSCardManageSM;
    if (!sm || (ac && ac->size() != AC::Count))
        return {{}, SW::WrongData};
    CardFile* target = name ? s.mf->findByName(*name) : currentFile();
    if (!target)
        return {{}, SW::FileNotFound};
    touch(target);
    if (!allowed(*target, AC::Admin))
        return {{}, SW::SecurityStatus};
    if (ac)
        std::copy(ac->begin(), ac->end(), target->ac.begin());
    // Tag CB is required, and its bytes replace the old value as given, without padding to 24
    // bytes; the FCI pads or cuts them when reporting.
    target->sm = *sm;
    return {{}, SW::OK};
}

}  // namespace CardSim
