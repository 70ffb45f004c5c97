#include "app/base/os/child_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "support/run_in_child.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace app::base::os {
namespace {

using namespace std::chrono_literals;

struct Version {
  const char* name;
  decltype(&PlanChild) plan;
  decltype(&CloseDescriptors) close_descriptors;
  decltype(&DieWithParent) die_with_parent;
};

// This build's versions (Linux's unless built with PORTABLE_OS) and the portable ones.
const Version kVersions[] = {
    {"this build's", &PlanChild, &CloseDescriptors, &DieWithParent},
    {"portable", &portable::PlanChild, &portable::CloseDescriptors, &portable::DieWithParent},
};

// Orphans come back to this process, which can then reap them and see how they ended (Linux).
bool BecomeSubreaper() {
#if defined(__linux__)
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
  return false;
#endif
}

// The processes whose parent is `pid`, zombies included (from /proc).
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(entry->d_name));
    if (candidate <= 0) continue;
    std::ifstream stat_file("/proc/" + std::to_string(candidate) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + after_name + 1, " %c %d", &state, &parent) == 2 &&
        parent == pid) {
      children.insert(candidate);
    }
  }
  ::closedir(proc);
  return children;
}

// Reaps what ends, until only `staying` is left of this process's children; false after `limit`.
bool ReapAllBut(pid_t staying, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    const std::set<pid_t> left = ChildrenOf(::getpid());
    if (left.empty() || (left.size() == 1 && *left.begin() == staying)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The wait status of `pid` within `limit`, or -1.
int WaitUpTo(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// In a test child made a subreaper, so that orphans come back to it: a "service" starts a child
// that asks to die with it and then execs a long sleep; the child tells its pid once armed.
// `child_exits` makes the child end at once instead.
struct Family {
  pid_t service = -1;
  pid_t child = -1;
};

Family StartFamily(const Version& version, bool child_exits, int report_fd) {
  Family family;
  int pids[2];
  if (::pipe(pids) != 0) return family;
  family.service = ::fork();
  if (family.service == 0) {
    ::close(pids[0]);
    auto plan = version.plan();
    if (!plan) ::_exit(2);
    const pid_t service = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      if (version.die_with_parent(*plan, service, SIGKILL) != 0) ::_exit(3);
      const pid_t self = ::getpid();
      [[maybe_unused]] ssize_t written = ::write(pids[1], &self, sizeof self);
      ::close(pids[1]);
      if (child_exits) ::_exit(0);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    ::close(pids[1]);
    // The service reports how its child ended, if it ends while the service lives.
    int status = 0;
    if (::waitpid(child, &status, 0) == child) {
      [[maybe_unused]] ssize_t written = ::write(report_fd, &status, sizeof status);
    }
    for (;;) ::pause();
  }
  ::close(pids[1]);
  if (::read(pids[0], &family.child, sizeof family.child) != sizeof family.child) {
    family.child = -1;
  }
  ::close(pids[0]);
  return family;
}

TEST(ChildStartTest, AChildDiesWithItsParentAndNoWatcherStays) {
  for (const Version& version : kVersions) {
    test_support::ChildRun run = test_support::RunInChild([&]() -> std::string {
      if (!BecomeSubreaper()) ::_exit(77);
      int report[2];
      if (::pipe(report) != 0) return "no pipe";
      const Family family = StartFamily(version, false, report[1]);
      if (family.child < 0) {
        ::kill(family.service, SIGKILL);
        return "the child did not arm";
      }
      // The service dies the hardest way; its child must follow.
      ::kill(family.service, SIGKILL);
      ::waitpid(family.service, nullptr, 0);
      const int status = WaitUpTo(family.child, 10s);
      if (status == -1) {
        ::kill(family.child, SIGKILL);
        return "the child outlived its parent";
      }
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        return "the child ended otherwise: " + std::to_string(status);
      }
      if (!ReapAllBut(-1, 5s)) return "a process stayed after the child died";
      return "ok";
    });
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) GTEST_SKIP() << "no subreaper";
    EXPECT_EQ(run.status, 0) << version.name;
    EXPECT_EQ(run.output, "ok") << version.name;
  }
}

// A child that ends on its own while its parent lives is not signalled, and leaves no watcher.
TEST(ChildStartTest, AChildThatEndsFirstIsLeftAloneAndLeavesNothingBehind) {
  for (const Version& version : kVersions) {
    test_support::ChildRun run = test_support::RunInChild([&]() -> std::string {
      if (!BecomeSubreaper()) ::_exit(77);
      int report[2];
      if (::pipe(report) != 0) return "no pipe";
      const Family family = StartFamily(version, true, report[1]);
      int status = -1;
      const bool told =
          family.child > 0 && ::read(report[0], &status, sizeof status) == sizeof status;
      std::string result = "ok";
      if (!told) {
        result = "the service did not see its child end";
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result = "the child ended with status " + std::to_string(status);
      } else if (!ReapAllBut(family.service, 5s)) {
        result = "a watcher stayed after its child ended";
      }
      ::kill(family.service, SIGKILL);
      ::waitpid(family.service, nullptr, 0);
      return result;
    });
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) GTEST_SKIP() << "no subreaper";
    EXPECT_EQ(run.status, 0) << version.name;
    EXPECT_EQ(run.output, "ok") << version.name;
  }
}

// A parent that ended before the child armed is told: the child must not go on unwatched.
TEST(ChildStartTest, AParentGoneBeforeTheChildArmsIsReported) {
  for (const Version& version : kVersions) {
    // In a child of its own: asking counts for the process that asks.
    test_support::ChildRun run = test_support::RunInChild([&]() -> std::string {
      auto plan = version.plan();
      if (!plan) return "no plan: " + std::to_string(plan.error());
      const int got = version.die_with_parent(*plan, ::getppid() + 1, SIGKILL);
      return got == ESRCH ? "ok" : "returned " + std::to_string(got);
    });
    EXPECT_EQ(run.status, 0) << version.name;
    EXPECT_EQ(run.output, "ok") << version.name;
  }
}

TEST(ChildStartTest, EveryDescriptorFromTheLowestIsClosedButTheOneKept) {
  for (const Version& version : kVersions) {
    for (const bool keep_one : {true, false}) {
      SCOPED_TRACE(std::string(version.name) + (keep_one ? ", one kept" : ", none kept"));
      auto plan = version.plan();
      ASSERT_TRUE(plan.has_value());
      ASSERT_GT(plan->descriptor_ceiling, 64);
      test_support::ChildRun run = test_support::RunInChild([&]() -> std::string {
        const int source = ::open("/dev/null", O_RDONLY);
        const int top = plan->descriptor_ceiling - 1;  // the highest one there can be
        for (const int fd : {10, 40, 50, top}) {
          if (::dup2(source, fd) != fd) return "no dup2 to " + std::to_string(fd);
        }
        const pid_t child = ::fork();
        if (child == 0) {
          const int keep = keep_one ? 40 : -1;
          version.close_descriptors(*plan, 3, keep);
          int wrong = 0;
          for (const int fd : {0, 1, 2}) wrong |= ::fcntl(fd, F_GETFD) < 0 ? 1 : 0;
          for (const int fd : {source, 10, 50, top}) wrong |= ::fcntl(fd, F_GETFD) >= 0 ? 2 : 0;
          if ((::fcntl(40, F_GETFD) >= 0) != keep_one) wrong |= 4;
          ::_exit(wrong);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status)) return "the child did not exit";
        switch (WEXITSTATUS(status)) {
          case 0:
            return "ok";
          case 1:
            return "a standard descriptor was closed";
          case 2:
            return "a descriptor stayed open";
          default:
            return "the kept descriptor was not kept, or others were wrong too: " +
                   std::to_string(WEXITSTATUS(status));
        }
      });
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.output, "ok");
    }
  }
}

}  // namespace
}  // namespace app::base::os
