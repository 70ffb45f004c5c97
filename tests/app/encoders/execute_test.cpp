#include "app/encoders/execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/base/settings.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using test_support::LogCapture;
using test_support::TempDir;
using test_support::ToText;
using namespace std::string_view_literals;

// Stand-in encoders: small shell scripts in a temporary BinDir, with the logger captured.
class ExecuteTest : public testing::Test {
 protected:
  ExecuteTest() : saved_bin_dir_(app::base::BinDir) { app::base::BinDir = dir_.path().string(); }
  ~ExecuteTest() override { app::base::BinDir = saved_bin_dir_; }

  // Writes an executable /bin/sh script called `name` whose body is `body`.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_.File(name);
    const std::string text = "#!/bin/sh\n" + body + "\n";
    test_support::WriteFile(path, test_support::ToBytes(text));
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The error entry a failed run must log.
  static std::string ErrorEntry(const std::string& path, std::string_view error,
                                std::string_view out, std::string_view err) {
    return LogCapture::Entry(app::base::log::Level::Error, "[cmd] " + path + ": " + std::string(error),
                             {{"std", out}, {"err", err}});
  }

  TempDir dir_;
  LogCapture log_;

 private:
  std::string saved_bin_dir_;
};

TEST_F(ExecuteTest, OutcomeFollowsExitStatusAndStandardError) {
  const struct {
    const char* name;
    const char* body;
    std::string output;                // what the caller gets
    std::optional<std::string> error;  // nullopt: no error
    std::string logged_stdout;         // the "std" field of the log entry
    std::string logged_stderr;         // the "err" field
  } cases[] = {
      {"quiet-success", "printf 'image bytes'", "image bytes", std::nullopt, "", ""},
      {"success-with-notice", "printf 'image bytes'; printf 'a notice' >&2", "image bytes",
       "a notice", "image bytes", "a notice"},
      {"exit-2-with-message", "printf 'partial'; printf 'bad input' >&2; exit 2", "",
       "exit status 2|bad input", "partial", "bad input"},
      {"exit-2-silent", "exit 2", "", "exit status 2", "", ""},
      {"exit-99", "printf 'x'; exit 99", "", "exit status 99", "x", ""},
      {"killed-with-message", "printf 'going down' >&2; kill -KILL $$", "",
       "killed by signal 9 (SIGKILL)|going down", "", "going down"},
      {"terminated-silently", "printf 'half'; kill -TERM $$", "", "killed by signal 15 (SIGTERM)",
       "half", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Script(c.name, c.body);
    const std::string log_before = log_.Text();
    const ExecuteResult result = Execute(c.name, {});
    EXPECT_EQ(ToText(result.output), c.output);
    const std::string logged = log_.Text().substr(log_before.size());
    if (c.error) {
      ASSERT_TRUE(result.err);
      EXPECT_EQ(result.err.Text(), *c.error);
      EXPECT_EQ(logged, ErrorEntry(path, *c.error, c.logged_stdout, c.logged_stderr));
    } else {
      EXPECT_FALSE(result.err) << result.err.Text();
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(ExecuteTest, ChattyChildWritingMegabytesToBothOutputsDoesNotDeadlock) {
  // stdout, then more than a pipe's worth of stderr, then stdout again: a runner that drains one
  // pipe to its end before the other blocks forever on either order.
  Script("chatty",
         "head -c 1048576 /dev/zero | tr '\\0' o\n"
         "head -c 3145728 /dev/zero | tr '\\0' e >&2\n"
         "head -c 3145728 /dev/zero | tr '\\0' o");
  const ExecuteResult result = Execute("chatty", {});
  EXPECT_EQ(result.output.size(), 4u << 20);
  EXPECT_TRUE(std::all_of(result.output.begin(), result.output.end(),
                          [](std::uint8_t b) { return b == 'o'; }));
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err.Text().size(), 3u << 20);
  EXPECT_EQ(result.err.Text().find_first_not_of('e'), std::string_view::npos);
}

TEST_F(ExecuteTest, ArgumentsArriveByteForByteWithoutAShell) {
  // The script prints $0 and every argument, each followed by a NUL byte.
  const std::string path =
      Script("echo-args", "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done");
  const std::vector<std::string> args = {"with space",
                                         "double\"quote",
                                         "single'quote",
                                         "-n",
                                         "--",
                                         "$HOME",
                                         "*",
                                         "",
                                         "a;b|c&&d",
                                         "back\\slash\\n",
                                         "line\nbreak",
                                         "\xff\xfe\x80 not utf-8",
                                         "--quality=60-80",
                                         "`id`"};
  const ExecuteResult result = Execute("echo-args", args);
  ASSERT_FALSE(result.err) << result.err.Text();
  std::string expected = path + '\0';
  for (const std::string& arg : args) expected += arg + '\0';
  EXPECT_EQ(ToText(result.output), expected);
}

TEST_F(ExecuteTest, ChildHasEmptyStdinAndNoDescriptorsButItsOwn) {
  // A descriptor this process opened without close-on-exec must not reach the child either.
  const std::string marker = dir_.File("marker");
  test_support::WriteFile(marker, test_support::ToBytes("m"));
  const int leaky = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // ls, a child of the shell, lists the shell's descriptors as "N -> target" lines.
  const std::string path = Script("fds", "cat\nls -l /proc/$$/fd");
  const ExecuteResult result = Execute("fds", {});
  ::close(leaky);
  ASSERT_FALSE(result.err) << result.err.Text();

  // `cat` returned at once (stdin at end-of-file); then one target per open descriptor.
  std::vector<std::string> targets;
  std::istringstream lines(ToText(result.output));
  for (std::string line; std::getline(lines, line);) {
    if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
      targets.push_back(line.substr(arrow + 4));
    }
  }
  ASSERT_EQ(targets.size(), 4u) << ToText(result.output);
  const auto count = [&targets](auto predicate) {
    return std::count_if(targets.begin(), targets.end(), predicate);
  };
  const std::string script = std::filesystem::canonical(path).string();
  EXPECT_EQ(count([](const std::string& t) { return t == "/dev/null"; }), 1) << "stdin";
  EXPECT_EQ(count([&](const std::string& t) { return t == script; }), 1) << "the shell's script";
  std::vector<std::string> pipes;
  std::copy_if(targets.begin(), targets.end(), std::back_inserter(pipes),
               [](const std::string& t) { return t.starts_with("pipe:"); });
  ASSERT_EQ(pipes.size(), 2u) << "stdout and stderr only";
  EXPECT_NE(pipes[0], pipes[1]) << "stdout and stderr are separate pipes";
}

TEST_F(ExecuteTest, RunsInBinDirEvenWhenBinDirIsRelative) {
  // BinDir sits deeper than the working directory, so that a relative command path looked up a
  // second time from inside BinDir cannot climb back up to "/" and find the script by luck.
  std::filesystem::path bin = dir_.path();
  for ([[maybe_unused]] const auto& part : std::filesystem::current_path()) bin /= "d";
  std::filesystem::create_directories(bin);
  test_support::WriteFile((bin / "where").string(), test_support::ToBytes("#!/bin/sh\npwd -P\n"));
  ::chmod((bin / "where").c_str(), 0755);
  const std::string expected = std::filesystem::canonical(bin).string() + "\n";

  app::base::BinDir = bin.string();
  const ExecuteResult absolute = Execute("where", {});
  ASSERT_FALSE(absolute.err) << absolute.err.Text();
  EXPECT_EQ(ToText(absolute.output), expected);

  // The same folder named from the service's working directory.
  app::base::BinDir = std::filesystem::relative(bin).string() + "/./";
  ASSERT_FALSE(std::filesystem::path(app::base::BinDir).is_absolute());
  const ExecuteResult relative = Execute("where", {});
  ASSERT_FALSE(relative.err) << relative.err.Text();
  EXPECT_EQ(ToText(relative.output), expected);
}

TEST_F(ExecuteTest, EmptyBinDirSearchesPathAndKeepsTheServiceWorkingDirectory) {
  app::base::BinDir.clear();
  const ExecuteResult result = Execute("sh", {"-c", "pwd -P"});
  ASSERT_FALSE(result.err) << result.err.Text();
  EXPECT_EQ(ToText(result.output),
            std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST_F(ExecuteTest, UnstartableEncoderIsAClearStartErrorAndIsLogged) {
  Script("not-executable", "printf 'ran'", 0644);
  Script("bad-interpreter", "exit 0");
  test_support::WriteFile(dir_.File("bad-interpreter"),
                          test_support::ToBytes("#!/no/such/interpreter\n"));
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"missing", "no such file or directory"},
      {"not-executable", "permission denied"},
      {"bad-interpreter", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    const std::string log_before = log_.Text();
    const ExecuteResult result = Execute(c.name, {"--flag"});
    EXPECT_TRUE(result.output.empty());
    ASSERT_TRUE(result.err);
    const std::string expected = "start " + path + ": " + c.reason;
    EXPECT_EQ(result.err.Text(), expected);
    EXPECT_EQ(log_.Text().substr(log_before.size()), ErrorEntry(path, expected, "", ""));
  }
}

TEST_F(ExecuteTest, CommandPathIsCleanedAndMissingBinDirFailsToStart) {
  app::base::BinDir = dir_.path().string() + "//sub/../";
  const ExecuteResult missing = Execute("absent", {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.Text(), "start " + dir_.File("absent") + ": no such file or directory");

  app::base::BinDir = dir_.File("no-such-folder");
  Script("present", "printf 'ran'");
  const ExecuteResult no_dir = Execute("present", {});
  EXPECT_TRUE(no_dir.output.empty());
  ASSERT_TRUE(no_dir.err);
  EXPECT_NE(no_dir.err.Text().find("no such file or directory"), std::string_view::npos);
}

TEST_F(ExecuteTest, ArgumentWithANulByteIsRefusedWithoutStartingTheChild) {
  const std::string ran = dir_.File("ran");
  Script("touch-it", "touch '" + ran + "'");
  const ExecuteResult result = Execute("touch-it", {std::string("a\0b", 3)});
  ASSERT_TRUE(result.err);
  EXPECT_NE(result.err.Text().find("NUL"), std::string_view::npos) << result.err.Text();
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(ExecuteTest, ConcurrentRunsKeepTheirOwnOutputs) {
  Script("id",
         "i=0; while [ $i -lt 2000 ]; do printf '%s.' \"$1\"; i=$((i+1)); done; "
         "printf '%s' \"$1\" >&2");
  constexpr int kRuns = 6;
  std::array<ExecuteResult, kRuns> results;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&results, i] { results[i] = Execute("id", {std::to_string(i)}); });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    std::string expected;
    for (int k = 0; k < 2000; ++k) expected += std::to_string(i) + ".";
    EXPECT_EQ(ToText(results[i].output), expected);
    ASSERT_TRUE(results[i].err);
    EXPECT_EQ(results[i].err.Text(), std::to_string(i));
  }
}

TEST(ResumeInWarningListTest, AcceptsAnErrorContainingAListedSubstring) {
  const Error err =
      Error::New("exit status 1|gifsicle: warning: trailing garbage after GIF ignored");
  const struct {
    const char* name;
    Error input;
    std::vector<std::string_view> list;
    bool resumed;
  } cases[] = {
      {"no error", Error(), {"anything"}, true},
      {"entry after the bar", err, {"nothing here", "trailing garbage"}, true},
      {"entry before the bar", err, {"status 1"}, true},
      {"case differs", err, {"Trailing Garbage"}, false},
      {"no entry matches", err, {"bytes", "too large"}, false},
      {"empty list", err, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error out = resumeInWarningList(c.input, c.list);
    if (c.resumed) {
      EXPECT_FALSE(out);
    } else {
      EXPECT_EQ(out, c.input) << "the same error, unchanged";
    }
  }
  EXPECT_FALSE(resumeInWarningList(err, {"garbage"}));
  EXPECT_EQ(resumeInWarningList(err, {"GARBAGE"}), err);
}

TEST_F(ExecuteTest, ResumedFailureGivesSuccessWithoutBytes) {
  Script("fails-with-warning", "printf 'data'; printf 'warning: harmless' >&2; exit 1");
  const ExecuteResult result = Execute("fails-with-warning", {});
  EXPECT_TRUE(result.output.empty());
  EXPECT_FALSE(resumeInWarningList(result.err, {"harmless"}));
}

}  // namespace
}  // namespace app::encoders
