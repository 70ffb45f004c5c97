// The allocator's arenas. glibc's malloc makes up to eight arenas per core, each reserving 64 MiB
// of address space: with many cores and threads that reservation alone passes an address-space
// limit (ulimit -v) long before the memory is used, and allocations then fail for good on the
// threads whose arena is full. Other allocators (macOS's among them) reserve nothing like it, and
// the portable version leaves the allocator as it is. Call it before any thread exists.
#pragma once

namespace app::base::os {

// One arena per CPU (at least two), unless the user set MALLOC_ARENA_MAX.
void BoundAllocatorArenas(int cpus);

}  // namespace app::base::os
