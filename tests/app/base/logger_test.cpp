/*
 * Checks the logger's output byte for byte, along with its threshold, its behaviour under
 * concurrent writers and its exit on a fatal entry. The table test pins FormatLine against literal
 * strings, and two later tests then use FormatLine to build the lines they expect from the real
 * logging calls. Those calls write to a temporary file that is read back and split into lines,
 * with the elapsed seconds normalised to 0 because they depend on the time of the run. Output and
 * threshold are shared by the whole process, so the helpers here put both back after a test.
 */
#include "app/base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace app::base::log {
namespace {

// Padding for the expected lines: 25 minus the message's character count, so "Server Starting..."
// with 18 characters needs Spaces(7).
std::string Spaces(std::size_t n) { return std::string(n, ' '); }

// Points the logger at a temporary file for the life of the object.
class CapturedOutput {
 public:
  CapturedOutput() : previous_(SetOutputForTest(file_.get())) {}
  // The destructor body runs before the members are destroyed, so the logger has left file_ by the
  // time it is closed.
  ~CapturedOutput() { SetOutputForTest(previous_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything written so far, split after each line feed (the feed kept).
  std::vector<std::string> Lines() {
    std::string text;
    // Going back to the start is also what lets a stream that was just written be read. It moves
    // the position the logger writes at, so call Lines only once the writers are done.
    std::rewind(file_.get());
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_.get())) > 0;) {
      text.append(buffer, n);
    }
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin < text.size();) {
      const std::size_t end = text.find('\n', begin);
      // A last piece without a line feed is kept as it is, so an unfinished line shows up in
      // comparisons: "a\nb" gives "a\n" and then "b".
      const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
      lines.push_back(text.substr(begin, stop - begin));
      begin = stop;
    }
    return lines;
  }

 private:
  // Must stay declared before previous_: members are initialised in declaration order, and the
  // initialiser of previous_ already hands this file to the logger.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{std::tmpfile(), &std::fclose};
  std::FILE* previous_;
};

// Restores the threshold each test may change.
class LoggerTest : public testing::Test {
 protected:
  void TearDown() override { SetLevel(saved_level_); }

 private:
  // Read when the fixture is constructed, before the test body can call SetLevel.
  Level saved_level_ = GetLevel();
};

// The "[dddd] " part of a written line, which depends on when the test runs.
const std::regex kElapsed(R"(\x1b\[0m\[(\d{4,})\] )");

// The line with its elapsed seconds replaced by 0, plus the seconds it carried.
std::pair<std::string, std::int64_t> SplitElapsed(const std::string& line) {
  std::smatch match;
  // A line without the elapsed part comes back unchanged with -1, which fails both the text
  // comparison and the check for seconds of at least 0.
  if (!std::regex_search(line, match, kElapsed)) return {line, -1};
  const std::int64_t seconds = std::stoll(match[1].str());
  // A line carrying "[0012] " comes back with "[0000] " in its place and 12 as the second value,
  // ready to compare with FormatLine called with elapsed 0.
  return {match.prefix().str() + "\x1b[0m[0000] " + match.suffix().str(), seconds};
}

struct LineCase {
  const char* what;
  Level level;
  std::int64_t elapsed;
  std::string msg;
  std::vector<Field> fields;
  std::string want;
};

// The expected strings fix the layout: level right-aligned in six columns, seconds with at least
// four digits, message padded to 25 characters and never cut, then the fields with names in the
// level's colour. Padding counts characters, not bytes: "Привет" is 12 bytes but 6 characters, so
// 19 spaces follow. Fields sort by byte value, which puts "Z" before "a", and the two "a" fields
// keep the order they were given in.
TEST(LoggerFormatLine, WritesExactBytes) {
  const std::vector<LineCase> cases = {
      {"info, short message padded to 25",
       Level::Info,
       3,
       "Server Starting...",
       {},
       "\x1b[34m  INFO\x1b[0m[0003] Server Starting..." + Spaces(7) + "\n"},
      {"debug, empty message, zero seconds",
       Level::Debug,
       0,
       "",
       {},
       "\x1b[37m DEBUG\x1b[0m[0000] " + Spaces(25) + "\n"},
      {"warn, message of exactly 25, five-digit seconds",
       Level::Warn,
       12345,
       "abcdefghijklmnopqrstuvwxy",
       {},
       "\x1b[33m  WARN\x1b[0m[12345] abcdefghijklmnopqrstuvwxy\n"},
      {"fatal, longer message written whole",
       Level::Fatal,
       59,
       "listen tcp 127.0.0.1:8080: bind",
       {},
       "\x1b[31m FATAL\x1b[0m[0059] listen tcp 127.0.0.1:8080: bind\n"},
      {"error with fields sorted by name",
       Level::Error,
       12,
       "[cmd] x: y",
       {{"std", "out"}, {"err", "boom"}},
       "\x1b[31m ERROR\x1b[0m[0012] [cmd] x: y" + Spaces(15) +
           " \x1b[31merr\x1b[0m=boom \x1b[31mstd\x1b[0m=out\n"},
      {"two-byte characters count once",
       Level::Info,
       1,
       "Привет",
       {},
       "\x1b[34m  INFO\x1b[0m[0001] Привет" + Spaces(19) + "\n"},
      {"wide characters count once",
       Level::Info,
       1,
       "日本語",
       {},
       "\x1b[34m  INFO\x1b[0m[0001] 日本語" + Spaces(22) + "\n"},
      {"a stray byte counts once",
       Level::Info,
       1,
       "a\xff"
       "b",
       {},
       "\x1b[34m  INFO\x1b[0m[0001] a\xff"
       "b" +
           Spaces(22) + "\n"},
      {"field values, byte order of names, stable for equal names",
       Level::Debug,
       7,
       "f",
       {{"z", 1},
        {"a", true},
        {"m", "x"},
        {"a", false},
        {"Z", std::numeric_limits<std::int64_t>::min()},
        {"u", std::numeric_limits<std::uint64_t>::max()}},
       "\x1b[37m DEBUG\x1b[0m[0007] f" + Spaces(24) +
           " \x1b[37mZ\x1b[0m=-9223372036854775808 \x1b[37ma\x1b[0m=true \x1b[37ma\x1b[0m=false"
           " \x1b[37mm\x1b[0m=x \x1b[37mu\x1b[0m=18446744073709551615 \x1b[37mz\x1b[0m=1\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatLine(c.level, c.elapsed, c.msg, c.fields), c.want);
  }
}

// Six entries are logged while the threshold moves from Info to Warn to Debug, and four must
// arrive. The first check matters because the entries that follow rely on Info being the starting
// level.
TEST_F(LoggerTest, WritesOnlyEntriesAtOrAboveTheThreshold) {
  EXPECT_EQ(GetLevel(), Level::Info);
  CapturedOutput out;
  Debug("dropped at info");
  Info("info passes");
  SetLevel(Level::Warn);
  Info("dropped at warn");
  Warn("warn passes");
  Error("error passes", {{"code", 5}});
  SetLevel(Level::Debug);
  Debug("debug passes in debug mode");

  const std::vector<std::string> want = {
      FormatLine(Level::Info, 0, "info passes", {}),
      FormatLine(Level::Warn, 0, "warn passes", {}),
      FormatLine(Level::Error, 0, "error passes", {{"code", 5}}),
      FormatLine(Level::Debug, 0, "debug passes in debug mode", {}),
  };
  const std::vector<std::string> lines = out.Lines();
  // Stops here on a mismatch, since the loop indexes both vectors with the same i.
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto [normalised, seconds] = SplitElapsed(lines[i]);
    EXPECT_EQ(normalised, want[i]);
    // Counted from process start: this test binary has been running for seconds, not years.
    EXPECT_GE(seconds, 0);
    EXPECT_LT(seconds, 600);
  }
}

// Runs at the Info threshold, so the Debugf entry must be absent and exactly two lines remain.
TEST_F(LoggerTest, FormattedVariantsFormatOnlyEntriesThatPass) {
  CapturedOutput out;
  Infof("port={}", 8080);
  Errorf("{}: {}", "[task] compress", "COMPRESS_LARGER");
  Debugf("dropped {}", 1);
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(SplitElapsed(lines[0]).first, FormatLine(Level::Info, 0, "port=8080", {}));
  EXPECT_EQ(SplitElapsed(lines[1]).first,
            FormatLine(Level::Error, 0, "[task] compress: COMPRESS_LARGER", {}));
}

// Eight threads log 300 entries each, 2400 lines in all. Every entry carries 300 copies of its
// writer's own letter ('a' for writer 0, 'c' for writer 2), so text from another writer landing
// inside a line is noticed.
TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  CapturedOutput out;
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kEntries; ++i) {
          Info("writer " + std::to_string(t),
               {{"seq", i}, {"pad", std::string(300, static_cast<char>('a' + t))}});
        }
      });
    }
    // All writers must be finished before the file is rewound and read.
    for (std::thread& thread : writers) thread.join();
  }
  // The back-reference \2{299} demands the same letter 300 times in a row. "writer 3" has 8
  // characters, hence 17 spaces of padding, and pad comes before seq because fields are sorted by
  // name.
  const std::regex whole(R"(\x1b\[34m  INFO\x1b\[0m\[\d{4,}\] writer (\d) {17})"
                         R"( \x1b\[34mpad\x1b\[0m=([a-h])\2{299} \x1b\[34mseq\x1b\[0m=(\d+)\n)");
  const std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEntries});
  // Holds the seq expected next from each writer. Lines of different writers may alternate freely,
  // but each writer's own numbers must run 0, 1, 2 and so on.
  std::vector<int> next_seq(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << "mixed line: " << line;
    const int writer = std::stoi(match[1].str());
    EXPECT_EQ(match[2].str()[0], 'a' + writer) << line;
    // Each writer's entries come out whole and in the order it wrote them.
    EXPECT_EQ(std::stoi(match[3].str()), next_seq[writer]++) << line;
  }
  // Each counter must end at 300, so no writer lost an entry.
  EXPECT_EQ(next_seq, std::vector<int>(kThreads, kEntries));
}

// EXPECT_EXIT runs its block in a child process and matches what that child wrote to stderr, so
// neither the exit nor the replaced output reaches this process. "cannot listen" has 13
// characters, hence the 12 spaces in the pattern.
TEST(LoggerDeathTest, FatalWritesTheEntryThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        // A fully buffered sink on stderr: the entry shows only if it is flushed before exit.
        std::FILE* sink = fdopen(dup(STDERR_FILENO), "w");
        std::setvbuf(sink, nullptr, _IOFBF, 1 << 16);
        SetOutputForTest(sink);
        Fatal("cannot listen", {{"err", "address already in use"}});
      },
      testing::ExitedWithCode(1),
      "FATAL\x1b\\[0m\\[[0-9]{4}\\] cannot listen {12} \x1b\\[31merr\x1b\\[0m=address already in "
      "use");
  // The formatting variant must end the same way: entry written, then status 1.
  EXPECT_EXIT(
      {
        std::FILE* sink = fdopen(dup(STDERR_FILENO), "w");
        std::setvbuf(sink, nullptr, _IOFBF, 1 << 16);
        SetOutputForTest(sink);
        Fatalf("listen {}", 8080);
      },
      testing::ExitedWithCode(1), "FATAL.*listen 8080");
}

}  // namespace
}  // namespace app::base::log
