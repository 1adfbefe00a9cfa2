/*
 * Runs the login and PIN-change dialogs through a separately loaded library: Entry opens the
 * library once, on first use, and looks up each entry point by name. The qor* wrappers pass a
 * qorVerifyData or qorInitPINData record to that entry point, and they answer 0 without calling
 * anything when the library or the symbol is absent. RunLoginDialog maps the dialog's result and
 * card status word to exceptions. LoginDialog, LoginDialog2 and LoginCleanup decide from the user
 * type and the caller's PIN whether a dialog runs at all. The record constructors and destructors
 * zero the records so that no stale or secret bytes reach the library or outlive the login.
 */
#include "platform/PinDialog.h"

#include <dlfcn.h>
#include <string.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/Logger.h"
#include "platform/TestHooks.h"
#include "platform/ckExcept.h"

namespace {

// The dialog library, loaded on first use. A library that is missing then is
// not looked for again.
struct DialogLibrary {
    std::mutex mutex;
    // The path starts as kPinDialogLibraryPath; the test hook below can change it.
    std::string path = kPinDialogLibraryPath;
    bool tried = false;
    void* handle = nullptr;
};

DialogLibrary& Library()
{
    static DialogLibrary library;
    return library;
}

void* Entry(const char* name)
{
    DialogLibrary& lib = Library();
    void* handle;
    {
        std::lock_guard<std::mutex> guard(lib.mutex);
        // Only the first call runs dlopen; tried remembers a failure, so later calls get null
        // without trying again.
        if (!lib.tried) {
            lib.tried = true;
            lib.handle = dlopen(lib.path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (lib.handle == nullptr)
                QOR_TRACE_LINE(" PIN dialog library not loaded: " << lib.path);
        }
        handle = lib.handle;
    }
    // dlsym runs outside the lock. A missing library or a missing symbol gives null.
    return handle != nullptr ? dlsym(handle, name) : nullptr;
}

template <class Record>
int CallWithRecord(const char* name, Record& data)
{
    using Fn = int (*)(Record*);
    auto fn = reinterpret_cast<Fn>(Entry(name));
    // When the entry point is missing, nothing is called and the answer is 0.
    return fn != nullptr ? fn(&data) : 0;
}

int CallWithoutArguments(const char* name)
{
    using Fn = int (*)();
    auto fn = reinterpret_cast<Fn>(Entry(name));
    return fn != nullptr ? fn() : 0;
}

void RunLoginDialog(qorVerifyData& data)
{
    data.result = kQorDialogPending;
    qorLogin(data);
    switch (data.result) {
    case kQorDialogOk:
    case kQorDialogOkChangePin:
        return;
    case kQorDialogCancelled:
        throw ckeFunctionCancelled();
    case kQorDialogDeviceRemoved:
        throw ckeDeviceRemoved();
    default:
        break;
    }
    // The status-word checks apply only when the dialog reports that it verified. 0x63C0 maps to a
    // locked PIN, 0x6300 and 0x63C1 through 0x63CF map to an incorrect PIN, and everything else
    // ends as ckeFunctionFailed.
    if (data.dialogVerified) {
        const unsigned int sw = data.dialogStatusWord;
        if (sw == 0x63C0)
            throw ckePinLocked();
        if (sw == 0x6300 || (sw >= 0x63C1 && sw <= 0x63CF))
            throw ckePinIncorrect();
    }
    throw ckeFunctionFailed();
}

}  // namespace

qorVerifyData::qorVerifyData()
{
    // The record crosses into the library whole: padding and reserved bytes
    // are zeroed with the fields.
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    // The trailing () value-initialises every slot to null, so if a later allocation throws, the
    // delete[] calls on the slots not yet filled do nothing.
    fingerData = new unsigned char*[kQorFingerCount]();
    try {
        for (int i = 0; i < kQorFingerCount; ++i)
            fingerData[i] = new unsigned char[kQorFingerDataSize]();
    } catch (...) {
        for (int i = 0; i < kQorFingerCount; ++i)
            delete[] fingerData[i];
        delete[] fingerData;
        throw;
    }
}

qorVerifyData::~qorVerifyData()
{
    // The PIN, the SO cryptogram and the tickets must not outlive the login.
    explicit_bzero(pin, sizeof pin);
    explicit_bzero(&pinLen, sizeof pinLen);
    explicit_bzero(cryptogram, sizeof cryptogram);
    explicit_bzero(encPinTicket, sizeof encPinTicket);
    explicit_bzero(encBioTicket, sizeof encBioTicket);
    if (fingerData != nullptr) {
        for (int i = 0; i < kQorFingerCount; ++i)
            delete[] fingerData[i];
        delete[] fingerData;
    }
}

void qorInitPINData::Clear()
{
    // Reserved and padding bytes travel to the library too: zero them all.
    explicit_bzero(static_cast<void*>(this), sizeof *this);
}

qorInitPINData::~qorInitPINData()
{
    explicit_bzero(newPin, sizeof newPin);
    explicit_bzero(oldPin, sizeof oldPin);
}

int qorLogin(qorVerifyData& data) { return CallWithRecord("qorLogin", data); }
int qorLoginCleanup(qorVerifyData& data) { return CallWithRecord("qorLoginCleanup", data); }
int qorInitPIN(qorInitPINData& data) { return CallWithRecord("qorInitPIN", data); }
int qorInitCleanup(qorInitPINData& data) { return CallWithRecord("qorInitCleanup", data); }
int qorSetPIN(qorInitPINData& data) { return CallWithRecord("qorSetPIN", data); }
int qorCardInit(qorInitPINData& data, int cardType)
{
    using Fn = int (*)(qorInitPINData*, int);
    auto fn = reinterpret_cast<Fn>(Entry("qorCardInit"));
    return fn != nullptr ? fn(&data, cardType) : 0;
}
int qorSetPinError() { return CallWithoutArguments("qorSetPinError"); }
int qorVerifyError() { return CallWithoutArguments("qorVerifyError"); }
int qorVerifyFailedError() { return CallWithoutArguments("qorVerifyFailedError"); }

void LoginDialog(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, qorVerifyData& data)
{
    // A PIN supplied by the caller means no dialog. User types other than CKU_USER and
    // CKU_CONTEXT_SPECIFIC never show one.
    if (pin != nullptr)
        return;
    if (userType == CKU_USER) {
        RunLoginDialog(data);
    } else if (userType == CKU_CONTEXT_SPECIFIC) {
        // A context-specific login skips the dialog when the DS verification policy is 2 and the
        // DS PIN is already known.
        if (data.dsVerificationPolicy == 2 && data.dsPinKnown)
            return;
        RunLoginDialog(data);
    }
}

void LoginDialog2(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, qorVerifyData& data)
{
    if (pin == nullptr && userType == CKU_USER)
        RunLoginDialog(data);
}

void LoginCleanup(CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, qorVerifyData& data)
{
    // Cleanup runs in exactly the case where LoginDialog2 shows the dialog.
    if (pin == nullptr && userType == CKU_USER)
        qorLoginCleanup(data);
}

namespace qor_test {

void SetPinDialogLibraryPath(const char* path)
{
    DialogLibrary& lib = Library();
    std::lock_guard<std::mutex> guard(lib.mutex);
    // Closes the loaded library and clears tried, so the next Entry call loads from the new path;
    // a null path restores the default.
    if (lib.handle != nullptr)
        dlclose(lib.handle);
    lib.handle = nullptr;
    lib.tried = false;
    lib.path = path != nullptr ? path : kPinDialogLibraryPath;
}

}  // namespace qor_test
