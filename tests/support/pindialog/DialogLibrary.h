// The tests' PIN-dialog library (qor_test_pindialog.c) for the object's life: scripts for its entries and its call
// counters by name. The suite's target defines QOR_TEST_PINDIALOG_PATH (see the suites' extra.cmake).
#pragma once

#include <dlfcn.h>

#include "platform/TestHooks.h"

namespace TestSupport {

class DialogLibrary {
public:
    using Script = int (*)(void*);
    using CardScript = int (*)(void*, int);

    DialogLibrary()
    {
        qor_test::SetPinDialogLibraryPath(QOR_TEST_PINDIALOG_PATH);
        m_handle = dlopen(QOR_TEST_PINDIALOG_PATH, RTLD_NOW);
        Set(nullptr, nullptr, nullptr);
    }
    ~DialogLibrary()
    {
        Set(nullptr, nullptr, nullptr), SetCardInit(nullptr), qor_test::SetPinDialogLibraryPath(nullptr);
        if (m_handle) dlclose(m_handle);
    }
    DialogLibrary(const DialogLibrary&) = delete; DialogLibrary& operator=(const DialogLibrary&) = delete;

    // The login, PIN-initialisation and PIN-change dialogs (null: answers 0, fills nothing); counters start again.
    void Set(Script login, Script init = nullptr, Script set = nullptr)
    { Entry<void (*)(Script, Script, Script)>("qorTestSetScripts")(login, init, set); }
    void SetCardInit(CardScript script) { Entry<void (*)(CardScript)>("qorTestSetCardInitScript")(script); }
    // Calls of an entry so far, by counter name (qorTestLogins, qorTestSets...).
    int Count(const char* counter) { return Entry<int (*)()>(counter)(); }

private:
    template <class Fn>
    Fn Entry(const char* name) { return reinterpret_cast<Fn>(dlsym(m_handle, name)); }
    void* m_handle = nullptr;
};

}  // namespace TestSupport
