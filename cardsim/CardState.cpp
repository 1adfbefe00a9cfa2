#include "cardsim/CardState.h"

namespace CardSim {

bool parseCommand(const Bytes& raw, Command& out, uint16_t& sw)
{
    out = Command();
    sw = SW::WrongLength;
    const size_t n = raw.size();
    if (n < 4)
        return false;
    out.cla = raw[0];
    out.ins = raw[1];
    out.p1 = raw[2];
    out.p2 = raw[3];
    if (n == 4) {
        out.apduCase = 1;
        return true;
    }
    if (n == 5) {
        out.apduCase = 2;
        out.hasLe = true;
        out.ne = raw[4] ? raw[4] : 256;
        return true;
    }
    if (raw[4] != 0) {  // short form with data
        const size_t lc = raw[4];
        if (n == 5 + lc) {
            out.apduCase = 3;
        } else if (n == 6 + lc) {
            out.apduCase = 4;
            out.hasLe = true;
            out.ne = raw[n - 1] ? raw[n - 1] : 256;
        } else {
            return false;
        }
        out.data.assign(raw.begin() + 5, raw.begin() + 5 + lc);
        return true;
    }
    // Extended form: 00, then Lc or Le in two bytes.
    if (n < 7)
        return false;
    out.extended = true;
    const size_t word = (size_t(raw[5]) << 8) | raw[6];
    if (n == 7) {
        out.apduCase = 2;
        out.hasLe = true;
        out.ne = word ? uint32_t(word) : 65536u;
        return true;
    }
    if (word == 0) {
        // An empty Lc field before Le: not ISO, but what a wrapped command
        // without a body looks like (00 00 00, then Le).
        if (n != 9)
            return false;
        const uint32_t le = (uint32_t(raw[7]) << 8) | raw[8];
        out.apduCase = 2;
        out.hasLe = true;
        out.ne = le ? le : 65536u;
        return true;
    }
    if (n == 7 + word) {
        out.apduCase = 3;
    } else if (n == 9 + word) {
        out.apduCase = 4;
        const uint32_t le = (uint32_t(raw[n - 2]) << 8) | raw[n - 1];
        out.hasLe = true;
        out.ne = le ? le : 65536u;
    } else {
        return false;
    }
    out.data.assign(raw.begin() + 7, raw.begin() + 7 + word);
    return true;
}

Bytes encodeCommand(const Command& cmd, bool forceExtended)
{
    Bytes out{cmd.cla, cmd.ins, cmd.p1, cmd.p2};
    const bool ext = forceExtended || cmd.data.size() > 255 || (cmd.hasLe && cmd.ne > 256);
    if (!ext) {
        if (!cmd.data.empty()) {
            out.push_back(uint8_t(cmd.data.size()));
            out.insert(out.end(), cmd.data.begin(), cmd.data.end());
        }
        if (cmd.hasLe)
            out.push_back(uint8_t(cmd.ne & 0xFF));
        return out;
    }
    if (!cmd.data.empty() || cmd.hasLe)
        out.push_back(0);
    if (!cmd.data.empty()) {
        out.push_back(uint8_t(cmd.data.size() >> 8));
        out.push_back(uint8_t(cmd.data.size()));
        out.insert(out.end(), cmd.data.begin(), cmd.data.end());
    }
    if (cmd.hasLe) {
        out.push_back(uint8_t((cmd.ne >> 8) & 0xFF));
        out.push_back(uint8_t(cmd.ne & 0xFF));
    }
    return out;
}

CardFile* CardFile::child(uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

CardFile* CardFile::addDF(uint16_t id, const Bytes& dfName)
{
    auto f = std::make_unique<CardFile>();
    f->kind = Kind::DF;
    f->fid = id;
    f->name = dfName;
    f->parent = this;
    children.push_back(std::move(f));
    return children.back().get();
}

CardFile* CardFile::addEF(uint16_t id, const Bytes& initial, AccessRule readRule,
                          AccessRule updateRule)
{
    auto f = std::make_unique<CardFile>();
    f->kind = Kind::Transparent;
    f->fid = id;
    f->content = initial;
    f->read = readRule;
    f->update = updateRule;
    f->parent = this;
    children.push_back(std::move(f));
    return children.back().get();
}

CardFile* CardFile::findByName(const Bytes& dfName)
{
    if (isDF() && !name.empty() && name == dfName)
        return this;
    for (const auto& c : children)
        if (CardFile* f = c->findByName(dfName))
            return f;
    return nullptr;
}

CardFile* CardState::find(const std::vector<uint16_t>& pathFromMF) const
{
    CardFile* f = mf.get();
    for (uint16_t id : pathFromMF) {
        if (!f || !f->isDF())
            return nullptr;
        f = f->child(id);
    }
    return f;
}

Bytes CardState::paddedPin(const std::string& pin)
{
    Bytes out(pin.begin(), pin.end());
    if (!out.empty() && out.size() < 8)
        out.resize(8, 0xFF);
    return out;
}

}  // namespace CardSim
