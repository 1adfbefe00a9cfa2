// Marks a function as one of the module's exported C entry points; everything
// else is built with hidden visibility.
#pragma once

#define QOR_EXPORT extern "C" __attribute__((visibility("default")))
