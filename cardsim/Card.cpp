#include "cardsim/Card.h"

#include "cardsim/SecureMessaging.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace CardSim {

namespace {

Bytes bytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// ATR offering T=1 only: TS 3B, T0 (TD1, K historical bytes), TD1 81 (TD2,
// T=1), TD2 31 (TA3, TB3, T=1), TA3 FE (IFSC 254), TB3 45 (BWI 4, CWI 5),
// the historical bytes, TCK.
Bytes makeAtr(bool extended, const std::string& issuer)
{
    // Category 80, card capabilities (third byte bit 0x40: extended Lc and
    // Le), issuer data.
    Bytes hist{0x80, 0x73, 0xB0, 0x01, uint8_t(extended ? 0x40 : 0x00),
               uint8_t(0x50 | issuer.size())};
    hist.insert(hist.end(), issuer.begin(), issuer.end());
    Bytes atr{0x3B, uint8_t(0x80 | hist.size()), 0x81, 0x31, 0xFE, 0x45};
    atr.insert(atr.end(), hist.begin(), hist.end());
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

Bytes randomBytes(size_t n)
{
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

Bytes withStatus(const Bytes& data, uint16_t sw)
{
    Bytes out = data;
    out.push_back(uint8_t(sw >> 8));
    out.push_back(uint8_t(sw));
    return out;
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

Personality Personality::byName(const std::string& name)
{
    if (name == "extended")
        return extended();
    if (name == "short")
        return shortOnly();
    throw std::invalid_argument("unknown card personality: " + name);
}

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
    buildDispatch();
    loadDefaultContent();
}

void Card::buildDispatch()
{
    // (class group << 8) | INS: group 00 for the interindustry class, 80 for
    // the proprietary one. The full command set grows here.
    struct Entry {
        uint8_t group, ins;
        Handler handler;
    };
    static const Entry table[] = {
        {0x00, 0xA4, &Card::onSelect},       {0x00, 0xB0, &Card::onReadBinary},
        {0x00, 0xD6, &Card::onUpdateBinary}, {0x00, 0x84, &Card::onGetChallenge},
        {0x00, 0xC0, &Card::onGetResponse},  {0x00, 0x20, &Card::onVerify},
        {0x00, 0xCA, &Card::onGetData},      {0x80, 0x86, &Card::onGiveRandom},
    };
    for (const Entry& e : table)
        m_dispatch[uint16_t(e.group << 8 | e.ins)] = e.handler;
}

void Card::loadDefaultContent()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_state = CardState();
    m_state.mf = std::make_unique<CardFile>();
    CardFile& mf = *m_state.mf;
    mf.kind = CardFile::Kind::DF;
    mf.fid = 0x3F00;

    Bytes counter(32);
    for (size_t i = 0; i < counter.size(); ++i)
        counter[i] = uint8_t(i);
    mf.addEF(0x1000, counter);
    CardFile* df = mf.addDF(0x1100, bytesOf("QOR-SIM-APP-01"));
    df->addEF(0x1101, bytesOf("public data, written after PIN 10"), AccessRule::always(),
              AccessRule::pin(0x10));
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + 3);
    df->addEF(0x1102, big, AccessRule::pin(0x10), AccessRule::never());

    m_state.pins[0x10] = CardPin{CardState::paddedPin("12345"), 3, 3};
    m_state.pins[0x11] = CardPin{CardState::paddedPin("87654321"), 3, 3};

    m_state.dataObjects[0x0120] = {uint8_t(m_personality.extendedApdus ? 0x00 : 0x04), 0x00};
    Bytes buf{0x01, 0x01, 0x01};  // a leading object the walk must skip
    if (m_personality.commBufferSize) {
        buf.insert(buf.end(), {0x97, 0x02, uint8_t(m_personality.commBufferSize >> 8),
                               uint8_t(m_personality.commBufferSize)});
    }
    m_state.dataObjects[0x0118] = buf;
    m_state.dataObjects[0x0181] = bytesOf("QSIM0001");

    const Bytes keys = testSmKeys();
    for (int i = 0; i < 4; ++i)
        m_state.sm.keys[i].assign(keys.begin() + i * 16, keys.begin() + (i + 1) * 16);
    m_state.sm.keyLen = 16;
    m_state.currentDF = m_state.mf.get();
}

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

void Card::resetVolatile()
{
    m_state.currentDF = m_state.mf.get();
    m_state.currentEF = nullptr;
    m_state.verified.clear();
    m_state.sm.challengeValid = false;
    m_state.sm.randomValid = false;
    m_state.pendingResponse.clear();
    m_state.pendingSw = SW::OK;
}

void Card::injectFault(const Fault& fault)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.push_back(fault);
}

void Card::clearFaults()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.clear();
}

size_t Card::pendingFaults() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_faults.size();
}

void Card::loadSmKeys(const Bytes& keys, unsigned keyLen, bool ivFromChallenge)
{
    if ((keyLen != 16 && keyLen != 24) || keys.size() != 4 * size_t(keyLen))
        throw std::invalid_argument("secure messaging keys: four keys of 16 or 24 bytes");
    std::lock_guard<std::mutex> g(m_lock);
    for (int i = 0; i < 4; ++i)
        m_state.sm.keys[i].assign(keys.begin() + i * keyLen, keys.begin() + (i + 1) * keyLen);
    m_state.sm.keyLen = keyLen;
    m_state.sm.ivFromChallenge = ivFromChallenge;
}

void Card::setSmEncryptReplies(bool on)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_state.sm.encryptReplies = on;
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

void Card::withState(const std::function<void(CardState&)>& fn)
{
    std::lock_guard<std::mutex> g(m_lock);
    fn(m_state);
}

Response Card::process(const Bytes& command)
{
    std::lock_guard<std::mutex> g(m_lock);
    return processLocked(command);
}

Response Card::processLocked(const Bytes& raw)
{
    Response resp;
    LoggedCommand entry;
    entry.raw = raw;
    entry.plain = raw;

    // The fault for this command, if one is queued for it.
    const Fault* fault = nullptr;
    Fault taken{Fault::Kind::Delay};
    if (raw.size() >= 2) {
        auto it = std::find_if(m_faults.begin(), m_faults.end(),
                               [&](const Fault& f) { return f.ins < 0 || f.ins == raw[1]; });
        if (it != m_faults.end()) {
            taken = *it;
            fault = &taken;
            m_faults.erase(it);
        }
    }

    Command wire;
    uint16_t parseSw = SW::OK;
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
    } else if (CardSecureMessaging::isWrapped(wire.cla)) {
        entry.secureMessaging = true;
        Command plain;
        CardSecureMessaging::Exchange ex;
        const uint16_t sw = CardSecureMessaging::unwrap(m_state.sm, wire, plain, ex);
        if (sw != SW::OK) {
            resp.bytes = withStatus({}, sw);
        } else {
            entry.plain = encodeCommand(plain, plain.extended);
            Reply r = execute(plain);
            resp.bytes = CardSecureMessaging::wrap(m_state.sm, ex, r.data, r.sw);
        }
    } else {
        Reply r = execute(wire);
        resp.bytes = withStatus(r.data, r.sw);
    }

    if (fault && !resp.dropConnection) {
        Bytes& b = resp.bytes;
        switch (fault->kind) {
        case Fault::Kind::MoreData: {
            const uint16_t sw = uint16_t(b[b.size() - 2] << 8 | b[b.size() - 1]);
            m_state.pendingResponse.assign(b.begin(), b.end() - 2);
            m_state.pendingSw = sw;
            const size_t n = m_state.pendingResponse.size();
            b = withStatus({}, uint16_t(0x6100 | (n >= 256 ? 0 : n)));
            break;
        }
        case Fault::Kind::OverlongReply:
            b.insert(b.end() - 2, size_t(fault->value), uint8_t(0xEE));
            break;
        case Fault::Kind::BadReplyMac:
            if (b.size() >= 12 && b[b.size() - 12] == 0x8E && b[b.size() - 11] == 0x08)
                b[b.size() - 3] ^= 0x01;
            break;
        case Fault::Kind::Delay:
            resp.delayMs = fault->value;
            break;
        default:
            break;
        }
    }

    entry.reply = resp.bytes;
    m_log.push_back(std::move(entry));
    return resp;
}

Card::Reply Card::execute(const Command& cmd)
{
    const uint8_t group = cmd.cla & 0xE0;
    if (group != 0x00 && group != 0x80)
        return {{}, SW::ClaNotSupported};
    auto it = m_dispatch.find(uint16_t(group << 8 | cmd.ins));
    if (it == m_dispatch.end())
        return {{}, SW::InsNotSupported};
    Reply r = (this->*(it->second))(cmd);
    // Data go back only to a command that expects them, and no more than it
    // asked for.
    if (!cmd.hasLe)
        r.data.clear();
    else if (r.data.size() > cmd.ne)
        r.data.resize(cmd.ne);
    return r;
}

bool Card::accessAllowed(const AccessRule& rule) const
{
    switch (rule.kind) {
    case AccessRule::Kind::Always:
        return true;
    case AccessRule::Kind::Never:
        return false;
    case AccessRule::Kind::Pin:
        return m_state.verified.count(rule.pinRef) != 0;
    }
    return false;
}

Bytes Card::fci(const CardFile& f) const
{
    Bytes inner;
    if (f.isDF()) {
        inner = {0x82, 0x01, 0x38, 0x83, 0x02, uint8_t(f.fid >> 8), uint8_t(f.fid)};
        if (!f.name.empty()) {
            inner.push_back(0x84);
            inner.push_back(uint8_t(f.name.size()));
            inner.insert(inner.end(), f.name.begin(), f.name.end());
        }
        // Total and free memory (32-bit each).
        inner.insert(inner.end(), {0x87, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00});
    } else {
        const size_t size = f.content.size();
        inner = {0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x82, 0x03, 0x01, 0x00, 0x00,
                 0x83, 0x02, uint8_t(f.fid >> 8), uint8_t(f.fid)};
    }
    Bytes out{0x6F, uint8_t(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

Card::Reply Card::onSelect(const Command& cmd)
{
    CardState& s = m_state;
    CardFile* target = nullptr;
    switch (cmd.p1) {
    case 0x00:  // by file identifier; no data selects the MF
        if (cmd.data.empty()) {
            target = s.mf.get();
        } else if (cmd.data.size() != 2) {
            return {{}, SW::WrongLength};
        } else {
            const uint16_t fid = uint16_t(cmd.data[0] << 8 | cmd.data[1]);
            CardFile* df = s.currentDF;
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
        }
        break;
    case 0x03:  // parent DF
        if (!s.currentDF || !s.currentDF->parent)
            return {{}, SW::FileNotFound};
        target = s.currentDF->parent;
        break;
    case 0x04:  // by DF name
        if (cmd.data.empty())
            return {{}, SW::WrongLength};
        target = s.mf->findByName(cmd.data);
        break;
    case 0x08: {  // path from the MF (the MF's own identifier may lead)
        if (cmd.data.empty() || cmd.data.size() % 2)
            return {{}, SW::WrongLength};
        std::vector<uint16_t> path;
        for (size_t i = 0; i < cmd.data.size(); i += 2)
            path.push_back(uint16_t(cmd.data[i] << 8 | cmd.data[i + 1]));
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
    if (target->isDF()) {
        s.currentDF = target;
        s.currentEF = nullptr;
    } else {
        s.currentDF = target->parent;
        s.currentEF = target;
    }
    return {cmd.hasLe ? fci(*target) : Bytes(), SW::OK};
}

Card::Reply Card::onReadBinary(const Command& cmd)
{
    if (cmd.p1 & 0x80)
        return {{}, SW::WrongP1P2};  // short file identifiers are not offered
    CardFile* ef = m_state.currentEF;
    if (!ef)
        return {{}, SW::NoCurrentEF};
    if (ef->isDF())
        return {{}, SW::IncompatibleFile};
    if (!accessAllowed(ef->read))
        return {{}, SW::SecurityStatus};
    if (!cmd.hasLe)
        return {{}, SW::WrongLength};
    const size_t offset = size_t(cmd.p1) << 8 | cmd.p2;
    if (offset > ef->content.size())
        return {{}, SW::OffsetOutside};
    const size_t available = ef->content.size() - offset;
    const bool wildcard = cmd.ne == (cmd.extended ? 65536u : 256u);
    size_t n = std::min<size_t>(available, cmd.ne);
    Bytes data(ef->content.begin() + offset, ef->content.begin() + offset + n);
    if (!wildcard && cmd.ne > available)
        return {data, SW::EndOfFile};
    return {data, SW::OK};
}

Card::Reply Card::onUpdateBinary(const Command& cmd)
{
    if (cmd.p1 & 0x80)
        return {{}, SW::WrongP1P2};
    CardFile* ef = m_state.currentEF;
    if (!ef)
        return {{}, SW::NoCurrentEF};
    if (ef->isDF())
        return {{}, SW::IncompatibleFile};
    if (!accessAllowed(ef->update))
        return {{}, SW::SecurityStatus};
    if (cmd.data.empty())
        return {{}, SW::WrongLength};
    const size_t offset = size_t(cmd.p1) << 8 | cmd.p2;
    if (offset > ef->content.size())
        return {{}, SW::OffsetOutside};
    if (offset + cmd.data.size() > ef->content.size())
        return {{}, SW::WrongLength};
    std::copy(cmd.data.begin(), cmd.data.end(), ef->content.begin() + offset);
    return {{}, SW::OK};
}

Card::Reply Card::onGetChallenge(const Command& cmd)
{
    if (cmd.p1 || cmd.p2)
        return {{}, SW::WrongP1P2};
    if (!cmd.hasLe || cmd.ne > 256)
        return {{}, SW::WrongLength};
    m_state.sm.challenge = randomBytes(cmd.ne);
    m_state.sm.challengeValid = true;
    return {m_state.sm.challenge, SW::OK};
}

Card::Reply Card::onGiveRandom(const Command& cmd)
{
    if (cmd.p1 || cmd.p2)
        return {{}, SW::WrongP1P2};
    if (cmd.data.empty() || cmd.data.size() > 128)
        return {{}, SW::WrongLength};
    m_state.sm.random = cmd.data;
    m_state.sm.randomValid = true;
    return {{}, SW::OK};
}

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
    Bytes data(pending.begin(), pending.begin() + n);
    pending.erase(pending.begin(), pending.begin() + n);
    if (!pending.empty())
        return {data, uint16_t(0x6100 | (pending.size() >= 256 ? 0 : pending.size()))};
    const uint16_t sw = m_state.pendingSw;
    m_state.pendingSw = SW::OK;
    return {data, sw};
}

Card::Reply Card::onVerify(const Command& cmd)
{
    if (cmd.p1 != 0)
        return {{}, SW::WrongP1P2};
    const uint8_t ref = cmd.p2 & 0x7F;
    auto it = m_state.pins.find(ref);
    if (it == m_state.pins.end())
        return {{}, SW::RefNotFound};
    CardPin& pin = it->second;
    if (pin.triesLeft == 0)
        return {{}, SW::Blocked};
    if (cmd.data.empty()) {  // status query
        if (m_state.verified.count(ref))
            return {{}, SW::OK};
        return {{}, uint16_t(0x63C0 | (pin.triesLeft & 0x0F))};
    }
    if (cmd.data == pin.value) {
        pin.triesLeft = pin.tryLimit;
        m_state.verified.insert(ref);
        return {{}, SW::OK};
    }
    --pin.triesLeft;
    m_state.verified.erase(ref);
    return {{}, uint16_t(0x63C0 | (pin.triesLeft & 0x0F))};
}

Card::Reply Card::onGetData(const Command& cmd)
{
    auto it = m_state.dataObjects.find(uint16_t(cmd.p1 << 8 | cmd.p2));
    if (it == m_state.dataObjects.end())
        return {{}, SW::RefNotFound};
    return {it->second, SW::OK};
}

}  // namespace CardSim
