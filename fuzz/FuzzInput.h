// Taking values off the front of a fuzzer's input, so that one input drives
// both the bytes under test and the operations run on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_size == 0; }
    std::uint8_t Byte()
    {
        if (m_size == 0)
            return 0;
        --m_size;
        return *m_data++;
    }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
    std::vector<std::uint8_t> Bytes(std::size_t n)
    {
        n = n < m_size ? n : m_size;
        std::vector<std::uint8_t> out(m_data, m_data + n);
        m_data += n;
        m_size -= n;
        return out;
    }
    std::string Text(std::size_t n)
    {
        const std::vector<std::uint8_t> b = Bytes(n);
        return std::string(b.begin(), b.end());
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// A broken invariant: stop at once so that the fuzzer keeps the input.
inline void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

}  // namespace fuzz
