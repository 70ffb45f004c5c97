// The limit on open descriptors. Every connection and every encoder's pipes take some, so the
// soft limit goes up to the hard one: the limit that counts is the one the administrator set.
// Darwin reports an unlimited hard limit yet refuses a soft limit above OPEN_MAX, so there it
// goes up to the smaller of the two. Call it once, at start. Not thread-safe.
#pragma once

#include <cstdint>

namespace app::base::os {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t now = 0;     // the soft limit in force on return
  int error = 0;             // the errno of a raise that failed (the limit stayed)
};

DescriptorLimit RaiseDescriptorLimit();

}  // namespace app::base::os
