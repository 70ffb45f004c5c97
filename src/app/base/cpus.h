// The number of logical CPUs this process may run on (its affinity mask: `taskset -c 0,1` gives
// 2 on any machine). Worker slots, the thumbnail pool and the encoders' share of the cores are
// sized from it. Safe from any thread.
#pragma once

namespace app::base {

// At least 1.
int LogicalCpus();

}  // namespace app::base
