// Small helpers shared by the crypto sources; not part of the crypto interface.
#pragma once

#include <openssl/err.h>

namespace CryptoInternal {

// OpenSSL reports failures on the calling thread's error queue. A failure we
// turn into an exception must not stay behind for the host application to
// find later, so every call into OpenSSL runs under a mark that drops
// whatever that call queued and leaves earlier entries alone.
class ErrorQueueMark {
public:
    ErrorQueueMark() { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark&) = delete;
    ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

} // namespace CryptoInternal
