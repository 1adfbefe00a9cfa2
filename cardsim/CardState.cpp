/*
 * Decodes and encodes command APDUs, converts access-condition bytes to rules and back, and builds
 * and searches the card's tree of DFs, EFs and security objects. Each file owns its children and
 * objects through unique pointers and keeps a raw pointer to its parent. CardState's current DF,
 * EF, object and verified set point into that tree, so forget must clear them before a subtree or
 * object is destroyed. Objects are looked up from a DF upward, so an object in a lower DF hides
 * one with the same id above it. Memory use is an estimate: fixed overheads plus declared sizes.
 */
#include "cardsim/CardState.h"

namespace CardSim {

// The status word is preset to WrongLength, so every false return answers it. Five bytes means
// case 2 with a short Le, where 00 means 256. A nonzero fifth byte is a short Lc. A zero fifth
// byte followed by more bytes opens the extended form.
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
            // For example, 00 D6 00 00 02 AA BB 00 is case 4 with two data bytes and an expected
            // length of 256.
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
        // A wrapped command always carries its body's length: 00 00 00
        // alone is an empty body, not an expected length.
        if (word == 0 && (raw[0] & 0x0C) == 0x0C) {
            out.apduCase = 1;
            return true;
        }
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
    // Case 3 ends right after the data, while case 4 adds a two-byte Le. For example, Lc 00 03,
    // three data bytes, then 00 00 gives n = 12 and an expected length of 65536.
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
    // Extended is chosen when forced, when the data exceed 255 bytes, or when more than 256 bytes
    // are expected. A short Le of 256 is written as 00 through the low byte.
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
    // The extended form has a single 00 before Lc or Le, so a case 2 command becomes 00 Le Le, the
    // seven-byte shape parseCommand reads back. An expected length of 65536 is written as 00 00.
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

AccessRule AccessRule::fromByte(uint8_t b)
{
    if (b == 0x00)
        return always();
    if (b == 0xFF)
        return never();
    // Any other byte names a security object; pin keeps only the low seven bits.
    return pin(b);
}

uint8_t AccessRule::toByte() const
{
    switch (kind) {
    case Kind::Always:
        return 0x00;
    case Kind::Never:
        return 0xFF;
    case Kind::Pin:
        return uint8_t(pinRef & 0x7F);
    }
    // Reached only for a kind outside the enum, which is treated as never.
    return 0xFF;
}

AccessBlock accessAll(AccessRule rule)
{
    AccessBlock b;
    b.fill(rule.toByte());
    return b;
}

AccessBlock accessReadUpdate(AccessRule read, AccessRule update)
{
    // Zero-initialized, so every operation other than read, update and append is always allowed;
    // append follows update.
    AccessBlock b{};
    b[AC::Read] = read.toByte();
    b[AC::Update] = update.toByte();
    b[AC::Append] = update.toByte();
    return b;
}

namespace {

// What the card's memory manager charges for each thing it keeps.
constexpr size_t kDfOverhead = 64;
constexpr size_t kEfOverhead = 32;
constexpr size_t kObjectOverhead = 32;

// A new file below parent, secure-messaging conditions all clear; the caller
// fills in what its kind needs.
CardFile* newChild(CardFile& parent, CardFile::Kind kind, uint16_t id)
{
    auto f = std::make_unique<CardFile>();
    f->kind = kind;
    f->fid = id;
    // Twenty-four zero bytes mean no secure-messaging condition for any operation.
    f->sm.assign(24, 0);
    f->parent = &parent;
    parent.children.push_back(std::move(f));
    // The pointer stays valid as children grows, because the vector moves unique pointers and
    // never the files themselves.
    return parent.children.back().get();
}

}  // namespace

CardFile* CardFile::child(uint16_t id) const
{
    for (const auto& c : children)
        if (c->fid == id)
            return c.get();
    return nullptr;
}

CardFile* CardFile::addDF(uint16_t id, const Bytes& dfName)
{
    CardFile* f = newChild(*this, Kind::DF, id);
    f->descriptor = 0x38;
    f->name = dfName;
    return f;
}

CardFile* CardFile::addEF(uint16_t id, const Bytes& initial, AccessRule readRule,
                          AccessRule updateRule)
{
    CardFile* f = newChild(*this, Kind::Transparent, id);
    f->content = initial;
    f->size = initial.size();
    f->ac = accessReadUpdate(readRule, updateRule);
    return f;
}

CardFile* CardFile::addRecordEF(uint16_t id, uint8_t descriptorByte, uint8_t recordLen,
                                size_t capacity, const AccessBlock& access)
{
    CardFile* f = newChild(*this, Kind::Record, id);
    f->descriptor = descriptorByte;
    f->recordLength = recordLen;
    // The capacity is stored in size; records start empty.
    f->size = capacity;
    f->ac = access;
    return f;
}

SecurityObject* CardFile::addObject(std::unique_ptr<SecurityObject> o)
{
    // An object created without an allocation is charged its value's length in memoryUsed.
    if (o->allocated == 0)
        o->allocated = o->value.size();
    o->owner = this;
    objects.push_back(std::move(o));
    return objects.back().get();
}

SecurityObject* CardFile::object(uint16_t id) const
{
    for (const auto& o : objects)
        if (o->id == id)
            return o.get();
    return nullptr;
}

// Searches depth-first with this file first and returns the first match. A DF without a name never
// matches, so an empty query finds nothing.
CardFile* CardFile::findByName(const Bytes& dfName)
{
    if (isDF() && !name.empty() && name == dfName)
        return this;
    for (const auto& c : children)
        if (CardFile* f = c->findByName(dfName))
            return f;
    return nullptr;
}

// An EF is charged its declared size, so an empty record file still counts its full capacity. For
// example, an unnamed MF holding one 100-byte EF and one PIN uses 64 + 132 + 48 = 244.
size_t CardFile::memoryUsed() const
{
    if (!isDF())
        return kEfOverhead + size;
    size_t used = kDfOverhead + name.size();
    for (const auto& c : children)
        used += c->memoryUsed();
    for (const auto& o : objects)
        used += kObjectOverhead + o->allocated;
    used += environments.size() * 16;
    return used;
}

std::unique_ptr<SecurityObject> SecurityObject::pin(uint8_t ref, const Bytes& value, uint8_t tries,
                                                    const AccessBlock& access)
{
    auto o = std::make_unique<SecurityObject>();
    // Class 00, so the id equals the reference and findCondition prefers this object. Its charge
    // is a fixed 16 bytes whatever the PIN's length.
    o->id = ref & 0x7F;
    o->kind = Kind::Pin;
    o->descriptor = {0x02, tries, 0x87, tries, 0xFF, 0xFF, 0x00, 0x00};
    o->ac = access;
    o->sm.assign(16, 0);
    o->value = value;
    o->tryLimit = tries;
    o->triesLeft = tries;
    o->allocated = 16;
    return o;
}

std::unique_ptr<SecurityObject> SecurityObject::anyOf(uint8_t ref, const Bytes& refs, const AccessBlock& access)
{
    constexpr uint8_t kOr = 0x02;
    auto o = std::make_unique<SecurityObject>();
    o->id = ref & 0x7F;
    o->kind = Kind::Logical;
    o->descriptor = {0x02, 0x0F, 0x7F, 0x0F, 0xFF, 0xFF, 0x00, 0x00};
    o->ac = access;
    o->sm.assign(16, 0);
    o->entries = refs;
    // Every joiner is 02, which means "or". For refs {05, 06, 07} the value becomes 05, 06 02, 07
    // 02; empty refs give no joiners and an empty value.
    o->joiners.assign(refs.empty() ? 0 : refs.size() - 1, kOr);
    // As the card keeps what created it: the first entry, then entry and
    // joiner pairs.
    for (size_t i = 0; i < refs.size(); ++i) {
        o->value.push_back(refs[i]);
        if (i != 0)
            o->value.push_back(kOr);
    }
    return o;
}

// The path leaves out the MF, as pathOf builds it, so an empty path gives the MF. A missing step,
// or a step through an EF, gives null.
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

SecurityObject* CardState::findObject(const CardFile* df, uint16_t id) const
{
    for (; df; df = df->parent)
        if (SecurityObject* o = df->object(id))
            return o;
    return nullptr;
}

// Within each DF, the exact class-00 id is tried before any other class. The search moves to the
// parent DF only when this DF has neither. A query of 81 is looked up as 01.
SecurityObject* CardState::findByRef(const CardFile* df, uint8_t ref) const
{
    ref &= 0x7F;
    for (; df; df = df->parent) {
        // A PIN (class 00) first, then any other object of the reference.
        if (SecurityObject* o = df->object(ref))
            return o;
        for (const auto& o : df->objects)
            if (o->ref() == ref)
                return o.get();
    }
    return nullptr;
}

// The whole chain up to the MF is searched for the class-00 id before findByRef runs. A class-20
// key numbered 01 in a lower DF therefore loses to PIN 01 higher up.
SecurityObject* CardState::findCondition(const CardFile* df, uint8_t ref) const
{
    if (SecurityObject* o = findObject(df, ref & 0x7F))
        return o;
    return findByRef(df, ref);
}

namespace {

// Checks this DF's objects first, then each child DF in order; EFs hold no objects and are
// skipped.
SecurityObject* searchTree(const CardFile* f, uint16_t id)
{
    if (SecurityObject* o = f->object(id))
        return o;
    for (const auto& c : f->children)
        if (c->isDF())
            if (SecurityObject* o = searchTree(c.get(), id))
                return o;
    return nullptr;
}

// True when f is the subtree's root or any file below it; a null f is never within.
bool within(const CardFile* f, const CardFile* subtree)
{
    for (; f; f = f->parent)
        if (f == subtree)
            return true;
    return false;
}

void collectObjects(const CardFile* f, std::set<const SecurityObject*>& out)
{
    for (const auto& o : f->objects)
        out.insert(o.get());
    for (const auto& c : f->children)
        collectObjects(c.get(), out);
}

}  // namespace

SecurityObject* CardState::objectAnywhere(uint16_t id) const
{
    return mf ? searchTree(mf.get(), id) : nullptr;
}

// Compares only the reference byte, so a verified object of any class with reference 01 satisfies
// a query of 01 or 81.
bool CardState::isVerified(uint8_t ref) const
{
    for (const SecurityObject* o : verified)
        if (o->ref() == (ref & 0x7F))
            return true;
    return false;
}

size_t CardState::usedMemory() const
{
    size_t used = mf ? mf->memoryUsed() : 0;
    for (const auto& d : dataObjects)
        used += 16 + d.second.size();
    return used;
}

size_t CardState::freeMemory() const
{
    const size_t used = usedMemory();
    // Clamped at zero, so overcommitted memory reports nothing free instead of wrapping around.
    return used >= totalMemory ? 0 : totalMemory - used;
}

// Security status and the selected object are cleared first. The current DF then moves to the
// subtree's parent, or to the MF when the subtree has none. Deleting DF 1000 while its EF is
// selected clears the EF and leaves the MF current.
void CardState::forget(const CardFile* subtree)
{
    std::set<const SecurityObject*> gone;
    collectObjects(subtree, gone);
    for (const SecurityObject* o : gone)
        forget(o);
    if (within(currentEF, subtree))
        currentEF = nullptr;
    if (within(currentDF, subtree))
        currentDF = subtree->parent ? subtree->parent : mf.get();
}

void CardState::forget(const SecurityObject* object)
{
    verified.erase(object);
    if (currentObject == object)
        currentObject = nullptr;
}

// For example, "1234" becomes 31 32 33 34 FF FF FF FF. An empty PIN stays empty, and a PIN of
// eight or more characters is unchanged.
Bytes CardState::paddedPin(const std::string& pin)
{
    Bytes out(pin.begin(), pin.end());
    if (!out.empty() && out.size() < 8)
        out.resize(8, 0xFF);
    return out;
}

}  // namespace CardSim
