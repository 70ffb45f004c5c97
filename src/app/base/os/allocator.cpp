/*
 * Caps the number of glibc malloc arenas by CPU count; elsewhere it does nothing.
 */
#include "app/base/os/allocator.h"

#include <algorithm>
#include <cstdlib>

#include "app/base/os/variant.h"

#if APP_OS_LINUX && defined(__GLIBC__)
#include <malloc.h>
#endif

namespace app::base::os {

void BoundAllocatorArenas([[maybe_unused]] int cpus) {
#if APP_OS_LINUX && defined(__GLIBC__)
  // Even an empty variable skips the call; otherwise cpus 0 or 1 gives 2, and 8 gives 8.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, std::max(cpus, 2));
#endif
}

}  // namespace app::base::os
