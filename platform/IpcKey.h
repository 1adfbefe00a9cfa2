// System V IPC keys of the module's named segments and semaphores. Internal
// to the platform services.
#pragma once

#include <sys/types.h>

#include <string>

namespace qor_platform_detail {

// The module's usual ftok project id.
constexpr int kProjectId = 'Q';

// The ftok key of a key file, creating the (empty) file when it is missing.
// Throws ckeGeneralError when the file can be neither found nor created.
key_t KeyForFile(const std::string& path, int projectId = kProjectId);

}  // namespace qor_platform_detail
