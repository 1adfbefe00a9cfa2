// The lasting part of a simulated card as bytes, and the file that holds
// those bytes when several processes share one card.
//
// What lasts is what a card keeps without power: the file tree with every
// file's content, the security objects with their values and try counters,
// the data objects, the card's own secure-messaging keys, the environment
// restored at power-on and the memory size. Selection, security status,
// challenges and session keys belong to one holder of the card (a process)
// and never go into the image.
//
// Image bytes: "QORCARD1", a 32-bit body length, the body, a 64-bit FNV-1a
// of the body (integers big-endian). Parsing checks every length against
// what is left, so a truncated or foreign file is refused, never trusted.
#pragma once

#include "cardsim/CardState.h"

#include <sys/types.h>

#include <string>

namespace CardSim {

namespace CardImage {

// The lasting state of s as image bytes.
Bytes save(const CardState& s);
// Replaces the lasting state of s by the image's. On a malformed image s is
// left as it was, false is answered and why is said in error.
bool load(const Bytes& image, CardState& s, std::string& error);

}  // namespace CardImage

// An image file under its own lock, so that any number of processes can
// serve one card. The lock is an exclusive flock on the file itself; a
// writer puts the new image in a temporary file of the same directory and
// renames it over the old one, so a reader never sees half an image and a
// writer killed half-way leaves the old image whole. Since every write makes
// a new file, "changed since I last looked" is "the locked file is not the
// one I read or wrote last". Not thread-safe: the card serialises its use.
// A process forked from a holder opens the file afresh: a descriptor shared
// with the parent would share the parent's lock, and exclude nothing.
class ImageFile {
public:
    explicit ImageFile(std::string path);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const std::string& path() const { return m_path; }

    // Makes the file with these bytes unless it exists (atomically: of two
    // creators one wins, the other finds the winner's file). True when this
    // call made it. Throws std::runtime_error on I/O failures.
    bool createIfMissing(const Bytes& image);

    // Takes the lock on the current image file; true when it is not the file
    // last read or written through this object (read() then gives its new
    // bytes). Throws std::runtime_error when the file cannot be opened.
    bool lock();
    // The locked file's bytes.
    Bytes read();
    // Replaces the image by these bytes; the lock stays held, now on the
    // new file. Throws std::runtime_error on I/O failures.
    void write(const Bytes& image);
    void unlock();

private:
    std::string m_path;
    int m_fd = -1;      // the file last read or written (locked between lock and unlock)
    pid_t m_owner = 0;  // the process m_fd was opened in
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    bool m_locked = false;
    unsigned m_tmpCounter = 0;
};

}  // namespace CardSim
