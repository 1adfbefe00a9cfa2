// The token double and its kit (see TokenDouble.h).
#include "tests/support/TokenDouble.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "cns/CnsFiles.h"
#include "objects/ObjectFactory.h"
#include "platform/IpcKey.h"
#include "platform/PinDialog.h"
#include "token/api/ISession.h"
#include "token/storage/ObjectImage.h"
#include "token/storage/SharedLayout.h"

namespace TestSupport {

DoubleSlot::~DoubleSlot()
{
    // The shared area's lock and key files outlive the area; a named reader may serve the test's other processes.
    if (!m_own) return;
    const std::string name = std::string(storage::kSharedAreaTag) + m_name;
    // Both kinds of IPC object under the name are removed, semaphore first. Errors are swallowed
    // because an exception leaving a destructor would end the program.
    try { for (bool semaphore : {true, false}) qor_platform_detail::RemoveUsersIpc(name, semaphore); } catch (...) {}
}

// PreLogin (or PreLogin2 when second) runs first and says whether a dialog is wanted. The dialog
// runs only when it is and no PIN was given. LoginCleanup then runs after the login whether it
// returns or throws, and the rethrow passes the failure on to CodeOf.
CK_RV TokenKit::Login(const char* pin, CK_USER_TYPE type, bool second)
{
    unsigned char* p = AsPin(pin);
    const unsigned long n = PinSize(pin);
    qorVerifyData record;
    return CodeOf([&] {
        bool show = false;
        second ? token->PreLogin2(type, p, n, record, show) : token->PreLogin(type, p, n, record, show);
        if (show && p == nullptr) LoginDialog(type, p, n, record);
        try {
            second ? token->LoginAsUser2(type, p, n, record) : token->LoginAsUser(type, p, n, record);
        } catch (...) {
            LoginCleanup(type, p, n, record);
            throw;
        }
        LoginCleanup(type, p, n, record);
    });
}

std::unique_ptr<CPKCSObject> NewObject(IFileSystem::ObjectType_t type, IToken* token, CK_ULONG keyType)
{
    ObjectFactory factory;
    return ObjectFactory::NewObjectOrThrow(factory, type, token, keyType);
}

Bytes ImageOf(CBaseToken& token, const IPKCSObject& object, unsigned short fid)
{
    // The buffer starts at the largest image size, and length tells the dump how much room there
    // is. The vector is then cut to the length left after the dump.
    Bytes image(storage::kImageMaxLength);
    unsigned short length = static_cast<unsigned short>(image.size());
    ShortFID file(fid);
    token.DumpWEFObjectAndCalculateHash(file, &object, image.data(), &length, nullptr, nullptr);
    image.resize(length);
    return image;
}

std::string UniqueName(const char* what)
{
    // The atomic counter gives each call in the process a distinct number, and the pid keeps names
    // apart across processes. For example, "QOR double " in process 4321 gives "QOR double 4321-1"
    // on its first call.
    static std::atomic<int> serial{0};
    return std::string(what) + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

}  // namespace TestSupport
