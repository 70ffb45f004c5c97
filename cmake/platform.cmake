# Toolchain and platform checks, and the choice of platform calls (src/app/base/os/).

# The portable POSIX versions of the platform calls in place of the Linux ones, so that what
# macOS runs is built and tested on Linux too (the libc++ stage of `make test` turns it on).
option(PORTABLE_OS "Use the portable POSIX versions of the Linux-only calls (src/app/base/os/)" OFF)
if(PORTABLE_OS)
  add_compile_definitions(APP_PORTABLE_OS=1)
endif()

# libc++ before 18 keeps std::expected's "has a value" flag in the tail padding of the value, where
# copying the value overwrites it (fixed in LLVM 18): results turn into errors and back, and the
# program crashes. This code returns std::expected everywhere, so such a library is refused.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([=[
#include <version>
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 180000
#error libc++ older than 18
#endif
int main() { return 0; }
]=] CORE_STDLIB_EXPECTED_SAFE)
if(NOT CORE_STDLIB_EXPECTED_SAFE)
  message(FATAL_ERROR
    "This C++ standard library is libc++ older than 18. Its std::expected keeps the has-value "
    "flag in the value's tail padding, where a copy of the value overwrites it (LLVM bug fixed "
    "in libc++ 18), which corrupts this program's results. Use libc++ 18 or newer, or "
    "libstdc++.")
endif()

# libuuid: a package of its own with a uuid.pc on Linux; part of the system library on macOS.
add_library(platform_uuid INTERFACE)
if(NOT APPLE)
  pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
  target_link_libraries(platform_uuid INTERFACE PkgConfig::UUID)
endif()
