// System V IPC keys of the module's named segments and semaphores. Internal
// to the platform services (tests use it to find and plant objects).
//
// Every key belongs to one user: the key files sit in a directory of the
// calling user (effective uid) that only that user may use, and the user id
// is mixed into every key, so that the processes of one user share their
// segments and semaphores while another user's processes never meet them.
// Nothing that another user could have made is ever used: a directory, key
// file, segment or semaphore set owned by someone else, or open to others,
// is passed over for the next candidate of the same name. Every process of
// the user walks the candidates in the same order, so they all settle on the
// same one.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <string>

namespace qor_platform_detail {

// The ftok-style project ids of segments and of semaphore sets.
constexpr int kProjectId = 'Q';
constexpr int kSemaphoreProjectId = 'L';

// How many candidates of one key file or key are tried.
constexpr unsigned kCandidates = 8;

// The calling user's key directory, made (0700) when missing:
// /tmp/qor-pkcs11-<uid>, or the first of its numbered fall-backs (as many
// as it takes) that is a real directory owned by the user with no access
// for anybody else. Throws ckeGeneralError, with a trace line naming the
// directory, when the filesystem refuses to make one.
std::string UserKeyDirectory();

// The path of the key file of name in that directory (blanks and slashes
// made '_'), created (0600) when missing; a key file that is not a plain
// file of the user's without access for others is passed over for a
// numbered fall-back. Throws ckeGeneralError when none is usable.
std::string KeyFile(const std::string& name);

// The key of candidate `attempt` (0 first) for name: the key file's
// identity, the user id, the project id and the attempt, mixed. Never
// IPC_PRIVATE.
key_t UserKey(const std::string& name, int projectId, unsigned attempt);

// True when an IPC object is the calling user's own: owner and creator are
// the user and its mode gives nothing to anybody else (exactly 0600).
bool IsUsersOwn(const struct ipc_perm& perm);

// The key-file name of the semaphore set of a named lock.
inline std::string SemaphoreKeyName(const std::string& name) { return "Sem" + name; }

// Test hook: removes the calling user's semaphore sets (semaphore true) or
// segments of name at every candidate key, and the name's key file.
void RemoveUsersIpc(const std::string& name, bool semaphore);

}  // namespace qor_platform_detail
