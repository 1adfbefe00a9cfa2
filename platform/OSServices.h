// Operating-system services used by every subsystem. All members are static.
#pragma once

#include <cstddef>

class OSServices {
public:
    // Copies count bytes into a destination of destSize bytes. Never writes
    // past destSize: a count larger than the room is cut to the room.
    static void* memcpyQOR(void* dest, unsigned long destSize, const void* src, unsigned long count);
    // Copies a NUL-terminated string, always terminating it within destSize
    // (a longer source is cut). destSize 0 writes nothing.
    static char* strcpyQOR(char* dest, unsigned long destSize, const char* src);
};
