// Children that must not outlive the service or their caller: the stop switch, the parent-death
// signal after the service itself is killed (each in a forked process of its own, since both the
// stop switch and a killed parent are for good), and a run's own stop token.
#include "app/encoders/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/base/stop_token.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to 5 s for `file` to hold a pid, and returns it (0 if none came).
pid_t ReadPid(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// The exit status of `pid` (a forked test process), or -1 when it did not end within 10 s.
int ExitStatusOf(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class ChildProcessTest : public testing::Test {
 protected:
  // A child that writes its pid, then sleeps for a minute.
  void SetUp() override {
    bin_.Stub("sleeper", "echo $$ > '" + bin_.File("pid") + "'\nexec sleep 60");
  }
  StubBinDir bin_;
};

// Stopping kills a running child at once (its run ends with an error, not after a minute) and
// refuses every later start with a clear text.
TEST_F(ChildProcessTest, StopKillsRunningChildrenAndRefusesNewOnes) {
  const std::string sleeper = bin_.File("sleeper");
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    std::thread stopper([&] {
      if (ReadPid(bin_.File("pid")) == 0) ::_exit(10);
      StopAllChildren();
    });
    const auto started = std::chrono::steady_clock::now();
    auto run = RunChild(sleeper, {}, "");
    stopper.join();
    if (!run || !WIFSIGNALED(run->status) || WTERMSIG(run->status) != SIGKILL) ::_exit(11);
    if (std::chrono::steady_clock::now() - started > 20s) ::_exit(12);
    auto refused = RunChild(sleeper, {}, "");
    if (refused || refused.error().Text() != "start " + sleeper + ": the service is stopping") {
      ::_exit(13);
    }
    ::_exit(0);
  }
  EXPECT_EQ(ExitStatusOf(test_process), 0);
  EXPECT_FALSE(Alive(ReadPid(bin_.File("pid"))));
}

// A service killed outright (no chance to stop its children) takes its encoder with it.
TEST_F(ChildProcessTest, ChildDiesWithAServiceThatIsKilled) {
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    (void)RunChild(bin_.File("sleeper"), {}, "");
    ::_exit(0);
  }
  const pid_t child = ReadPid(bin_.File("pid"));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Alive(child));
  ::kill(service, SIGKILL);
  EXPECT_EQ(ExitStatusOf(service), 128 + SIGKILL);
  // Re-parented and killed: it is gone once its new parent reaps it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "encoder " << child << " outlived the service";
}

// A run's stop token ends it within a bounded time whatever the child does: the child is killed
// and reaped (no zombie, no orphan), the run is "cancelled"; a token already triggered starts no
// child at all.
TEST_F(ChildProcessTest, StopTokenKillsAndReapsTheChildAndCancelsTheRun) {
  const struct {
    const char* what;
    std::string body;
  } children[] = {
      {"writing",
       "echo $$ > '" + bin_.File("pid") + "'\nexec sh -c 'while :; do echo x; sleep 0.01; done'"},
      {"silent", "echo $$ > '" + bin_.File("pid") + "'\nexec sleep 60"},
      // Outputs closed: only the wait for its exit is left, and that must look at the token too.
      {"outputs closed", "echo $$ > '" + bin_.File("pid") + "'\nexec >&- 2>&- sleep 60"},
  };
  for (const auto& c : children) {
    std::filesystem::remove(bin_.File("pid"));
    bin_.Stub("encoder", c.body);
    base::StopSource stop;
    std::thread stopper([&] {
      ReadPid(bin_.File("pid"));
      std::this_thread::sleep_for(50ms);  // the run is in its drain or its wait by now
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto run = RunChild(bin_.File("encoder"), {}, "", stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(run.has_value()) << c.what;
    EXPECT_EQ(run.error(), errorCancelled) << c.what;
    EXPECT_EQ(run.error().Text(), "cancelled") << c.what;
    EXPECT_LT(took, 10s) << c.what;
    const pid_t child = ReadPid(bin_.File("pid"));
    ASSERT_GT(child, 0) << c.what;
    // Reaped, so not even a zombie is left under that pid.
    EXPECT_FALSE(Alive(child)) << c.what;
  }

  std::filesystem::remove(bin_.File("pid"));
  base::StopSource stopped;
  stopped.request_stop();
  auto run = RunChild(bin_.File("sleeper"), {}, "", stopped.get_token());
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), errorCancelled);
  EXPECT_FALSE(std::filesystem::exists(bin_.File("pid")));
}

}  // namespace
}  // namespace app::encoders
