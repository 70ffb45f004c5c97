// The core count, the program's own path, the descriptor limit and modification times.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/base/os/cpus.h"
#include "app/base/os/descriptor_limit.h"
#include "app/base/os/file_time.h"
#include "app/base/os/program_path.h"
#include "app/base/os/variant.h"
#include "support/img_test_support.h"
#include "support/run_in_child.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace app::base::os {
namespace {

namespace stdfs = std::filesystem;

// The portable count may exceed this build's, never fall below it, since a process can be confined
// to some of the machine's CPUs.
TEST(UsableCpusTest, CountsOnlyTheCpusThisProcessMayRunOn) {
  const int online = portable::UsableCpus();
  EXPECT_GE(online, 1);
  EXPECT_GE(online, UsableCpus());
  EXPECT_GE(UsableCpus(), 1);
#if defined(__linux__)
  // Held to one CPU (as by taskset), the Linux count says one.
  test_support::ChildRun run = test_support::RunInChild([]() -> std::string {
    // Affinity is changed in the child only, so the tests that follow keep all their CPUs. The
    // child pins itself to the first CPU it is already allowed, because CPU 0 may be outside its
    // set.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "no affinity";
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return "cannot pin";
    return std::to_string(UsableCpus());
  });
  ASSERT_EQ(run.status, 0);
  // The portable count need not follow affinity, so the answer is checked only where the Linux
  // calls are in use.
  if (kLinuxCalls) {
    EXPECT_EQ(run.output, "1");
  }
#endif
}

// With the argv[0] this test program was started by, this build's version finds the program the
// kernel runs.
TEST(ProgramPathTest, ThisBuildFindsTheTestProgramItself) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads its argv[0] and the kernel's answer from /proc";
#endif
  // The kernel separates the arguments in this file with NUL bytes, so reading up to the first one
  // yields argv[0].
  std::ifstream cmdline("/proc/self/cmdline");
  std::string argv0;
  ASSERT_TRUE(std::getline(cmdline, argv0, '\0'));
  auto path = ProgramPath(argv0);
  ASSERT_TRUE(path.has_value()) << argv0 << ": " << path.error();
  // /proc/self/exe is a link to the running binary; canonical follows it to the real path.
  EXPECT_EQ(*path, stdfs::canonical("/proc/self/exe").string()) << argv0;
}

// argv[0] as a shell or a front end hands it over: a path through a link, a relative path, a bare
// name found in PATH (skipping a file of that name that cannot run), or nothing usable.
TEST(ProgramPathTest, ThePortableVersionResolvesArgvZeroAsTheShellFoundIt) {
  test_support::ChildRun run = test_support::RunInChild([]() -> std::string {
    test_support::TempDir dir;
    // The temporary folder may itself lie behind a link. Expected paths are built from the
    // resolved root, as the answers are resolved too.
    const stdfs::path root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "bin");
    stdfs::create_directories(root / "plain");
    test_support::WriteFile((root / "bin/imgc").string(), test_support::ToBytes("#!/bin/sh\n"));
    stdfs::permissions(root / "bin/imgc", stdfs::perms::owner_all);
    // This folder comes first in PATH, so a lookup content with mere existence would stop here and
    // return the wrong file.
    test_support::WriteFile((root / "plain/imgc").string(), test_support::ToBytes("not a program"));
    stdfs::create_symlink(root / "bin/imgc", root / "link");
    if (::chdir(root.c_str()) != 0) return "no chdir";
    ::setenv("PATH", ((root / "plain").string() + ":" + (root / "bin").string()).c_str(), 1);
    const std::string real = (root / "bin/imgc").string();
    const struct {
      std::string argv0;
      std::string path;  // empty: ENOENT
    } cases[] = {
        {"", ""},
        {"imgc", real},
        {"./bin/imgc", real},
        {"bin/../bin/imgc", real},
        {(root / "link").string(), real},
        {"link", ""},  // a bare name is looked up in PATH only
        {"missing", ""},
        {"./missing", ""},
    };
    std::string report;
    for (const auto& c : cases) {
      auto got = portable::ProgramPath(c.argv0);
      // ENOENT becomes the empty string that the table uses for "not found"; another error becomes
      // "errno N", which matches no row and so lands in the report.
      const std::string seen =
          got ? *got : (got.error() == ENOENT ? "" : "errno " + std::to_string(got.error()));
      if (seen != c.path) report += c.argv0 + " -> '" + seen + "'; ";
    }
    return report.empty() ? "ok" : report;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "ok");
}

TEST(DescriptorLimitTest, TheSoftLimitGoesUpToTheHardOne) {
  // Limits belong to the process, so lowering them in a child leaves the test program's own
  // untouched.
  test_support::ChildRun run = test_support::RunInChild([]() -> std::string {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "no limit";
    // Exit status 3 tells the parent to skip. A hard limit of at least 128 guarantees that the
    // soft limit of 64 set below leaves room to rise.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 128) ::_exit(3);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot lower";
    const DescriptorLimit raised = RaiseDescriptorLimit();
    // A second call finds the soft limit already at the hard one: it must report that as the
    // starting value and leave it there.
    const DescriptorLimit again = RaiseDescriptorLimit();
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return fmt::format("{} {} {} {} {} {}", raised.before, raised.now == hard, raised.error,
                       again.before == hard, again.now == hard, limit.rlim_cur == hard);
  });
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) GTEST_SKIP() << "no finite hard limit";
  ASSERT_EQ(run.status, 0);
  // In order: the first call started at 64, reached the hard limit and had no error; the second
  // started and ended at the hard limit; and getrlimit confirms it.
  EXPECT_EQ(run.output, "64 true 0 true true true");
}

TEST(ModifiedTimeTest, CarriesTheNanoseconds) {
  test_support::TempDir dir;
  const std::string path = dir.File("photo.jpg");
  test_support::WriteFile(path, test_support::ToBytes("jpeg"));
  // The first entry is the access time, the second the modification time. They differ in both
  // seconds and nanoseconds, so picking the wrong one shows.
  const timespec times[2] = {{1'600'000'000, 5}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  const timespec modified = ModifiedTime(info);
  EXPECT_EQ(modified.tv_sec, 1'700'000'000);
  EXPECT_EQ(modified.tv_nsec, 123'456'789);
}

}  // namespace
}  // namespace app::base::os
