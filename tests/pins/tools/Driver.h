// The client drivers' module, loaded with dlopen as an application does, and a session on the first slot with a card.
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "cryptoki/module/QorPkcs11Ext.h"

namespace Driver {

struct Module {
    explicit Module(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        auto get = Vendor<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>("C_GetFunctionList");
        if (get == nullptr || get(&f) != CKR_OK) {
            f = nullptr;
            std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        }
    }
    template <class Fn>
    Fn Vendor(const char* name)
    {
        return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
    }
    // C_Initialize and the session (0: none).
    CK_SESSION_HANDLE Open()
    {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE s = 0;
        const bool ok = f->C_Initialize(nullptr) == CKR_OK && f->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK &&
                        count > 0 &&
                        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK;
        return ok ? s : 0;
    }
    CK_STATE State(CK_SESSION_HANDLE s)
    {
        CK_SESSION_INFO info{};
        return f->C_GetSessionInfo(s, &info) == CKR_OK ? info.state : ~CK_STATE(0);
    }
    void* handle;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

inline CK_UTF8CHAR_PTR U(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

}  // namespace Driver
