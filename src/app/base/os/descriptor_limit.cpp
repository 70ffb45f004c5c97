/*
 * Raises the process's soft descriptor limit with one read and one write, reporting either failure
 * through the result instead of throwing.
 */
#include "app/base/os/descriptor_limit.h"

#include <limits.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "app/base/os/variant.h"

namespace app::base::os {

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.before = result.now = limit.rlim_cur;
  rlim_t target = limit.rlim_max;
#if APP_OS_DARWIN
  target = std::min<rlim_t>(target, OPEN_MAX);
#endif
  // Also keeps a soft limit already above the target from being lowered.
  if (limit.rlim_cur >= target) return result;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.now = target;
  return result;
}

}  // namespace app::base::os
