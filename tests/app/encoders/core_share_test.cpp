// The encoders' share of the cores: how many threads each encoder is given as compressions and
// encoders come and go, that encoders declared together never ask for more threads than there
// are cores, and what a real child finds in its environment (the share, a passive wait, or the
// user's own values).
#include "app/encoders/core_share.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/encoders/child_process.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

TEST(CoreShareTest, ThreadsOfEachEncoderAsTheyStart) {
  const struct {
    const char* what;
    unsigned cores;
    unsigned demands;            // compressions declared before the encoders start
    std::vector<unsigned> want;  // threads of each encoder, started one after the other
  } cases[] = {
      {"alone, an encoder gets every core", 15, 0, {15}},
      {"one declared compression changes nothing", 15, 1, {15}},
      {"a batch as wide as the slots: one thread each", 15, 14, std::vector<unsigned>(14, 1)},
      {"three compressions split fifteen cores", 15, 3, {5, 5, 5}},
      {"an uneven split rounds down", 8, 3, {2, 2, 2}},
      {"undeclared, the first takes all and the rest get one", 4, 0, {4, 1, 1}},
      {"more encoders than declared: no core is left, one thread", 4, 2, {2, 2, 1}},
      {"one core", 1, 3, {1, 1, 1, 1}},
      {"no core counted is one core", 0, 0, {1, 1}},
  };
  for (const auto& c : cases) {
    CoreShare share(c.cores);
    std::vector<CoreShare::Demand> demands;
    for (unsigned i = 0; i < c.demands; ++i) demands.push_back(share.Expect());
    std::vector<CoreShare::Claim> claims;
    std::vector<unsigned> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const unsigned now = share.ThreadsNow();
      claims.push_back(share.Take());
      EXPECT_EQ(claims.back().Threads(), now) << c.what << ": ThreadsNow is what Take gives";
      got.push_back(claims.back().Threads());
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(CoreShareTest, ClaimsAndDemandsGiveTheirShareBack) {
  CoreShare share(6);
  {
    const CoreShare::Claim alone = share.Take();
    EXPECT_EQ(alone.Threads(), 6u);
    EXPECT_EQ(share.Claimed(), 6u);
    EXPECT_EQ(share.ThreadsNow(), 1u);
  }
  EXPECT_EQ(share.Claimed(), 0u);
  EXPECT_EQ(share.ThreadsNow(), 6u);
  {
    const CoreShare::Demand first = share.Expect();
    const CoreShare::Demand second = share.Expect();
    EXPECT_EQ(share.ThreadsNow(), 3u);
  }
  EXPECT_EQ(share.ThreadsNow(), 6u);
  // A moved claim gives its threads back once, from where it ends up.
  std::optional<CoreShare::Claim> moved;
  {
    CoreShare::Claim claim = share.Take(2);
    moved.emplace(std::move(claim));
  }
  EXPECT_EQ(share.Claimed(), 2u);
  moved.reset();
  EXPECT_EQ(share.Claimed(), 0u);
}

// Encoders come and go in any order, never more of them than the compressions declared: their
// threads together never pass the cores.
TEST(CoreShareTest, DeclaredCompressionsNeverAskForMoreThanTheCores) {
  std::mt19937 random(17);
  for (unsigned cores : {1u, 2u, 3u, 7u, 15u, 64u}) {
    for (unsigned compressions = 1; compressions <= cores + 2; ++compressions) {
      CoreShare share(cores);
      std::vector<CoreShare::Demand> demands;
      for (unsigned i = 0; i < compressions; ++i) demands.push_back(share.Expect());
      std::vector<std::optional<CoreShare::Claim>> running(compressions);
      for (int step = 0; step < 400; ++step) {
        auto& slot = running[random() % compressions];
        if (slot) {
          slot.reset();
        } else {
          slot.emplace(share.Take());
        }
        const auto alive = static_cast<unsigned>(std::count_if(
            running.begin(), running.end(), [](const auto& c) { return c.has_value(); }));
        EXPECT_LE(share.Claimed(), std::max(cores, alive))
            << cores << " cores, " << compressions << " compressions, step " << step;
      }
    }
  }
}

// Sets or clears an environment variable of this process while alive.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string Stdout(const std::expected<ChildRun, Error>& run) {
  if (!run) return "error: " + std::string(run.error().Text());
  return std::string(run->stdout_bytes.begin(), run->stdout_bytes.end());
}

class ChildThreadsTest : public testing::Test {
 protected:
  void SetUp() override { bin_.Stub("show", "env | grep '^OMP_' | sort"); }
  std::expected<ChildRun, Error> Show() { return RunChild(bin_.File("show"), {}, ""); }
  StubBinDir bin_;
};

TEST_F(ChildThreadsTest, ChildGetsItsShareAndAPassiveWaitUnlessTheUserSetThem) {
  const std::string share = std::to_string(EncoderCores().ThreadsNow());
  const struct {
    const char* what;
    const char* threads;  // the service's OMP_NUM_THREADS, null: unset
    const char* policy;   // the service's OMP_WAIT_POLICY
    std::string want;
  } cases[] = {
      {"none set", nullptr, nullptr, "OMP_NUM_THREADS=" + share + "\nOMP_WAIT_POLICY=PASSIVE\n"},
      {"the user's thread count wins", "3", nullptr,
       "OMP_NUM_THREADS=3\nOMP_WAIT_POLICY=PASSIVE\n"},
      {"the user's wait policy wins", nullptr, "ACTIVE",
       "OMP_NUM_THREADS=" + share + "\nOMP_WAIT_POLICY=ACTIVE\n"},
      {"an empty value is replaced, not repeated", "", "",
       "OMP_NUM_THREADS=" + share + "\nOMP_WAIT_POLICY=PASSIVE\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv threads("OMP_NUM_THREADS", c.threads);
    ScopedEnv policy("OMP_WAIT_POLICY", c.policy);
    EXPECT_EQ(Stdout(Show()), c.want) << c.what;
    EXPECT_EQ(EncoderCores().Claimed(), 0u) << c.what << ": the claim ends with the child";
  }
}

// While one encoder runs, the next one is told what is left of the cores, and the first one's
// claim lasts exactly as long as its child.
TEST_F(ChildThreadsTest, EncoderStartedBesideARunningOneGetsWhatIsLeft) {
  ScopedEnv threads("OMP_NUM_THREADS", nullptr);
  bin_.Stub("gated", "touch '" + bin_.File("started") + "'\nwhile [ ! -e '" + bin_.File("gate") +
                         "' ]; do sleep 0.01; done\nenv | grep '^OMP_NUM_THREADS='");
  const unsigned cores = EncoderCores().Cores();
  for (unsigned declared : {0u, 2u}) {
    std::filesystem::remove(bin_.File("started"));
    std::filesystem::remove(bin_.File("gate"));
    std::vector<CoreShare::Demand> demands;
    for (unsigned i = 0; i < declared; ++i) demands.push_back(EncoderCores().Expect());
    const unsigned first = EncoderCores().ThreadsNow();
    auto running =
        std::async(std::launch::async, [&] { return RunChild(bin_.File("gated"), {}, ""); });
    for (int i = 0; i < 1000 && !std::filesystem::exists(bin_.File("started")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(EncoderCores().Claimed(), first) << declared;
    const unsigned left = cores > first ? cores - first : 0;
    const unsigned want = std::max(1u, std::min(left, cores / std::max(declared, 2u)));
    EXPECT_EQ(Stdout(Show()),
              "OMP_NUM_THREADS=" + std::to_string(want) + "\nOMP_WAIT_POLICY=PASSIVE\n")
        << declared;
    WriteFile(bin_.File("gate"), {});
    EXPECT_EQ(Stdout(running.get()), "OMP_NUM_THREADS=" + std::to_string(first) + "\n") << declared;
    EXPECT_EQ(EncoderCores().Claimed(), 0u);
  }
}

}  // namespace
}  // namespace app::encoders
