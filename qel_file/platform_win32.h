// The part of the Win32 platform layer (platform_win32.cc) that decides
// which paths name devices rather than files, apart so that tests can give
// it every form of path. Win32 builds only.
#ifndef QEL_FILE_PLATFORM_WIN32_H_
#define QEL_FILE_PLATFORM_WIN32_H_

#include "qel_file/platform.h"

namespace qel {
namespace QEL_OS_NAMESPACE {

// Whether `path` (NUL-terminated, in the ANSI code page) names a device,
// which is never asked for its status nor opened: a device namespace path
// ("\\.\COM1", "\\.\pipe\x", "\\?\C:", "\\?\GLOBALROOT\..."), or a path whose
// last component, after any folder or drive ("C:nul"), is CON, PRN, AUX,
// NUL, COM1 to COM9 or LPT1 to LPT9 in any case, alone or followed by
// spaces, dots or an extension. In a literal file path ("\\?\C:\...",
// "\\?\UNC\...", "\\?\Volume{...}") reserved names are files.
bool IsDeviceName(const char* path);

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel

#endif  // QEL_FILE_PLATFORM_WIN32_H_
