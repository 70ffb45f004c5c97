// The short name of a signal, as in "SIG" + name: "TERM" for SIGTERM. Linux: glibc's
// sigabbrev_np; elsewhere a table of the signals POSIX and the common systems define. Stateless;
// safe from any thread.
#pragma once

#include <string_view>

namespace app::base::os {

// The name without "SIG", or "" for a number that names no signal here.
std::string_view SignalName(int signal_number);

namespace portable {
std::string_view SignalName(int signal_number);
}  // namespace portable

}  // namespace app::base::os
