/*
 * Runs every command the simulated card receives and the controls tests use on it, all under one
 * mutex. process takes the lock and, when an image file is in use, brackets processLocked with
 * imageBegin and imageEnd. processLocked first applies the pull countdown, the one-shot write
 * failure and the queued faults, then parses the command, joins chained parts and removes secure
 * messaging before execute. executeCommand matches the command against the descriptor table, hands
 * it to one family handler chosen by handlerFor and trims the reply data to Le. Power events clear
 * only the volatile state, and the allowed overloads evaluate access rules for the handlers.
 */
#include "cardsim/Card.h"

#include "cardsim/CardInternal.h"
#include "cardsim/SecureMessaging.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace CardSim {

using namespace Internal;

namespace {

// ATR offering T=1 only: TS 3B, T0 (TD1, K historical bytes), TD1 81 (TD2,
// T=1), TD2 31 (TA3, TB3, T=1), TA3 FE (IFSC 254), TB3 45 (BWI 4, CWI 5),
// the historical bytes, TCK.
Bytes makeAtr(bool extended, const std::string& issuer)
{
    // Category 80, card capabilities (third byte bit 0x40: extended Lc and
    // Le), issuer data.
    Bytes hist{0x80, 0x73, 0xB0, 0x01, uint8_t(extended ? 0x40 : 0x00),
               uint8_t(0x50 | issuer.size())};
    // The byte before the issuer holds its length in the low four bits, so an issuer must stay
    // under 16 bytes; both personalities use 8, which gives 14 historical bytes.
    hist.insert(hist.end(), issuer.begin(), issuer.end());
    // T0 carries the historical byte count in its low four bits: with 14 bytes it is 0x8E.
    Bytes atr{0x3B, uint8_t(0x80 | hist.size()), 0x81, 0x31, 0xFE, 0x45};
    atr.reserve(atr.size() + hist.size());
    atr.insert(atr.end(), hist.begin(), hist.end());
    // TCK is the XOR of every byte after TS, so T0 through TCK XOR to zero.
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

}  // namespace

Personality Personality::extended()
{
    Personality p;
    p.name = "extended";
    p.atr = makeAtr(true, "QSIM-EXT");
    p.extendedApdus = true;
    p.commBufferSize = 0x0800;
    return p;
}

Personality Personality::shortOnly()
{
    Personality p;
    p.name = "short";
    p.atr = makeAtr(false, "QSIM-SHT");
    p.extendedApdus = false;
    p.commBufferSize = 0x0100;
    return p;
}

// Only the two built-in names are accepted, compared exactly.
Personality Personality::byName(const std::string& name)
{
    if (name == "extended")
        return extended();
    if (name == "short")
        return shortOnly();
    throw std::invalid_argument("unknown card personality: " + name);
}

// Key k (0 to 3) is (k+1)<<4 | i for i from 0 to 15: the first key runs 10..1F and the last
// 40..4F, 64 bytes in all.
Bytes Card::testSmKeys()
{
    Bytes keys;
    for (uint8_t k = 0; k < 4; ++k)
        for (uint8_t i = 0; i < 16; ++i)
            keys.push_back(uint8_t((k + 1) << 4 | i));
    return keys;
}

Card::Card(const Personality& personality) : m_personality(personality)
{
    loadDefaultContent();
}

// Reset comes here as well, so powerOns counts resets too.
Bytes Card::powerOn()
{
    std::lock_guard<std::mutex> g(m_lock);
    resetVolatile();
    ++m_state.powerOns;
    return m_personality.atr;
}

Bytes Card::reset()
{
    return powerOn();
}

void Card::powerOff()
{
    std::lock_guard<std::mutex> g(m_lock);
    resetVolatile();
}

Bytes Card::atr() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_personality.atr;
}

// The caller holds the lock. Files, PINs and keys are left alone; selection, security status, the
// security environment, hash, challenges, SM session, pending GET RESPONSE data and any chain are
// dropped, so a GET RESPONSE after a reset finds nothing.
void Card::resetVolatile()
{
    CardState& s = m_state;
    s.currentDF = s.mf.get();
    s.currentEF = nullptr;
    s.currentObject = nullptr;
    s.recordPointer = 0;
    s.verified.clear();
    s.se = s.powerOnEnvironment;
    s.lastHash.clear();
    s.lastHashAlgorithm = 0;
    s.sm.challengeValid = false;
    s.sm.randomValid = false;
    endSession();
    s.pendingResponse.clear();
    s.pendingSw = SW::OK;
    s.chaining = false;
}

void Card::injectFault(const Fault& fault)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.push_back(fault);
}

// With k = 0, the very next command of two bytes or more drops the connection.
void Card::stopAfterWrites(unsigned k)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_writesLeft = long(k);
    m_pulled = false;
}

bool Card::pulled() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_pulled;
}

// k = 0 disables the refusal (-1). With k = 1 the next write is refused.
void Card::failWrite(unsigned k, uint16_t sw)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_failWriteIn = k == 0 ? -1 : long(k);
    m_failWriteSw = sw;
}

bool Card::writeFaultPending() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_failWriteIn > 0;
}

void Card::clearFaults()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.clear();
    m_writesLeft = -1;
    m_pulled = false;
    m_failWriteIn = -1;
}

size_t Card::pendingFaults() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_faults.size();
}

// The keys lie back to back in the given order. With 16-byte keys, 64 bytes are required.
// Installing them drops any session keys and invalidates both challenges.
void Card::loadSmKeys(const Bytes& keys, unsigned keyLen, bool ivFromChallenge)
{
    if ((keyLen != 16 && keyLen != 24) || keys.size() != 4 * size_t(keyLen))
        throw std::invalid_argument("secure messaging keys: four keys of 16 or 24 bytes");
    // Through withState: the keys are the card's, kept in its image too.
    withState([&](CardState& s) {
        for (int i = 0; i < 4; ++i)
            s.sm.keys[i].assign(keys.begin() + i * keyLen, keys.begin() + (i + 1) * keyLen);
        s.sm.keyLen = keyLen;
        s.sm.ivFromChallenge = ivFromChallenge;
        s.sm.sessionKeys = false;
        s.sm.challengeValid = s.sm.randomValid = false;
    });
}

void Card::setSmEncryptReplies(bool on)
{
    withState([&](CardState& s) { s.sm.encryptReplies = on; });
}

std::vector<LoggedCommand> Card::commandLog() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_log;
}

void Card::clearCommandLog()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_log.clear();
}

// Without an image fn simply runs under the lock. With one, a failed imageBegin throws before fn
// runs; if fn throws, imageEnd still runs to release the file lock, its result is ignored, and the
// exception goes on.
void Card::withState(const std::function<void(CardState&)>& fn)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_image) {
        fn(m_state);
        return;
    }
    if (!imageBegin())
        throw std::runtime_error("simulated card: the card image cannot be read");
    try {
        fn(m_state);
    } catch (...) {
        imageEnd();
        throw;
    }
    if (!imageEnd())
        throw std::runtime_error("simulated card: the card image cannot be written");
}

// While an image is in use, a command whose image cannot be read is answered 6F00 unserved. If the
// image cannot be written afterwards, the card still answers 6F00 even though processLocked
// already ran.
Response Card::process(const Bytes& command)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_image)
        return processLocked(command);
    // No answer the card cannot stand by: a change it could not keep is
    // reported as a failure, not as done.
    const Response failed{withStatus({}, 0x6F00)};
    if (!imageBegin())
        return failed;
    Response r;
    try {
        r = processLocked(command);
    } catch (...) {
        imageEnd();  // never leave the image locked for the other holders
        throw;
    }
    if (!imageEnd())
        return failed;
    return r;
}

namespace {

// Instructions that change what the card holds.
bool changesCard(uint8_t ins)
{
    // Only the INS is looked at, never the CLA, so a wrapped command with one of these INS counts
    // as a write for both countdowns.
    switch (ins) {
    case 0xD6:  // update binary
    case 0xDC:  // update record
    case 0xE2:  // append record
    case 0xE0:  // create file
    case 0xE4:  // delete
    case 0xDA:  // put data, create objects
    case 0x24:  // change reference data, change keys
    case 0x2C:  // reset retry counter
    case 0x44:  // activate
    case 0x04:  // deactivate
    case 0x0E:  // erase
    case 0x46:  // generate key pair
        return true;
    default:
        return false;
    }
}

}  // namespace

// The caller holds the lock. Every command is logged and counted in m_commands, including one the
// card drops.
Response Card::processLocked(const Bytes& raw)
{
    Response resp;
    LoggedCommand entry;
    entry.raw = raw;
    entry.plain = raw;
    ++m_commands;

    // A card about to be pulled: gone after its last allowed write.
    if (m_writesLeft >= 0 && raw.size() >= 2) {
        // At zero this command comes after the last allowed write, so it is dropped unserved. The
        // count stays at 0, so every later command drops too. Example: with stopAfterWrites(1),
        // the first write takes it to 0 and is served, and the next command of any kind drops.
        if (m_writesLeft == 0) {
            resp.dropConnection = true;
            m_pulled = true;
            m_log.push_back(std::move(entry));
            return resp;
        }
        // The count falls before the command is served, so a write the card refuses still uses one
        // up.
        if (changesCard(raw[1]))
            --m_writesLeft;
    }

    // The fault for this command: the write failWrite refuses, or the
    // first one queued for it.
    const Fault* fault = nullptr;
    // Only a placeholder: it is read only through fault, which stays null unless a fault is taken.
    Fault taken{Fault::Kind::Delay};
    // Example: with failWrite(2), the first write brings the count from 2 to 1 and is served; the
    // second brings it to 0 and becomes a StatusWord fault. The queued faults are then left for
    // later commands.
    if (m_failWriteIn > 0 && raw.size() >= 2 && changesCard(raw[1]) && --m_failWriteIn == 0) {
        m_failWriteIn = -1;
        taken = Fault::statusWord(m_failWriteSw);
        fault = &taken;
    }
    if (fault == nullptr && raw.size() >= 2) {
        // A queued fault is used once, and the first match in queue order wins. BareReply ignores
        // its INS and matches any wrapped CLA; the other kinds match any INS when ins is -1, or
        // else only that INS.
        auto it = std::find_if(m_faults.begin(), m_faults.end(),
                               [&](const Fault& f) {
                                   if (f.kind == Fault::Kind::BareReply)
                                       return CardSecureMessaging::isWrapped(raw[0]);
                                   return f.ins < 0 || f.ins == raw[1];
                               });
        if (it != m_faults.end()) {
            taken = *it;
            fault = &taken;
            m_faults.erase(it);
        }
    }

    Command wire;
    uint16_t parseSw = SW::OK;
    // The drop, status-word and wrong-length faults answer before parsing, so the command is not
    // executed and the chain state stays as it was. Every other fault kind lets the command run
    // and alters the reply below.
    if (fault && fault->kind == Fault::Kind::DropConnection) {
        resp.dropConnection = true;
    } else if (fault && fault->kind == Fault::Kind::StatusWord) {
        resp.bytes = withStatus({}, uint16_t(fault->value));
    } else if (fault && fault->kind == Fault::Kind::WrongLength) {
        resp.bytes = withStatus({}, uint16_t(0x6C00 | (fault->value & 0xFF)));
    } else if (!parseCommand(raw, wire, parseSw)) {
        resp.bytes = withStatus({}, parseSw);
    } else if (wire.extended && !m_personality.extendedApdus) {
        resp.bytes = withStatus({}, SW::WrongLength);
    } else if (const uint16_t chainSw = chainPart(wire)) {
        resp.bytes = withStatus({}, chainSw);
    } else if (CardSecureMessaging::isWrapped(wire.cla)) {
        entry.secureMessaging = true;
        Command plain;
        CardSecureMessaging::Exchange ex;
        // If unwrapping fails, the status word goes back without secure messaging.
        const uint16_t sw = CardSecureMessaging::unwrap(m_state.sm, wire, plain, ex, replyIsSecret(wire));
        if (sw != SW::OK) {
            resp.bytes = withStatus({}, sw);
        } else {
            entry.plain = encodeCommand(plain, plain.extended);
            // m_protection is set only while execute runs, so smRefuses can see this command's
            // protection. It is reset to 0 so that later plain commands do not inherit it.
            m_protection = ex.protection;
            Reply r = execute(plain, entry.command);
            m_protection = 0;
            resp.bytes = CardSecureMessaging::wrap(m_state.sm, ex, r.data, r.sw);
        }
    } else {
        Reply r = execute(wire, entry.command);
        resp.bytes = withStatus(r.data, r.sw);
    }

    // A short reply carries at most 256 bytes.
    if (!m_personality.extendedApdus && resp.bytes.size() > 258)
        holdBack(resp.bytes, 256);
    // Faults that let the command run alter the finished reply. MoreData keeps all the data back
    // and sends only 61xx. OverlongReply inserts 0xEE filler before the status word. Delay and
    // LostReply only set flags for the front end.
    if (fault && !resp.dropConnection) {
        Bytes& b = resp.bytes;
        switch (fault->kind) {
        case Fault::Kind::MoreData:
            holdBack(b, 0);
            break;
        case Fault::Kind::OverlongReply:
            b.insert(b.end() - 2, size_t(fault->value), uint8_t(0xEE));
            break;
        case Fault::Kind::BadReplyMac:
            // The MAC object must sit last before the status word: 8E 08 at size-12, the eight MAC
            // bytes from size-10 to size-3. The last MAC byte is flipped. Any other layout leaves
            // the reply unchanged.
            if (b.size() >= 12 && b[b.size() - 12] == 0x8E && b[b.size() - 11] == 0x08)
                b[b.size() - 3] ^= 0x01;
            break;
        case Fault::Kind::Delay:
            resp.delayMs = fault->value;
            break;
        case Fault::Kind::BareReply:
            b = withStatus({}, uint16_t(fault->value));
            break;
        case Fault::Kind::LostReply:
            resp.lost = true;
            break;
        default:
            break;
        }
    }

    // The log keeps the reply as sent, with the fault's changes applied.
    entry.reply = resp.bytes;
    m_log.push_back(std::move(entry));
    return resp;
}

// The reply must end in a two-byte status word, and sent must not exceed its data. Example: 300
// data bytes plus 9000 with sent = 256 keep 44 bytes and 9000 pending, and send 256 bytes plus 61
// 2C. If 256 or more bytes are pending, the status is 61 00.
void Card::holdBack(Bytes& reply, size_t sent)
{
    m_state.pendingResponse.assign(reply.begin() + long(sent), reply.end() - 2);
    m_state.pendingSw = uint16_t(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
    const size_t n = m_state.pendingResponse.size();
    reply.resize(sent);
    reply = withStatus(reply, uint16_t(0x6100 | (n >= 256 ? 0 : n)));
}

// A part of a chain has bit 0x10 in its class where no command of the card
// has that header (wrapped or not), carries no Le and is taken with 90 00;
// the command with the same header and the bit clear ends the chain. Any
// other command drops a chain in progress.
uint16_t Card::chainPart(Command& cmd)
{
    CardState& s = m_state;
    // Clearing the 0x0C bits of a wrapped class gives the plain class the command table is
    // searched with.
    const uint8_t plainCla = uint8_t(CardSecureMessaging::isWrapped(cmd.cla) ? cmd.cla & ~0x0C : cmd.cla);
    // A class with bit 0x10 counts as a chain part only when the table has no command with that
    // exact header, so a command whose class really has 0x10 is served as itself.
    const bool part = (cmd.cla & 0x10) != 0 && CNSLib::findCommands(plainCla, cmd.ins, cmd.p1, cmd.p2).empty();
    const uint8_t cla = uint8_t(part ? cmd.cla & ~0x10 : cmd.cla);
    // The header is compared with the chain bit cleared, so the ending command, whose bit is
    // clear, continues the chain that its parts began.
    const bool continues = s.chaining && s.chain.cla == cla && s.chain.ins == cmd.ins && s.chain.p1 == cmd.p1 &&
                           s.chain.p2 == cmd.p2;
    if (!continues)
        s.chaining = false;
    // A plain command with no chain in progress is run as it stands; any chain it interrupted was
    // dropped just above.
    if (!part && !continues)
        return 0;
    if (!continues) {
        s.chain = Command();
        s.chain.cla = cla, s.chain.ins = cmd.ins, s.chain.p1 = cmd.p1, s.chain.p2 = cmd.p2;
        s.chaining = true;
    }
    // A part that carries Le, or data exceeding 65535 bytes in total, ends the chain with a
    // wrong-length status.
    if ((part && cmd.hasLe) || s.chain.data.size() + cmd.data.size() > 65535) {
        s.chaining = false;
        return SW::WrongLength;
    }
    s.chain.data.insert(s.chain.data.end(), cmd.data.begin(), cmd.data.end());
    if (part)
        return SW::OK;
    // The ending command is run with the gathered data of all parts, its own data appended last.
    // Its case becomes 3, or 4 when it carries Le.
    s.chaining = false;
    cmd.data = std::move(s.chain.data);
    cmd.apduCase = cmd.hasLe ? 4 : 3;
    return 0;
}

bool Card::Request::is(CNSLib::CommandId id) const
{
    for (const CNSLib::CommandDescriptor* d : candidates)
        if (d->id == id)
            return true;
    return false;
}

// Commands of one family share one handler. Any identifier not listed, Count included, gets
// nullptr.
Card::Handler Card::handlerFor(CNSLib::CommandId id)
{
    using C = CNSLib::CommandId;
    switch (id) {
    case C::CNSCardSelectMF:
    case C::CNSCardSelectParent:
    case C::CNSCardSelect:
    case C::CNSCardSelectBSO:
    case C::CNSCardSelectWithPath:
    case C::CNSCardSelectByName:
        return &Card::onSelect;
    case C::CNSCardReadBinary:
        return &Card::onReadBinary;
    case C::CNSCardUpdateBinary:
        return &Card::onUpdateBinary;
    case C::CNSCardReadRecord:
    case C::CNSCardReadRecordNext:
    case C::CNSCardUpdateRecord:
    case C::CNSCardAppendRecord:
    case C::CNSCardAppendTLVRecord:
    case C::CNSCardEraseRecord:
        return &Card::onRecord;
    case C::GetChallenge:
    case C::CNSCardGetChallenge:
        return &Card::onGetChallenge;
    case C::CNSCardGiveRandom:
        return &Card::onGiveRandom;
    case C::CNSCardGetData:
    case C::CNSCardGetSerialNumber:
    case C::CNSCardPutData:
        return &Card::onData;
    case C::CNSCardGetChildDFs:
    case C::CNSCardGetChildEFs:
        return &Card::onListChildren;
    case C::CNSCardClearSecurityStatus:
    case C::CardOSResetSecurityStatus:
        return &Card::onSecurityStatus;
    case C::CNSCardActivate:
    case C::CNSCardDeactivate:
        return &Card::onLifeCycle;
    case C::CNSCardDeleteFile:
    case C::CNSCardDeleteBSO:
    case C::CNSCardDeleteDF:
    case C::CNSCardEraseCard:
        return &Card::onDelete;
    case C::CNSCreateBinaryEF:
    case C::CNSCardCreateDF:
    case C::CNSCardCreateRecord:
        return &Card::onCreateFile;
    case C::CNSCardCreatePIN:
    case C::CNSCardCreateChalResDESKey:
    case C::CNSCardCreateSMKey:
    case C::CNSCardCreateDESSMKey:
    case C::CNSCardCreateDESKey:
    case C::CNSCardCreateEmptySE:
    case C::CNSCardCreateSE:
    case C::CNSCardCreateLogicalObject:
    case C::CNSCardCreatePrivateRSAModKey:
    case C::CNSCardCreatePrivateRSAExpKey:
    case C::CNSCardCreatePublicRSAModKey:
    case C::CNSCardCreatePublicRSAExpKey:
    case C::CNSCardManageACBSO:
    case C::CNSCardCreateECCCurveDataFile:
    case C::CNSCardCreatePublicECCKey:
    case C::CNSCardCreatePrivateECCKey:
    case C::CNSCardCreateBiometricKey:
        return &Card::onCreateObject;
    case C::CNSCardManageAC:
    case C::CNSCardManageSM:
        return &Card::onManageConditions;
    case C::CNSCardVerifyPIN:
    case C::CNSCardChangePIN:
    case C::CNSCardChangePIN2:
    case C::CNSCardUnlockAndChangePIN:
    case C::CNSCardUnlockKey:
        return &Card::onPin;
    case C::CNSCardExternalAuthenticate:
    case C::CNSCardInternalAuthenticate:
        return &Card::onAuthenticate;
    case C::CNSCardChangeDESKey:
    case C::CNSCardChangePrivateRSAModKey:
    case C::CNSCardChangePrivateRSAExpKey:
    case C::CNSCardChangePrivateRSAModKey2:
    case C::CNSCardChangePublicECCKey:
    case C::CNSCardChangePrivateECCKey:
        return &Card::onChangeKey;
    case C::CNSCardGenerateRSAKeyPair:
    case C::CNSCardGenerateECCKeyPair:
        return &Card::onGenerate;
    case C::CNSCardRSADecrypt:
    case C::CNSCardRSADecryptSMKeys:
    case C::CNSCardRSAEncrypt:
    case C::CNSCardRSASign:
    case C::CNSCardRsaGetKeyData:
    case C::CNSCardECCGetKeyData:
    case C::CNSCardECCGetSharedKey:
    case C::CNSCardGetPublicBiometricData:
        return &Card::onSecurityOperation;
    case C::CNSCardHashWithAlgorithm:
        return &Card::onHash;
    case C::CNSCardManageSE:
    case C::CNSCardSetSEKey:
    case C::CNSCardSelectKey:
        return &Card::onManageSE;
    case C::CNSCardChangeBiometricKey:
    case C::CNSCardDeleteBiometricFinger:
        return &Card::onBiometricKey;
    case C::CNSCardVerifyBiometricWithTicket:
    case C::CNSCardTestBiometricTicket:
    case C::CNSCardUseBiometricTicket:
        return &Card::onBiometricTicket;
    case C::Count:
        break;
    }
    return nullptr;
}

bool Card::handles(CNSLib::CommandId id)
{
    return handlerFor(id) != nullptr;
}

// m_smRefused is set by smRefuses during the handler. Only a security-status refusal caused by
// missing protection is turned into SmMissing; every other status is kept.
Card::Reply Card::execute(const Command& cmd, std::string& recognised)
{
    m_smRefused = false;
    Reply r = executeCommand(cmd, recognised);
    if (m_smRefused && r.sw == SW::SecurityStatus)
        r.sw = SW::SmMissing;
    return r;
}

// GET RESPONSE is recognised only with CLA 00.
Card::Reply Card::executeCommand(const Command& cmd, std::string& recognised)
{
    // GET RESPONSE belongs to the transport, not to the command set.
    if (cmd.cla == 0x00 && cmd.ins == 0xC0)
        return onGetResponse(cmd);

    const auto header = CNSLib::findCommands(cmd.cla, cmd.ins, cmd.p1, cmd.p2);
    // With no descriptor for this header, the status names the first part that fails: no
    // descriptor with this CLA, then none with this CLA and INS, else the P1 and P2.
    if (header.empty()) {
        bool claKnown = false, insKnown = false;
        for (size_t i = 0; i < CNSLib::commandCount(); ++i) {
            const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
            claKnown = claKnown || d.cla == cmd.cla;
            insKnown = insKnown || (d.cla == cmd.cla && d.ins == cmd.ins);
        }
        return {{}, !claKnown ? SW::ClaNotSupported : !insKnown ? SW::InsNotSupported : SW::WrongP1P2};
    }
    // A data field where the command takes none is a wrong length; a body
    // that starts as no command of this header does is wrong data.
    std::vector<const CNSLib::CommandDescriptor*> specific, general;
    // A descriptor with no body rule is skipped when data are present. One without a body prefix
    // fits any data; one with a prefix fits only a body it matches.
    bool bodyFits = false;
    for (const CNSLib::CommandDescriptor* d : header) {
        if (d->body == CNSLib::BodyRule::None && !cmd.data.empty())
            continue;
        bodyFits = true;
        if (d->bodyPrefix[0] == '\0')
            general.push_back(d);
        else if (CNSLib::bodyMatches(*d, cmd.data.empty() ? nullptr : cmd.data.data(),
                                     unsigned(cmd.data.size())))
            specific.push_back(d);
    }
    // When every descriptor was skipped for carrying data, the answer is wrong length. When some
    // fit but no prefix matched and none was general, it is wrong data.
    if (!bodyFits)
        return {{}, SW::WrongLength};
    // Among equals, a header with more fixed bits is the better fit (GET
    // DATA of the serial number before GET DATA of any object).
    auto fixedBits = [](const CNSLib::CommandDescriptor* d) {
        return __builtin_popcount(d->p1.mask) + __builtin_popcount(d->p2.mask);
    };
    auto byFixedBits = [&](const CNSLib::CommandDescriptor* a, const CNSLib::CommandDescriptor* b) {
        return fixedBits(a) > fixedBits(b);
    };
    std::stable_sort(specific.begin(), specific.end(), byFixedBits);
    std::stable_sort(general.begin(), general.end(), byFixedBits);
    specific.insert(specific.end(), general.begin(), general.end());
    if (specific.empty())
        return {{}, SW::WrongData};

    // The family of the most specific candidate decides; candidates of other
    // families drop out.
    const Handler handler = handlerFor(specific.front()->id);
    Request rq{cmd, {}};
    for (const CNSLib::CommandDescriptor* d : specific)
        if (handlerFor(d->id) == handler)
            rq.candidates.push_back(d);
    rq.chosen = rq.first();
    // Cleared here so that a file the handler touches is the one countCommand charges this command
    // to.
    m_touched = false;
    Reply r = (this->*handler)(rq);
    recognised = CNSLib::commandDescriptor(rq.chosen).className;
    countCommand(rq.chosen);

    // Data go back only to a command that expects them, and no more than it
    // asked for; but a card that takes short APDUs only gives all it has to
    // a short Le of 00, the most such a command can ask for (what a short
    // reply cannot carry waits for GET RESPONSE).
    const bool all = !m_personality.extendedApdus && !cmd.extended && cmd.ne == 256;
    if (!cmd.hasLe && !r.dataWithoutLe)
        r.data.clear();
    else if (cmd.hasLe && r.data.size() > cmd.ne && !all)
        r.data.resize(cmd.ne);
    return r;
}

// A PIN rule is looked up from where, but judged in the scope of the condition object's owner.
bool Card::allowed(const CardFile* where, AccessRule rule) const
{
    switch (rule.kind) {
    case AccessRule::Kind::Always:
        return true;
    case AccessRule::Kind::Never:
        return false;
    case AccessRule::Kind::Pin: {
        const SecurityObject* o = m_state.findCondition(where, rule.pinRef);
        return o && objectSatisfied(o->owner, *o, 0);
    }
    }
    return false;
}

// A logical condition combines its entries from left to right with no precedence: joiner 01 means
// AND, and any other or missing joiner means OR. Example: entries A, B, C with joiners 01, 00 give
// (A && B) || C. e != &o excludes an entry naming its own object; longer cycles end at depth 4 as
// unsatisfied.
bool Card::objectSatisfied(const CardFile* where, const SecurityObject& o, unsigned depth) const
{
    if (o.kind != SecurityObject::Kind::Logical)
        return m_state.verified.count(&o) != 0;
    if (depth > 4 || o.entries.empty())
        return false;  // a combination naming itself, or nothing
    auto entry = [&](uint8_t ref) {
        const SecurityObject* e = m_state.findCondition(where, ref);
        return e && e != &o && objectSatisfied(e->owner, *e, depth + 1);
    };
    bool result = entry(o.entries[0]);
    for (size_t i = 1; i < o.entries.size(); ++i) {
        const bool v = entry(o.entries[i]);
        const uint8_t joiner = i - 1 < o.joiners.size() ? o.joiners[i - 1] : 0;
        result = joiner == 0x01 ? (result && v) : (result || v);
    }
    return result;
}

// The secure-messaging check comes first, and a refusal there sets m_smRefused. A DF is judged by
// its own conditions, an EF by its parent's.
bool Card::allowed(const CardFile& file, AC::Index op) const
{
    if (smRefuses(file.sm, op))
        return false;
    return allowed(file.isDF() ? &file : file.parent, file.rule(op));
}

// The object's owner gives the scope of its conditions, or where when it has none.
bool Card::allowed(const CardFile* where, const SecurityObject& object, AC::Index op) const
{
    if (smRefuses(object.sm, op))
        return false;
    return allowed(object.owner ? object.owner : where, object.rule(op));
}

CardFile* Card::currentFile() const
{
    return m_state.currentEF ? m_state.currentEF : m_state.currentDF;
}

}  // namespace CardSim
