// The login suite's kit: the token double over the simulated card
// (tests/support/TokenDouble.h) and the tests' PIN-dialog library.
#pragma once

#include <gtest/gtest.h>
#include <dlfcn.h>

#include "platform/PinDialog.h"
#include "platform/TestHooks.h"
#include "tests/support/TokenDouble.h"

namespace LoginTest {

using Kit = TestSupport::TokenKit;
using TestSupport::Rv;

// The tests' dialog library, loaded by the glue; each test scripts it.
struct Dialog {
    using Script = int (*)(void*);
    Dialog()
    {
        qor_test::SetPinDialogLibraryPath(QOR_LOGIN_PINDIALOG_PATH);
        handle = dlopen(QOR_LOGIN_PINDIALOG_PATH, RTLD_NOW);
    }
    ~Dialog()
    {
        Set(nullptr);
        qor_test::SetPinDialogLibraryPath(nullptr);
        if (handle)
            dlclose(handle);
    }
    void Set(Script s) { reinterpret_cast<void (*)(Script)>(dlsym(handle, "qorTestSetLoginScript"))(s); }
    int Count(const char* name) { return reinterpret_cast<int (*)()>(dlsym(handle, name))(); }
    void* handle = nullptr;
};

}  // namespace LoginTest
