// What the stand-in host needs from the operating system, one file per
// platform.
#ifndef QELHOST_HOST_PLATFORM_H_
#define QELHOST_HOST_PLATFORM_H_

#include <string>

#include "host/qel_host.h"

namespace qelhost {
namespace platform {

// A new unsignalled event; DeleteEvent releases it.
qel::EventHandle NewEvent();
void DeleteEvent(qel::EventHandle event);
bool IsSignalled(qel::EventHandle event);

// Loads the library at `path`; null on failure with *error set.
void* OpenLibrary(const std::string& path, std::string* error);
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);

// The running executable's export `ordinal`, or null.
void* ExportByOrdinal(int ordinal);

// The folder that holds the running executable, with a trailing separator.
std::string ExecutableDir();
// File name of the channel module on this platform.
const char* ModuleFileName();

}  // namespace platform
}  // namespace qelhost

#endif  // QELHOST_HOST_PLATFORM_H_
