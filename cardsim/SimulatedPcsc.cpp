#include "cardsim/SimulatedPcsc.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <new>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <thread>

namespace CardSim {

namespace {

struct Reader {
    std::string name;
    Card* card;
    bool present = true;
    unsigned long events = 0;  // insertions and removals
    unsigned busy = 0;         // commands being run by the card
    SCARDHANDLE holder = 0;    // the handle holding the transaction
    unsigned depth = 0;
};

struct Connection {
    SCARDCONTEXT context;
    uint64_t reader;
    unsigned long connectedAt;  // the reader's event count when (re)connected
};

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint64_t, Reader> readers;         // by id: in the order made
    std::map<SCARDCONTEXT, uint64_t> contexts;  // the bound reader; 0: every reader
    std::map<SCARDHANDLE, Connection> connections;
    uint64_t nextReader = 1;
    // Apart from anything pcsc-lite hands out, so that a stray handle is
    // refused rather than taken for another.
    LONG nextHandle = 0x51D00000;
    std::unique_ptr<CNSLib::ScopedPcscFunctions> installed;
    // As in pcsc-lite, a cancel ends only the waits in progress on the context.
    std::map<SCARDCONTEXT, unsigned> waiting;
    std::set<SCARDCONTEXT> cancelled;
};

Registry& registry()
{
    static Registry r;
    // A process forked while another thread is inside a PC/SC call must not
    // inherit the registry locked: the fork waits for the lock and both
    // sides give it back. The child also gets a fresh condition variable and
    // no waits in progress: the parent's waiting threads do not exist there,
    // and a broadcast would wait for them for ever.
    static const bool forkSafe = [] {
        pthread_atfork([] { r.lock.lock(); }, [] { r.lock.unlock(); },
                       [] {
                           new (&r.changed) std::condition_variable();
                           r.waiting.clear();
                           r.cancelled.clear();
                           r.lock.unlock();
                       });
        return true;
    }();
    (void)forkSafe;
    return r;
}

using Lock = std::unique_lock<std::mutex>;

void pull(Registry& r, Reader& rd)
{
    if (!rd.present)
        return;
    rd.present = false;
    ++rd.events;
    rd.card->powerOff();
    r.changed.notify_all();
}

void applyDisposition(Reader& rd, DWORD disposition)
{
    if (disposition == SCARD_RESET_CARD) {
        rd.card->reset();
    } else if (disposition == SCARD_UNPOWER_CARD || disposition == SCARD_EJECT_CARD) {
        rd.card->powerOff();
        rd.card->powerOn();
    }
}

// Whether the connection still reaches the card it was made to.
LONG presence(const Reader& rd, const Connection& conn)
{
    if (!rd.present)
        return SCARD_E_NO_SMARTCARD;
    if (conn.connectedAt != rd.events)
        return SCARD_W_REMOVED_CARD;
    return SCARD_S_SUCCESS;
}

// The registry locked, with a handle's connection and its reader; rv is the
// result that stands in the way, if any (a card the connection no longer
// reaches too, where the card is wanted).
struct Reach {
    Registry& r = registry();
    std::unique_lock<std::mutex> g{r.lock};
    Connection* conn = nullptr;
    Reader* rd = nullptr;
    LONG rv;

    Reach(SCARDHANDLE handle, bool needCard) { rv = find(handle, needCard); }

    LONG find(SCARDHANDLE handle, bool needCard)
    {
        auto c = r.connections.find(handle);
        if (c == r.connections.end())
            return SCARD_E_INVALID_HANDLE;
        auto it = r.readers.find(c->second.reader);
        if (it == r.readers.end())
            return SCARD_E_READER_UNAVAILABLE;
        conn = &c->second;
        rd = &it->second;
        return needCard ? presence(*rd, *conn) : SCARD_S_SUCCESS;
    }
};

bool heldElsewhere(const Registry& r, const Reader& rd, SCARDHANDLE handle)
{
    if (rd.holder == 0 || rd.holder == handle)
        return false;
    auto h = r.connections.find(rd.holder);
    return h != r.connections.end() && h->second.connectedAt == rd.events;
}

// The reader of that name the context sees.
Reader* visible(Registry& r, uint64_t bound, const char* name, uint64_t* id = nullptr)
{
    for (auto& [rid, rd] : r.readers) {
        if ((bound == 0 || bound == rid) && rd.name == name) {
            if (id)
                *id = rid;
            return &rd;
        }
    }
    return nullptr;
}

// A length-in, length-out copy as PC/SC does it: no buffer asks the length.
LONG copyOut(const void* data, DWORD size, void* out, LPDWORD len)
{
    if (len == nullptr)
        return SCARD_S_SUCCESS;
    if (out == nullptr) {
        *len = size;
        return SCARD_S_SUCCESS;
    }
    if (*len == SCARD_AUTOALLOCATE)
        return SCARD_E_UNSUPPORTED_FEATURE;
    if (*len < size) {
        *len = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, data, size);
    *len = size;
    return SCARD_S_SUCCESS;
}

// Ends a connection; the transaction it holds goes with it.
std::map<SCARDHANDLE, Connection>::iterator endConnection(Registry& r,
                                                          std::map<SCARDHANDLE, Connection>::iterator c)
{
    auto rd = r.readers.find(c->second.reader);
    if (rd != r.readers.end() && rd->second.holder == c->first) {
        rd->second.holder = 0;
        rd->second.depth = 0;
    }
    r.changed.notify_all();
    return r.connections.erase(c);
}

// ---------------------------------------------------------------------------
// The functions of the table

LONG EstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    if (context == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    *context = r.nextHandle++;
    r.contexts[*context] = 0;
    return SCARD_S_SUCCESS;
}

LONG ReleaseContext(SCARDCONTEXT context)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.contexts.erase(context) == 0)
        return SCARD_E_INVALID_HANDLE;
    for (auto c = r.connections.begin(); c != r.connections.end();)
        c = c->second.context == context ? endConnection(r, c) : std::next(c);
    r.changed.notify_all();  // a wait on the context ends
    return SCARD_S_SUCCESS;
}

LONG ListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD len)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto ctx = r.contexts.find(context);
    if (ctx == r.contexts.end())
        return SCARD_E_INVALID_HANDLE;
    if (len == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    std::string list;
    for (const auto& [id, rd] : r.readers) {
        if (ctx->second == 0 || ctx->second == id)
            list.append(rd.name).push_back('\0');
    }
    if (list.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    list.push_back('\0');
    return copyOut(list.data(), DWORD(list.size()), readers, len);
}

LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD, DWORD protocols, LPSCARDHANDLE card,
             LPDWORD activeProtocol)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto ctx = r.contexts.find(context);
    if (ctx == r.contexts.end())
        return SCARD_E_INVALID_HANDLE;
    if (reader == nullptr || card == nullptr || activeProtocol == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    uint64_t id = 0;
    Reader* rd = visible(r, ctx->second, reader, &id);
    if (rd == nullptr)
        return SCARD_E_UNKNOWN_READER;
    if (!rd->present)
        return SCARD_E_NO_SMARTCARD;
    if ((protocols & SCARD_PROTOCOL_T1) == 0)
        return SCARD_E_PROTO_MISMATCH;
    *card = r.nextHandle++;
    r.connections[*card] = Connection{context, id, rd->events};
    *activeProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

// Makes a stale connection good again, as long as a card is in.
LONG Reconnect(SCARDHANDLE card, DWORD, DWORD protocols, DWORD initialization, LPDWORD activeProtocol)
{
    Reach at(card, false);
    if (at.rv)
        return at.rv;
    if (activeProtocol == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (!at.rd->present)
        return SCARD_E_NO_SMARTCARD;
    if (heldElsewhere(at.r, *at.rd, card))
        return SCARD_E_SHARING_VIOLATION;
    if ((protocols & SCARD_PROTOCOL_T1) == 0)
        return SCARD_E_PROTO_MISMATCH;
    applyDisposition(*at.rd, initialization);
    at.conn->connectedAt = at.rd->events;
    *activeProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

// Ends the connection whatever the card did; only a reset or power-down
// asked of a card that is gone reports it.
LONG Disconnect(SCARDHANDLE card, DWORD disposition)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto c = r.connections.find(card);
    if (c == r.connections.end())
        return SCARD_E_INVALID_HANDLE;
    LONG rv = SCARD_S_SUCCESS;
    if (disposition != SCARD_LEAVE_CARD) {
        auto rd = r.readers.find(c->second.reader);
        rv = rd == r.readers.end() ? SCARD_E_READER_UNAVAILABLE : presence(rd->second, c->second);
        if (rv == SCARD_S_SUCCESS)
            applyDisposition(rd->second, disposition);
    }
    endConnection(r, c);
    return rv;
}

LONG BeginTransaction(SCARDHANDLE card)
{
    Reach at(card, true);
    while (at.rv == SCARD_S_SUCCESS && heldElsewhere(at.r, *at.rd, card)) {
        at.r.changed.wait(at.g);
        at.rv = at.find(card, true);
    }
    if (at.rv)
        return at.rv;
    if (at.rd->holder != card)
        at.rd->depth = 0;
    at.rd->holder = card;
    ++at.rd->depth;
    return SCARD_S_SUCCESS;
}

// Gives the transaction back even after the card left: the card-command
// code ends what it began whatever happened in between.
LONG EndTransaction(SCARDHANDLE card, DWORD disposition)
{
    Reach at(card, false);
    if (at.rv)
        return at.rv;
    Reader& rd = *at.rd;
    if (rd.holder != card || rd.depth == 0)
        return SCARD_E_NOT_TRANSACTED;
    if (--rd.depth == 0)
        rd.holder = 0;
    if (disposition != SCARD_LEAVE_CARD && presence(rd, *at.conn) == SCARD_S_SUCCESS)
        applyDisposition(rd, disposition);
    at.r.changed.notify_all();
    return SCARD_S_SUCCESS;
}

LONG Status(SCARDHANDLE card, LPSTR readerName, LPDWORD readerLen, LPDWORD state, LPDWORD protocol,
            LPBYTE atr, LPDWORD atrLen)
{
    Reach at(card, true);
    if (at.rv)
        return at.rv;
    const std::string names = at.rd->name + '\0';  // a list of one name
    if (LONG rv = copyOut(names.c_str(), DWORD(names.size() + 1), readerName, readerLen))
        return rv;
    const Bytes value = at.rd->card->atr();
    if (LONG rv = copyOut(value.data(), DWORD(value.size()), atr, atrLen))
        return rv;
    if (state)
        *state = SCARD_SPECIFIC;
    if (protocol)
        *protocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

// Fills in what the reader looks like now; true when that differs from what
// the caller last saw.
bool observe(Registry& r, uint64_t bound, SCARD_READERSTATE& s)
{
    if (s.dwCurrentState & SCARD_STATE_IGNORE) {
        s.dwEventState = SCARD_STATE_IGNORE;
        return false;
    }
    const Reader* rd = s.szReader ? visible(r, bound, s.szReader) : nullptr;
    if (rd == nullptr) {
        s.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
        s.cbAtr = 0;
        const bool changed = (s.dwCurrentState & SCARD_STATE_UNKNOWN) == 0;
        if (changed)
            s.dwEventState |= SCARD_STATE_CHANGED;
        return changed;
    }
    const DWORD presenceBits = rd->present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    const DWORD counter = DWORD(rd->events & 0xFFFF) << 16;
    const DWORD watched = SCARD_STATE_PRESENT | SCARD_STATE_EMPTY | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
    const bool changed = s.dwCurrentState == SCARD_STATE_UNAWARE ||
                         (s.dwCurrentState & watched) != presenceBits ||
                         (s.dwCurrentState & 0xFFFF0000u) != counter;
    s.dwEventState = presenceBits | counter | (changed ? SCARD_STATE_CHANGED : 0);
    s.cbAtr = 0;
    if (rd->present) {
        const Bytes value = rd->card->atr();
        s.cbAtr = DWORD(value.size() < MAX_ATR_SIZE ? value.size() : MAX_ATR_SIZE);
        std::memcpy(s.rgbAtr, value.data(), s.cbAtr);
    }
    return changed;
}

LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count)
{
    Registry& r = registry();
    Lock g(r.lock);
    if (r.contexts.find(context) == r.contexts.end())
        return SCARD_E_INVALID_HANDLE;
    if (count != 0 && states == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    bool timedOut = false;
    ++r.waiting[context];
    struct Leave {
        Registry& r;
        SCARDCONTEXT c;
        ~Leave()
        {
            if (--r.waiting[c] == 0) {
                r.waiting.erase(c);
                r.cancelled.erase(c);
            }
        }
    } leave{r, context};
    for (;;) {
        auto ctx = r.contexts.find(context);
        if (ctx == r.contexts.end() || r.cancelled.count(context) != 0)
            return SCARD_E_CANCELLED;  // released or cancelled while waiting
        bool any = false;
        for (DWORD i = 0; i < count; ++i)
            any = observe(r, ctx->second, states[i]) || any;
        if (any)
            return SCARD_S_SUCCESS;
        if (timedOut)
            return SCARD_E_TIMEOUT;
        if (timeout == INFINITE)
            r.changed.wait(g);
        else
            timedOut = r.changed.wait_until(g, deadline) == std::cv_status::timeout;
    }
}

LONG Cancel(SCARDCONTEXT context)
{
    Registry& r = registry();
    Lock g(r.lock);
    if (r.contexts.find(context) == r.contexts.end())
        return SCARD_E_INVALID_HANDLE;
    if (r.waiting.count(context) != 0) {
        r.cancelled.insert(context);
        r.changed.notify_all();
    }
    return SCARD_S_SUCCESS;
}

LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLen,
              SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLen)
{
    if (send == nullptr || sendLen == 0 || recv == nullptr || recvLen == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (*recvLen == SCARD_AUTOALLOCATE)
        return SCARD_E_UNSUPPORTED_FEATURE;
    if (sendPci != nullptr && sendPci->dwProtocol != SCARD_PROTOCOL_T1)
        return SCARD_E_PROTO_MISMATCH;
    Card* target = nullptr;
    uint64_t id = 0;
    {
        Reach at(card, true);
        if (at.rv)
            return at.rv;
        if (heldElsewhere(at.r, *at.rd, card))
            return SCARD_E_SHARING_VIOLATION;
        ++at.rd->busy;
        target = at.rd->card;
        id = at.conn->reader;
    }

    // The card has its own lock; the reader stays while it is busy.
    Response resp = target->process(Bytes(send, send + sendLen));
    if (resp.delayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));

    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    Reader& rd = r.readers.at(id);
    --rd.busy;
    r.changed.notify_all();
    if (resp.dropConnection) {
        pull(r, rd);
        return SCARD_E_NOT_TRANSACTED;
    }
    if (resp.lost)
        return SCARD_E_NOT_TRANSACTED;
    if (LONG rv = copyOut(resp.bytes.data(), DWORD(resp.bytes.size()), recv, recvLen))
        return rv;
    if (recvPci)
        *recvPci = *SCARD_PCI_T1;
    return SCARD_S_SUCCESS;
}

}  // namespace

CNSLib::PcscFunctions SimulatedPcsc::Functions()
{
    // In the order of the table's members.
    return CNSLib::PcscFunctions{EstablishContext, ReleaseContext, ListReaders, Connect,
                                 Reconnect, Disconnect, BeginTransaction, EndTransaction,
                                 Status, GetStatusChange, Transmit, Cancel};
}

// ---------------------------------------------------------------------------
// Readers

InProcessReader::InProcessReader(Card& card, std::string name) : m_card(card), m_name(std::move(name))
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.readers.empty())
        r.installed.reset(new CNSLib::ScopedPcscFunctions(SimulatedPcsc::Functions()));
    m_id = r.nextReader++;
    Reader& rd = r.readers[m_id];
    rd.name = m_name;
    rd.card = &m_card;
    m_card.powerOn();
    r.changed.notify_all();
}

InProcessReader::~InProcessReader()
{
    Registry& r = registry();
    Lock g(r.lock);
    r.changed.wait(g, [&] { return r.readers.at(m_id).busy == 0; });
    r.readers.erase(m_id);
    if (r.readers.empty()) {
        // What is left can no longer be reached once the table is put back.
        r.installed.reset();
        r.contexts.clear();
        r.connections.clear();
    }
    r.changed.notify_all();
}

void InProcessReader::insertCard()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    Reader& rd = r.readers.at(m_id);
    if (rd.present)
        return;
    rd.present = true;
    ++rd.events;
    m_card.powerOn();
    r.changed.notify_all();
}

void InProcessReader::removeCard()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    pull(r, r.readers.at(m_id));
}

bool InProcessReader::bindContext(SCARDCONTEXT context)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto ctx = r.contexts.find(context);
    if (ctx == r.contexts.end())
        return false;
    ctx->second = m_id;
    return true;
}

}  // namespace CardSim
