// Which version of each platform call this build uses. On Linux the Linux calls, unless the build
// asks for the portable POSIX ones (the PORTABLE_OS option defines APP_PORTABLE_OS), so that the
// versions macOS runs are also built and tested here; on macOS the portable ones, with Darwin's
// own call where it has a better one. The portable versions are compiled on every platform (in
// namespace os::portable) so that the tests can hold them against the platform's own.
#pragma once

#if defined(__linux__) && !defined(APP_PORTABLE_OS)
#define APP_OS_LINUX 1
#else
#define APP_OS_LINUX 0
#endif

#if defined(__APPLE__)
#define APP_OS_DARWIN 1
#else
#define APP_OS_DARWIN 0
#endif

namespace app::base::os {

// True when this build calls the Linux-only functions (tests say which version they checked).
inline constexpr bool kLinuxCalls = APP_OS_LINUX;

}  // namespace app::base::os
