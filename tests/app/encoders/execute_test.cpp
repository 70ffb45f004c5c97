/*
 * Checks how Execute runs a child process and turns its exit status, standard output and standard
 * error into a result or an Error, plus one log entry on failure. Most tests write a script into
 * the fixture's folder, run it, then compare the returned bytes or the error text exactly. Others
 * cover what the child inherits: arguments, descriptors, working directory. The rest cover
 * commands that cannot start, parallel runs, and the list of accepted notices that
 * resumeInWarningList matches against an error's text.
 */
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

// Stand-in encoders: small shell scripts in a temporary encoders folder, with the logger captured.
class ExecuteTest : public testing::Test {
 protected:
  // Runs `name` from the test's folder.
  std::expected<std::vector<std::uint8_t>, Error> Run(std::string_view name,
                                                      const std::vector<std::string>& args) {
    // No accepted notices are passed, so through this helper any text on standard error makes the
    // run fail, even with exit status 0.
    return Execute(bin_dir_, name, args);
  }

  // Writes an executable /bin/sh script called `name` whose body is `body`.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_.File(name);
    const std::string text = "#!/bin/sh\n" + body + "\n";
    // The chmod that follows sets exactly `mode`, whatever the process's umask, so 0755 can be
    // executed and 0644 cannot.
    test_support::WriteFile(path, test_support::ToBytes(text));
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The error entry a failed run must log.
  static std::string ErrorEntry(const std::string& path, std::string_view error,
                                std::string_view out, std::string_view err) {
    // Both fields are expected even when empty. For a silent `exit 2` the message is "[cmd]
    // <path>: exit status 2" with empty "std" and "err".
    return LogCapture::Entry(app::base::log::Level::Error,
                             "[cmd] " + path + ": " + std::string(error),
                             {{"std", out}, {"err", err}});
  }

  // Declared before bin_dir_, whose initialiser reads it; members are initialised in declaration
  // order.
  TempDir dir_;
  std::string bin_dir_ = dir_.path().string();
  LogCapture log_;
};

TEST_F(ExecuteTest, OutcomeFollowsExitStatusAndStandardError) {
  // The rule behind the rows: a run succeeds when it exits with 0 and writes nothing to standard
  // error. Otherwise the error is the status, a bar and the standard error text, with the bar left
  // out if either side is missing: "exit status 2|bad input", "exit status 2", or "a notice" alone
  // after exit 0. Partial output such as "partial" never reaches the caller and is found in the
  // log entry instead.
  const struct {
    const char* name;
    const char* body;
    std::string output;                // what the caller gets without an error
    std::optional<std::string> error;  // nullopt: no error
    std::string logged_stdout;         // the "std" field of the log entry
    std::string logged_stderr;         // the "err" field
  } cases[] = {
      {"quiet-success", "printf 'image bytes'", "image bytes", std::nullopt, "", ""},
      {"success-with-notice", "printf 'image bytes'; printf 'a notice' >&2", "", "a notice",
       "image bytes", "a notice"},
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
    // The capture keeps growing across the loop, so each case compares just the text appended
    // since this point.
    const std::string log_before = log_.Text();
    const auto result = Run(c.name, {});
    const std::string logged = log_.Text().substr(log_before.size());
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), *c.error);
      EXPECT_EQ(logged, ErrorEntry(path, *c.error, c.logged_stdout, c.logged_stderr));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(ToText(*result), c.output);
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
  // The notice is accepted, so the whole of standard output comes back.
  constexpr std::string_view kAnyNotice[] = {"e"};
  const auto result = Execute(bin_dir_, "chatty", {}, kAnyNotice);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // 1048576 + 3145728 = 4194304 bytes, which is 4 << 20: both stretches of standard output, before
  // and after the notice, must be there.
  EXPECT_EQ(result->size(), 4u << 20);
  EXPECT_TRUE(std::all_of(result->begin(), result->end(), [](std::uint8_t b) { return b == 'o'; }));
  // Unaccepted, the notice is the error, whole.
  const auto refused = Run("chatty", {});
  ASSERT_FALSE(refused.has_value());
  // The script exits with 0, so no "exit status" part precedes the notice. The text is the 3145728
  // bytes of standard error and nothing else, which is also why the next check finds no character
  // but 'e'.
  EXPECT_EQ(refused.error().Text().size(), 3u << 20);
  EXPECT_EQ(refused.error().Text().find_first_not_of('e'), std::string_view::npos);
}

TEST_F(ExecuteTest, ArgumentsArriveByteForByteWithoutAShell) {
  // The script prints $0 and every argument, each followed by a NUL byte.
  const std::string path =
      Script("echo-args", "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done");
  // Each of these would change if a shell or a joined command line came between: `$HOME`, `*` and
  // the backquotes would be expanded, the quotes removed, the empty string lost, and "a;b|c&&d"
  // split into commands.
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
  const auto result = Run("echo-args", args);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // NUL is the one byte an argument cannot contain, so it separates them without doubt even where
  // one holds a newline. The empty argument shows up as two NULs in a row.
  std::string expected = path + '\0';
  for (const std::string& arg : args) expected += arg + '\0';
  EXPECT_EQ(ToText(*result), expected);
}

TEST_F(ExecuteTest, ChildHasEmptyStdinAndNoDescriptorsButItsOwn) {
  // A descriptor this process opened without close-on-exec must not reach the child either.
  const std::string marker = dir_.File("marker");
  test_support::WriteFile(marker, test_support::ToBytes("m"));
  const int leaky = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // ls, a child of the shell, lists the shell's descriptors as "N -> target" lines.
  const std::string path = Script("fds", "cat\nls -l /proc/$$/fd");
  const auto result = Run("fds", {});
  ::close(leaky);
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  // `cat` returned at once (stdin at end-of-file); then one target per open descriptor.
  std::vector<std::string> targets;
  std::istringstream lines(ToText(*result));
  for (std::string line; std::getline(lines, line);) {
    // The arrow is four characters long, so the target starts at arrow + 4. Lines without one,
    // such as the "total" line of ls, are skipped.
    if (const auto arrow = line.find(" -> "); arrow != std::string::npos) {
      targets.push_back(line.substr(arrow + 4));
    }
  }
  // Standard input, output and error, and the script file the shell holds open to read from. The
  // marker's descriptor would be a fifth if it were inherited.
  ASSERT_EQ(targets.size(), 4u) << ToText(*result);
  const auto count = [&targets](auto predicate) {
    return std::count_if(targets.begin(), targets.end(), predicate);
  };
  // The links under /proc show resolved paths, so the script's path is resolved too in case the
  // temporary folder lies behind a symbolic link.
  const std::string script = std::filesystem::canonical(path).string();
  EXPECT_EQ(count([](const std::string& t) { return t == "/dev/null"; }), 1) << "stdin";
  EXPECT_EQ(count([&](const std::string& t) { return t == script; }), 1) << "the shell's script";
  std::vector<std::string> pipes;
  std::copy_if(targets.begin(), targets.end(), std::back_inserter(pipes),
               [](const std::string& t) { return t.starts_with("pipe:"); });
  ASSERT_EQ(pipes.size(), 2u) << "stdout and stderr only";
  // A pipe's link text carries its inode number, so equal strings would mean both outputs share
  // one pipe.
  EXPECT_NE(pipes[0], pipes[1]) << "stdout and stderr are separate pipes";
}

TEST_F(ExecuteTest, RunsInBinDirEvenWhenBinDirIsRelative) {
  // BinDir sits deeper than the working directory, so that a relative command path looked up a
  // second time from inside BinDir cannot climb back up to "/" and find the script by luck.
  std::filesystem::path bin = dir_.path();
  // Adds one "d" per component of the working directory, root included: /home/ci has three ("/",
  // "home", "ci"), so BinDir gets d/d/d below the temporary folder.
  for ([[maybe_unused]] const auto& part : std::filesystem::current_path()) bin /= "d";
  std::filesystem::create_directories(bin);
  test_support::WriteFile((bin / "where").string(), test_support::ToBytes("#!/bin/sh\npwd -P\n"));
  ::chmod((bin / "where").c_str(), 0755);
  const std::string expected = std::filesystem::canonical(bin).string() + "\n";

  const auto absolute = Execute(bin.string(), "where", {});
  ASSERT_TRUE(absolute.has_value()) << absolute.error().Text();
  EXPECT_EQ(ToText(*absolute), expected);

  // The same folder named from the service's working directory.
  const std::string relative_dir = std::filesystem::relative(bin).string() + "/./";
  // An empty path from relative() would make the string "/./", which is absolute and would leave
  // the relative case untested.
  ASSERT_FALSE(std::filesystem::path(relative_dir).is_absolute());
  const auto relative = Execute(relative_dir, "where", {});
  ASSERT_TRUE(relative.has_value()) << relative.error().Text();
  EXPECT_EQ(ToText(*relative), expected);
}

TEST_F(ExecuteTest, EmptyBinDirSearchesPathAndKeepsTheServiceWorkingDirectory) {
  // With no folder given, `sh` has to be found through PATH, and `pwd -P` then reports the
  // directory the child was started in.
  const auto result = Execute("", "sh", {"-c", "pwd -P"});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(ToText(*result),
            std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST_F(ExecuteTest, UnstartableEncoderIsAClearStartErrorAndIsLogged) {
  Script("not-executable", "printf 'ran'", 0644);
  Script("bad-interpreter", "exit 0");
  // The first write gave the file mode 0755; this one names an interpreter that does not exist.
  // The system reports that as "no such file or directory" although the script itself is present.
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
    const auto result = Run(c.name, {"--flag"});
    ASSERT_FALSE(result.has_value());
    const std::string expected = "start " + path + ": " + c.reason;
    EXPECT_EQ(result.error().Text(), expected);
    // Nothing ran, so both output fields are empty, but the failed start is still logged.
    EXPECT_EQ(log_.Text().substr(log_before.size()), ErrorEntry(path, expected, "", ""));
  }
}

TEST_F(ExecuteTest, CommandPathIsCleanedAndMissingBinDirFailsToStart) {
  // This test creates no `sub` folder; the expected message shows "//sub/../" folded away to plain
  // <dir>/absent.
  const auto missing = Execute(dir_.path().string() + "//sub/../", "absent", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "start " + dir_.File("absent") + ": no such file or directory");

  Script("present", "printf 'ran'");
  // `present` exists in the parent folder, so this would succeed if a missing BinDir were ignored.
  const auto no_dir = Execute(dir_.File("no-such-folder"), "present", {});
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_NE(no_dir.error().Text().find("no such file or directory"), std::string_view::npos);
}

TEST_F(ExecuteTest, ArgumentWithANulByteIsRefusedWithoutStartingTheChild) {
  const std::string ran = dir_.File("ran");
  Script("touch-it", "touch '" + ran + "'");
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at the NUL and be just "a".
  const auto result = Run("touch-it", {std::string("a\0b", 3)});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("NUL"), std::string_view::npos) << result.error().Text();
  // The script's one effect is creating this file, so its absence shows the child never ran.
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST_F(ExecuteTest, ConcurrentRunsKeepTheirOwnOutputs) {
  Script("id",
         "i=0; while [ $i -lt 2000 ]; do printf '%s.' \"$1\"; i=$((i+1)); done; "
         "printf '%s' \"$1\" >&2");
  constexpr int kRuns = 6;
  // Each run's notice is its own number; every run accepts all of them, so the outputs come back.
  constexpr std::string_view kNumbers[] = {"0", "1", "2", "3", "4", "5"};
  // Every thread writes its own index in these arrays, so no lock is needed. A default-constructed
  // slot counts as success with no bytes, which the checks below would reject.
  std::array<std::expected<std::vector<std::uint8_t>, Error>, kRuns> accepted;
  std::array<std::expected<std::vector<std::uint8_t>, Error>, kRuns> refused;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run;
      // everything else outlives them and is taken by reference.
      threads.emplace_back([&, i] {
        accepted[i] = Execute(bin_dir_, "id", {std::to_string(i)}, kNumbers);
        refused[i] = Run("id", {std::to_string(i)});
      });
    }
    // Joining comes before any result is read, and a std::thread destroyed while still joinable
    // would terminate the program.
    for (std::thread& thread : threads) thread.join();
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    std::string expected;
    // Run 3 must give "3." 2000 times, 4000 bytes; output strayed from another run would show as a
    // different digit or length.
    for (int k = 0; k < 2000; ++k) expected += std::to_string(i) + ".";
    ASSERT_TRUE(accepted[i].has_value()) << accepted[i].error().Text();
    EXPECT_EQ(ToText(*accepted[i]), expected);
    ASSERT_FALSE(refused[i].has_value());
    EXPECT_EQ(refused[i].error().Text(), std::to_string(i));
  }
}

TEST(ResumeInWarningListTest, AcceptsAnErrorContainingAListedSubstring) {
  const Error err =
      Error::New("exit status 1|gifsicle: warning: trailing garbage after GIF ignored");
  // Matching is a case-sensitive substring search over the whole text, the status part before the
  // bar included. One matching entry is enough, and an empty list accepts nothing.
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
  constexpr std::string_view kLower[] = {"garbage"};
  constexpr std::string_view kUpper[] = {"GARBAGE"};
  EXPECT_FALSE(resumeInWarningList(err, kLower));
  EXPECT_EQ(resumeInWarningList(err, kUpper), err);
}

TEST_F(ExecuteTest, ResumedFailureGivesSuccessWithoutBytes) {
  // The error text "exit status 1|warning: harmless" contains "harmless", so the failure is
  // accepted, yet 'data' is dropped. An accepted notice after exit 0 keeps its output, as in the
  // chatty test, so callers must allow for success with no bytes.
  Script("fails-with-warning", "printf 'data'; printf 'warning: harmless' >&2; exit 1");
  constexpr std::string_view kHarmless[] = {"harmless"};
  const auto result = Execute(bin_dir_, "fails-with-warning", {}, kHarmless);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace app::encoders
