// What the stand-in host needs from the operating system, one file per
// platform.
#ifndef QELHOST_HOST_PLATFORM_H_
#define QELHOST_HOST_PLATFORM_H_

#include <ctime>
#include <cstdint>
#include <string>

#include "host/qel_host.h"

namespace qelhost {
namespace platform {

// A new unsignalled event; DeleteEvent releases it.
qel::EventHandle NewEvent();
void DeleteEvent(qel::EventHandle event);
bool IsSignalled(qel::EventHandle event);

// Loads the library at `path` (a bare file name is one in the current
// folder); null on failure with *error set to the system's reason.
void* OpenLibrary(const std::string& path, std::string* error);
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);

// The running executable's export `ordinal`, or null.
void* ExportByOrdinal(int ordinal);

// The folder that holds the running executable, with a trailing separator.
std::string ExecutableDir();
// File name of the channel module on this platform.
const char* ModuleFileName();

// The system's words for the error of the last failed system call on this
// thread (errno, or GetLastError on Win32). Call it right after the failure.
std::string LastErrorText();
// The system's words for error `code` (an errno value, or a GetLastError
// code on Win32), with the code.
std::string ErrorText(std::uint32_t code);

// `when` in the local time zone.
std::tm LocalTime(std::time_t when);
// `when` in UTC.
std::tm UniversalTime(std::time_t when);

// From this call on, the first Ctrl-C or SIGTERM (on Win32: the console's
// Ctrl-C, Ctrl-Break or close) asks the program to stop instead of ending
// it; a second one ends it the usual way. Call once, early.
void InstallStopHandler();
// Waits up to `milliseconds` for a stop request. Returns true as soon as
// one has arrived (at once when it came earlier), false on time-out.
bool WaitForStop(long milliseconds);

}  // namespace platform
}  // namespace qelhost

#endif  // QELHOST_HOST_PLATFORM_H_
