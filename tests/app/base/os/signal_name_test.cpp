/*
 * Checks signal names without their SIG prefix, and an empty name for numbers that are no signal,
 * in this build's function and the portable table.
 */
#include "app/base/os/signal_name.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "app/base/os/variant.h"

namespace app::base::os {
namespace {

TEST(SignalNameTest, NamesTheSignalsThatEndProcessesAndNothingElse) {
  const struct {
    int number;
    std::string_view name;
  } cases[] = {
      {SIGTERM, "TERM"}, {SIGKILL, "KILL"}, {SIGINT, "INT"},   {SIGHUP, "HUP"},   {SIGSEGV, "SEGV"},
      {SIGABRT, "ABRT"}, {SIGPIPE, "PIPE"}, {SIGCHLD, "CHLD"}, {SIGUSR1, "USR1"}, {SIGXCPU, "XCPU"},
      {0, ""},           {-1, ""},          {1000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignalName(c.number), c.name) << c.number;
    EXPECT_EQ(portable::SignalName(c.number), c.name) << c.number;
  }
}

// The portable table gives every number the name the C library gives it.
TEST(SignalNameTest, ThePortableTableAgreesWithTheCLibrary) {
  // Without the Linux calls both functions would draw on the same table, and comparing them would
  // prove nothing.
  if (!kLinuxCalls) GTEST_SKIP() << "this build names signals with the portable table";
  // Numbers without a name count too: both must answer alike there.
  for (int number = 0; number <= 128; ++number) {
    EXPECT_EQ(portable::SignalName(number), SignalName(number)) << number;
  }
}

}  // namespace
}  // namespace app::base::os
