// How many processors this process may run on. Linux: the CPUs of its affinity mask (a container
// or taskset may allow fewer than the machine has); elsewhere the processors online. Stateless;
// safe from any thread.
#pragma once

namespace app::base::os {

// At least 1.
int UsableCpus();

namespace portable {
int UsableCpus();
}  // namespace portable

}  // namespace app::base::os
