// Wiping bytes that may hold PINs, keys or plain text of protected commands
// before the memory goes back to the heap.
#pragma once

#include <string.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

// Clears n bytes at p; the store is never dropped as a dead one.
inline void WipeBytes(void* p, std::size_t n)
{
    if (p != nullptr && n != 0)
        explicit_bzero(p, n);
}

// Clears the whole contents of a contiguous container or array.
template <class Bytes>
void WipeBytes(Bytes& bytes)
{
    WipeBytes(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
}

// Clears every block before handing it back: whatever a vector lets go of,
// when it is destroyed or when growing moves it, holds nothing any more.
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        WipeBytes(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const WipingAllocator<U>&) const noexcept
    {
        return false;
    }
};

// A byte vector whose storage is wiped when it goes: bytes cut off by a
// shrink stay in its own block until then, never in freed memory.
using WipedBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// A fixed block for a transfer, left uninitialised when made: clearing a
// 64 KiB buffer per command cost more than the rest of sending it. It is
// wiped when it goes, all of it unless the owner says how far it wrote.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size)
        : m_bytes(new unsigned char[size == 0 ? 1 : size]), m_size(size), m_written(size)
    {
    }
    ~WipedBuffer() { WipeBytes(m_bytes.get(), m_written); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    unsigned char* data() { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    // Only the first n bytes (at most the size) hold anything to wipe.
    void setWritten(std::size_t n) { m_written = n < m_size ? n : m_size; }

private:
    std::unique_ptr<unsigned char[]> m_bytes;
    std::size_t m_size;
    std::size_t m_written;
};
