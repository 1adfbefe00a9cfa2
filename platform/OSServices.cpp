#include "platform/OSServices.h"

#include <cstring>

void* OSServices::memcpyQOR(void* dest, unsigned long destSize, const void* src, unsigned long count)
{
    if (dest == nullptr || src == nullptr)
        return dest;
    std::memmove(dest, src, count < destSize ? count : destSize);
    return dest;
}

char* OSServices::strcpyQOR(char* dest, unsigned long destSize, const char* src)
{
    if (dest == nullptr || destSize == 0)
        return dest;
    if (src == nullptr) {
        dest[0] = '\0';
        return dest;
    }
    size_t n = strnlen(src, destSize - 1);
    std::memmove(dest, src, n);
    dest[n] = '\0';
    return dest;
}
