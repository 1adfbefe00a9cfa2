// A client driver's module, loaded with dlopen as an application does (f: null when it cannot be).
#pragma once
#include <dlfcn.h>
#include <cstdio>
#include "cryptoki/module/QorPkcs11Ext.h"

namespace Driver {
struct Module {
    explicit Module(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        auto get = reinterpret_cast<CK_C_GetFunctionList>(handle ? dlsym(handle, "C_GetFunctionList") : nullptr);
        if (get == nullptr || get(&f) != CKR_OK)
            f = nullptr, std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    }
    void* handle;
    CK_FUNCTION_LIST_PTR f = nullptr;
};
inline CK_UTF8CHAR_PTR U(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }
}  // namespace Driver
