// What a child process does between fork and exec that only Linux offers as one call: closing
// every descriptor it inherited (close_range) and dying with its parent (PR_SET_PDEATHSIG). The
// portable versions close what poll reports open up to the descriptor limit, and watch the parent
// through a pipe whose write end only the parent holds: a small watcher process, forked by the
// child before it execs, sees end-of-file on that pipe once the parent has ended, by any death, and
// sends the signal; it ends by itself once the child has ended. Thread-safety: PlanChild may be
// called from any thread. The other two are for the child between fork and exec, where only
// async-signal-safe calls may be made: they make no other.
#pragma once

#include <sys/types.h>

#include <expected>

namespace app::base::os {

// What the child needs, found in the parent before the fork.
struct ChildPlan {
  int descriptor_ceiling = 0;  // one past the highest descriptor that may be open
  int lifeline = -1;           // read end of the parent's lifeline pipe (the portable watch)
};

// Fails (with the errno) only when the portable watch cannot make its pipe.
std::expected<ChildPlan, int> PlanChild();

// Closes every descriptor from `lowest` up, except `keep` (-1: none).
void CloseDescriptors(const ChildPlan& plan, int lowest, int keep);

// From here on the child gets `signal` when the process `parent` ends. 0, ESRCH when `parent` has
// ended already (the child is then no longer its child), or the errno of a step that failed.
int DieWithParent(const ChildPlan& plan, pid_t parent, int signal);

namespace portable {
std::expected<ChildPlan, int> PlanChild();
void CloseDescriptors(const ChildPlan& plan, int lowest, int keep);
int DieWithParent(const ChildPlan& plan, pid_t parent, int signal);
}  // namespace portable

}  // namespace app::base::os
