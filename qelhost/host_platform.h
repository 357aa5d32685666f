// What the stand-in host needs from the operating system, one file per
// platform.
#ifndef QELHOST_HOST_PLATFORM_H_
#define QELHOST_HOST_PLATFORM_H_

#include <cstddef>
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

// The program's name in messages and in its help: "QEL.EXE" on Win32,
// "qelhost" natively.
const char* ProgramName();
// Whether `arg` asks for the help in this system's own way besides
// --help and -h: on Win32 "/?", "/h" and "/help" in any case; natively
// nothing. Any other argument that starts with '/' is no option.
bool IsSystemHelpSwitch(const std::string& arg);

// The current folder, or empty when it cannot be told.
std::string CurrentFolder();
// `path` as the system resolves it from the current folder (not checked
// for existence); `path` itself when it cannot be resolved.
std::string FullPath(const std::string& path);

// How the texts of this platform's host are encoded, in words: "the ANSI
// code page 1252" on Win32, "UTF-8" natively.
std::string HostEncodingName();
// Converts `utf8`, valid UTF-8, into the host's encoding (the ANSI code page
// on Win32; natively it is copied). Returns false when a character has no
// place there.
bool Utf8ToHost(const std::string& utf8, std::string* out);
// Converts a text in the host's encoding to UTF-8 for output (natively it
// is returned as it is).
std::string HostToUtf8(const std::string& text);
// Makes the console, if any, show UTF-8 output. Call once, early.
void PrepareConsole();

enum class ReadResult { kOk, kSystemError, kNotRegular, kTooLarge };
// Reads the regular file at `path` whole into *bytes, without waiting on
// anything that is not one (a folder, a pipe, a device). Fails with
// kTooLarge for more than `maxBytes` bytes, and with kSystemError, *reason
// set to the system's words, when it cannot be opened or read.
ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* bytes, std::string* reason);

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
