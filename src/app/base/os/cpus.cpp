/*
 * Counts processors through the Linux affinity mask, with the portable count behind it when the
 * mask cannot be read.
 */
#include "app/base/os/cpus.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/base/os/variant.h"

#if APP_OS_LINUX
#include <sched.h>
#endif

namespace app::base::os {

namespace portable {

int UsableCpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<int>(online);
  // hardware_concurrency may return 0 for unknown, hence the floor of 1.
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

}  // namespace portable

int UsableCpus() {
#if APP_OS_LINUX
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(CPU_COUNT(&set), 1);
#endif
  return portable::UsableCpus();
}

}  // namespace app::base::os
