// The card image codec and the locked image file (see CardImage.h).
#include "cardsim/CardImage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace CardSim {

namespace {

// Every image opens with these eight bytes. load compares them before it trusts the length or the
// checksum that follow.
constexpr char kMagic[8] = {'Q', 'O', 'R', 'C', 'A', 'R', 'D', '1'};
// A DF tree deeper than this is not a card this simulator made.
constexpr unsigned kMaxDepth = 16;
// Larger files are refused before they are read.
constexpr size_t kMaxImage = 64u << 20;

// FNV-1a over n bytes starts from the 64-bit offset basis and, for each byte, xors it in and then
// multiplies by the FNV prime, wrapping modulo 2^64. Empty input gives the offset basis itself. It
// catches accidental damage, but it is no keyed or cryptographic check.
uint64_t fnv1a(const uint8_t* p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Appends big-endian integers and length-prefixed byte strings to one growing buffer. Reader
// undoes each call in the same order, so every save function and its load function must call
// matching methods, field by field.
class Writer {
public:
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    // A byte string is its size as a 32-bit prefix, then its bytes. An empty string is just four
    // zero bytes.
    void bytes(const Bytes& b)
    {
        u32(uint32_t(b.size()));
        m_out.insert(m_out.end(), b.begin(), b.end());
    }
    // Writes a fixed-size array with no length prefix, since Reader::block takes N from the type.
    template <size_t N>
    void block(const std::array<uint8_t, N>& b) { m_out.insert(m_out.end(), b.begin(), b.end()); }
    Bytes& out() { return m_out; }

private:
    // Most significant byte first: u16(0x1234) appends 12, then 34.
    void put(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            m_out.push_back(uint8_t(v >> (8 * i)));
    }
    Bytes m_out;
};

// Thrown by Reader and by the load functions on any inconsistency. load catches only this type and
// turns its message into the error string.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Walks one byte range with a single cursor, m_at. Every read first checks that enough bytes
// remain, so a truncated or inflated length throws Malformed instead of reading past the end.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint8_t u8() { return uint8_t(get(1)); }
    uint16_t u16() { return uint16_t(get(2)); }
    uint32_t u32() { return uint32_t(get(4)); }
    // Reads a 32-bit length, then exactly that many bytes. A length larger than what remains
    // throws before anything is copied or allocated.
    Bytes bytes()
    {
        const uint32_t n = u32();
        need(n);
        Bytes b(m_p + m_at, m_p + m_at + n);
        m_at += n;
        return b;
    }
    template <size_t N>
    void block(std::array<uint8_t, N>& b)
    {
        need(N);
        std::memcpy(b.data(), m_p + m_at, N);
        m_at += N;
    }
    // A count of items each at least minSize bytes long: never more than
    // what is left could hold.
    uint32_t count(size_t minSize)
    {
        const uint32_t n = u32();
        // With 100 bytes left and minSize 13, a count of 7 passes and a count of 8 throws. This
        // bounds every load loop and container by the image's size. A minSize of 0 skips the
        // check.
        if (minSize && n > (m_n - m_at) / minSize)
            throw Malformed("count beyond the image");
        return n;
    }
    // load uses this to refuse bytes left over after the last field.
    bool atEnd() const { return m_at == m_n; }

private:
    void need(size_t n)
    {
        // m_at never exceeds m_n, so m_n - m_at cannot wrap, and the test holds for any n.
        if (n > m_n - m_at)
            throw Malformed("image cut short");
    }
    // Big-endian, mirroring Writer::put. n is at most 8, so the value always fits.
    uint64_t get(int n)
    {
        need(size_t(n));
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | m_p[m_at++];
        return v;
    }
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
};

// The field order here must equal loadEnvironment's: one byte, then four 16-bit values.
void saveEnvironment(Writer& w, const CurrentEnvironment& e)
{
    w.u8(e.number);
    w.u16(e.sign);
    w.u16(e.decipher);
    w.u16(e.authenticate);
    w.u16(e.selectedKey);
}

CurrentEnvironment loadEnvironment(Reader& r)
{
    CurrentEnvironment e;
    e.number = r.u8();
    e.sign = r.u16();
    e.decipher = r.u16();
    e.authenticate = r.u16();
    e.selectedKey = r.u16();
    return e;
}

// loadObject reads these fields in exactly this order, so a new field must be added to both
// functions. The eleven plain byte strings go through one list, so their order is written only
// once in each function.
void saveObject(Writer& w, const SecurityObject& o)
{
    w.u16(o.id);
    w.u8(uint8_t(o.kind));
    w.u8(o.privateKey ? 1 : 0);
    w.bytes(o.descriptor);
    w.block(o.ac);
    w.bytes(o.sm);
    w.bytes(o.value);
    w.u8(o.tryLimit);
    w.u8(o.triesLeft);
    w.u8(o.unblockRef);
    w.u32(uint32_t(o.allocated));
    for (const Bytes* b : {&o.rsaPublicExponent, &o.rsaP, &o.rsaQ, &o.rsaDP, &o.rsaDQ, &o.rsaQInv,
                           &o.curveRef, &o.eccPublicPoint, &o.ticket, &o.entries, &o.joiners})
        w.bytes(*b);
    // Each finger is its number byte plus three length prefixes, 13 bytes at least. That is the
    // minSize loadObject passes to count.
    w.u32(uint32_t(o.fingers.size()));
    for (const auto& f : o.fingers) {
        w.u8(f.first);
        w.bytes(f.second.deviceName);
        w.bytes(f.second.privateData);
        w.bytes(f.second.publicData);
    }
}

std::unique_ptr<SecurityObject> loadObject(Reader& r)
{
    auto o = std::make_unique<SecurityObject>();
    o->id = r.u16();
    const uint8_t kind = r.u8();
    // Refuses kind bytes beyond the last known kind, so no out-of-range enum value is ever formed.
    if (kind > uint8_t(SecurityObject::Kind::Logical))
        throw Malformed("unknown security object kind");
    o->kind = SecurityObject::Kind(kind);
    o->privateKey = r.u8() != 0;
    o->descriptor = r.bytes();
    r.block(o->ac);
    o->sm = r.bytes();
    o->value = r.bytes();
    o->tryLimit = r.u8();
    o->triesLeft = r.u8();
    o->unblockRef = r.u8();
    o->allocated = r.u32();
    for (Bytes* b : {&o->rsaPublicExponent, &o->rsaP, &o->rsaQ, &o->rsaDP, &o->rsaDQ, &o->rsaQInv,
                     &o->curveRef, &o->eccPublicPoint, &o->ticket, &o->entries, &o->joiners})
        *b = r.bytes();
    const uint32_t fingers = r.count(13);
    for (uint32_t i = 0; i < fingers; ++i) {
        const uint8_t n = r.u8();
        SecurityObject::Finger f;
        f.deviceName = r.bytes();
        f.privateData = r.bytes();
        f.publicData = r.bytes();
        // A repeated finger number replaces the earlier entry, so the map can end up smaller than
        // the count.
        o->fingers[n] = std::move(f);
    }
    return o;
}

// Depth-first: a file's own fields, its environments and objects, then each child in full before
// the next sibling. loadFile rebuilds the tree by recursing in the same order.
void saveFile(Writer& w, const CardFile& f)
{
    w.u8(uint8_t(f.kind));
    w.u16(f.fid);
    w.bytes(f.name);
    w.u8(f.descriptor);
    w.u8(f.recordLength);
    w.u32(uint32_t(f.size));
    w.bytes(f.content);
    w.u32(uint32_t(f.records.size()));
    for (const Bytes& rec : f.records)
        w.bytes(rec);
    w.block(f.ac);
    w.bytes(f.sm);
    w.u8(f.proprietary);
    w.u8(f.active ? 1 : 0);
    w.u32(uint32_t(f.environments.size()));
    for (const auto& e : f.environments) {
        w.u8(e.first);
        w.bytes(e.second.keys);
        w.bytes(e.second.conditions);
    }
    w.u32(uint32_t(f.objects.size()));
    for (const auto& o : f.objects)
        saveObject(w, *o);
    w.u32(uint32_t(f.children.size()));
    for (const auto& c : f.children)
        saveFile(w, *c);
}

std::unique_ptr<CardFile> loadFile(Reader& r, CardFile* parent, unsigned depth)
{
    // depth is 0 for the MF. This check caps the recursion, and so the stack use, at 16 levels
    // below it, whatever the image claims.
    if (depth > kMaxDepth)
        throw Malformed("file tree too deep");
    auto f = std::make_unique<CardFile>();
    const uint8_t kind = r.u8();
    if (kind > uint8_t(CardFile::Kind::Record))
        throw Malformed("unknown file kind");
    f->kind = CardFile::Kind(kind);
    // Parent pointers are not stored in the image. Each file gets its parent from the recursion.
    f->parent = parent;
    f->fid = r.u16();
    f->name = r.bytes();
    f->descriptor = r.u8();
    f->recordLength = r.u8();
    f->size = r.u32();
    f->content = r.bytes();
    // Each minSize is no more than the least bytes one item takes. That is 4 for a record's length
    // prefix and 9 for an environment's number and two prefixes. For objects and files it is 16,
    // and both take more than that.
    const uint32_t records = r.count(4);
    for (uint32_t i = 0; i < records; ++i)
        f->records.push_back(r.bytes());
    r.block(f->ac);
    f->sm = r.bytes();
    f->proprietary = r.u8();
    f->active = r.u8() != 0;
    const uint32_t envs = r.count(9);
    for (uint32_t i = 0; i < envs; ++i) {
        const uint8_t n = r.u8();
        SecurityEnvironment e;
        e.keys = r.bytes();
        e.conditions = r.bytes();
        f->environments[n] = std::move(e);
    }
    const uint32_t objects = r.count(16);
    for (uint32_t i = 0; i < objects; ++i)
        f->addObject(loadObject(r));
    const uint32_t children = r.count(16);
    // Checked before any child is read, so such a tree fails without building the children.
    if (children && !f->isDF())
        throw Malformed("an elementary file with children");
    for (uint32_t i = 0; i < children; ++i)
        f->children.push_back(loadFile(r, f.get(), depth + 1));
    return f;
}

// Reads errno at the moment it is called. Callers that made other system calls after the failure
// must restore errno first.
[[noreturn]] void ioFailure(const std::string& what, const std::string& path)
{
    throw std::runtime_error("card image " + path + ": " + what + ": " + std::strerror(errno));
}

// Loops over short writes and retries on EINTR. Any other error, or a zero-byte write, answers
// false and leaves errno for ioFailure.
bool writeAll(int fd, const Bytes& b)
{
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Blocks until the flock is granted and retries when a signal interrupts the wait. Any other error
// throws.
void lockFd(int fd, int how)
{
    while (flock(fd, how) != 0)
        if (errno != EINTR)
            throw std::runtime_error(std::string("card image lock: ") + std::strerror(errno));
}

}  // namespace

// Builds the body with one Writer, then frames it: the magic, the 32-bit body length, the body and
// the 64-bit FNV-1a of the body. For example, a 100-byte body gives a 120-byte image.
Bytes CardImage::save(const CardState& s)
{
    Writer w;
    // The card's own keys, not those of a session some holder has open.
    const bool session = s.sm.sessionKeys;
    // While a session is open, the card's own keys sit in the saved slots. So those are the ones
    // written, and session keys never reach the image.
    w.u8(uint8_t(session ? s.sm.savedKeyLen : s.sm.keyLen));
    for (int i = 0; i < 4; ++i)
        w.bytes(session ? s.sm.savedKeys[i] : s.sm.keys[i]);
    w.u8((session ? s.sm.savedIvFromChallenge : s.sm.ivFromChallenge) ? 1 : 0);
    w.u8(s.sm.encryptReplies ? 1 : 0);
    saveEnvironment(w, s.powerOnEnvironment);
    w.u32(uint32_t(s.totalMemory));
    w.u32(uint32_t(s.dataObjects.size()));
    for (const auto& d : s.dataObjects) {
        w.u16(d.first);
        w.bytes(d.second);
    }
    // A presence byte: 0 means the state has no MF and no file tree follows.
    w.u8(s.mf ? 1 : 0);
    if (s.mf)
        saveFile(w, *s.mf);

    // The frame is assembled last because its length and checksum depend on the finished body.
    Bytes out(kMagic, kMagic + sizeof kMagic);
    const Bytes& body = w.out();
    Writer frame;
    frame.u32(uint32_t(body.size()));
    out.insert(out.end(), frame.out().begin(), frame.out().end());
    out.insert(out.end(), body.begin(), body.end());
    Writer sum;
    sum.u64(fnv1a(body.data(), body.size()));
    out.insert(out.end(), sum.out().begin(), sum.out().end());
    return out;
}

// The checks run cheapest first: size and magic, then the exact length, the checksum, and finally
// the full parse into locals. s is changed only after everything has parsed, so any failure leaves
// it as it was.
bool CardImage::load(const Bytes& image, CardState& s, std::string& error)
{
    // 20 bytes is the shortest possible image: 8 of magic, 4 of length and 8 of checksum around an
    // empty body.
    if (image.size() < sizeof kMagic + 12 || std::memcmp(image.data(), kMagic, sizeof kMagic)) {
        error = "not a card image";
        return false;
    }
    const uint8_t* p = image.data() + sizeof kMagic;
    const size_t bodyLen = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    // The length must account for every byte. A 120-byte image must claim a 100-byte body, so
    // extra or missing bytes are refused before the checksum is computed.
    if (bodyLen != image.size() - sizeof kMagic - 12) {
        error = "card image length does not match";
        return false;
    }
    const uint8_t* body = p + 4;
    uint64_t stored = 0;
    // The checksum's 8 bytes follow the body directly, big-endian.
    for (int i = 0; i < 8; ++i)
        stored = stored << 8 | body[bodyLen + size_t(i)];
    if (stored != fnv1a(body, bodyLen)) {
        error = "card image checksum does not match";
        return false;
    }
    try {
        Reader r(body, bodyLen);
        // The keys go into a local SmState, so a parse failure cannot leave them half replaced.
        SmState sm;
        sm.keyLen = r.u8();
        for (int i = 0; i < 4; ++i)
            sm.keys[i] = r.bytes();
        sm.ivFromChallenge = r.u8() != 0;
        sm.encryptReplies = r.u8() != 0;
        const CurrentEnvironment powerOn = loadEnvironment(r);
        const size_t total = r.u32();
        std::map<uint16_t, Bytes> dataObjects;
        const uint32_t n = r.count(6);
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t id = r.u16();
            dataObjects[id] = r.bytes();
        }
        std::unique_ptr<CardFile> mf;
        if (r.u8())
            mf = loadFile(r, nullptr, 0);
        // The Reader covers only the body, so this catches body bytes that the parser did not
        // consume.
        if (!r.atEnd())
            throw Malformed("bytes after the card image");

        // Only now, with everything read, does the state change.
        s.mf = std::move(mf);
        s.dataObjects = std::move(dataObjects);
        s.totalMemory = total;
        s.powerOnEnvironment = powerOn;
        SmState& cur = s.sm;
        // With a session open, the loaded keys go to the saved slots and the session's keys stay
        // in use. Otherwise they replace the live keys.
        Bytes* own = cur.sessionKeys ? cur.savedKeys : cur.keys;
        for (int i = 0; i < 4; ++i)
            own[i] = sm.keys[i];
        (cur.sessionKeys ? cur.savedKeyLen : cur.keyLen) = sm.keyLen;
        (cur.sessionKeys ? cur.savedIvFromChallenge : cur.ivFromChallenge) = sm.ivFromChallenge;
        cur.encryptReplies = sm.encryptReplies;
        return true;
    } catch (const Malformed& e) {
        error = e.what();
        return false;
    }
}

// ---- the image file ------------------------------------------------------------------

ImageFile::ImageFile(std::string path) : m_path(std::move(path)) {}

ImageFile::~ImageFile()
{
    // Releases the lock explicitly before closing, as write() does, because a forked copy of the
    // descriptor would otherwise go on holding it.
    if (m_fd >= 0) {
        if (m_locked)
            flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool ImageFile::createIfMissing(const Bytes& image)
{
    // The temporary name carries the process id and a per-object counter, so concurrent creators
    // never share one. O_EXCL refuses a leftover file of that name. The image is complete on disk
    // before link makes it visible under m_path.
    const std::string tmp = m_path + ".new." + std::to_string(getpid()) + "." +
                            std::to_string(++m_tmpCounter);
    const int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        ioFailure("creating", tmp);
    const bool written = writeAll(fd, image);
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        ioFailure("writing", tmp);
    }
    // link() refuses to replace: of two creators exactly one wins.
    const bool made = ::link(tmp.c_str(), m_path.c_str()) == 0;
    // errno is kept before unlink, which may change it. EEXIST means another creator won, so the
    // answer is false, not an error.
    const int linkErrno = errno;
    ::unlink(tmp.c_str());
    if (!made && linkErrno != EEXIST) {
        errno = linkErrno;
        ioFailure("creating", m_path);
    }
    return made;
}

bool ImageFile::lock()
{
    // After fork, the child holds the parent's descriptor. flock locks belong to the open file
    // description both share, so locking through it would not exclude the parent.
    if (m_fd >= 0 && m_owner != getpid()) {
        // Inherited: this copy goes (the parent keeps its own), and with it
        // what we knew of the file, which is read again.
        ::close(m_fd);
        m_fd = -1;
        m_dev = 0;
        m_ino = 0;
    }
    // Loops until the lock is held on the file the name leads to at that moment.
    for (;;) {
        struct stat named {};
        if (::stat(m_path.c_str(), &named) != 0)
            ioFailure("looking up", m_path);
        int fd = m_fd;
        // known means the name still leads to the file m_fd already holds. Then that descriptor is
        // reused and the call answers false, since there is nothing new to read.
        const bool known = m_fd >= 0 && named.st_dev == m_dev && named.st_ino == m_ino;
        if (!known) {
            fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue;  // replaced between stat and open
                ioFailure("opening", m_path);
            }
        }
        lockFd(fd, LOCK_EX);
        // The name may have moved on to a newer file while we waited.
        struct stat held {}, now {};
        ::fstat(fd, &held);
        // A writer may have renamed a new file over the name while this call waited. The lock just
        // taken would then be on a file nobody else will lock, so it is released and the loop
        // starts over.
        if (::stat(m_path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            m_locked = true;
            if (known)
                return false;
            // A different file is now held, so the old descriptor is closed, and the identity and
            // owner move to fd.
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = fd;
            m_owner = getpid();
            m_dev = held.st_dev;
            m_ino = held.st_ino;
            return true;
        }
        // A known descriptor stays open for the next round. A freshly opened one is closed.
        lockFd(fd, LOCK_UN);
        if (!known)
            ::close(fd);
    }
}

// Reads through m_fd with pread at explicit offsets, so the descriptor's position never matters.
// Call it after lock(), which sets m_fd.
Bytes ImageFile::read()
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        ioFailure("reading", m_path);
    // A file larger than kMaxImage fails with EFBIG before anything is allocated.
    if (size_t(st.st_size) > kMaxImage) {
        errno = EFBIG;
        ioFailure("reading", m_path);
    }
    Bytes out(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ioFailure("reading", m_path);
        // If the file is shorter than fstat said, the loop ends early and the result is cut to
        // what was read. load then refuses it by its length.
        if (n == 0)
            break;
        done += size_t(n);
    }
    out.resize(done);
    return out;
}

void ImageFile::write(const Bytes& image)
{
    // The new image goes to a locked temporary file in the same directory, which is then renamed
    // over m_path. rename replaces the name in one step, so lock() finds either the old file or
    // the new, complete one.
    const std::string tmp = m_path + ".new." + std::to_string(getpid()) + "." +
                            std::to_string(++m_tmpCounter);
    const int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0)
        ioFailure("creating", tmp);
    // Locked before anyone can find it under the image's name, so the lock
    // passes from the old file to the new one without a gap.
    lockFd(fd, LOCK_EX);
    // On any failure, the temporary file is removed, and the old image and its lock stay as they
    // were.
    if (!writeAll(fd, image) || ::rename(tmp.c_str(), m_path.c_str()) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = e;
        ioFailure("writing", m_path);
    }
    // The new file's device and inode are recorded, so a later lock() from this process sees it as
    // unchanged and answers false.
    struct stat st {};
    ::fstat(fd, &st);
    // Gives the old file's lock back explicitly: a forked child may still
    // hold a copy of this descriptor, and closing ours alone would leave the
    // lock held through it, with that child waiting on the old file.
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    // From here on, m_fd is the new, locked file.
    m_fd = fd;
    m_owner = getpid();
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_locked = true;
}

void ImageFile::unlock()
{
    // m_fd stays open, so lock() can compare identities and skip re-reading an unchanged file.
    if (m_locked && m_fd >= 0)
        flock(m_fd, LOCK_UN);
    m_locked = false;
}

}  // namespace CardSim
