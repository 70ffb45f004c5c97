/*
 * Checks how ParseFlags turns imgc's arguments into Options or into a one-line error. The first
 * test covers the spellings of options and the order of paths, the second the mode chosen by the
 * history commands, and the third the combinations and values that are refused. Every call goes
 * through Parse(), and the tables stop at the first row whose outcome is of the wrong kind.
 */
#include "cmd/imgc/flags.h"

#include <gtest/gtest.h>

namespace cmd::imgc {
namespace {

// Takes a vector by value so that tests can pass a braced list; the named parameter stays alive
// for the whole call.
std::expected<Options, std::string> Parse(std::vector<std::string> args) {
  return ParseFlags(args);
}

TEST(ImgcFlagsTest, OptionsInBothSpellingsAndPathsInOrder) {
  auto options = Parse({"-o", "out", "--webp=lossless", "--target-size=1.5M", "--size", "800x600",
                        "a", "--json", "b", "--connect", "8080", "--bin-dir=enc", "--", "-c"});
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->output_dir, "out");
  EXPECT_EQ(options->format, "webp_lossless");
  // M is 1024 * 1024 bytes, so 1.5M is 1536 * 1024 = 1572864.
  EXPECT_EQ(options->target_size, 1536u * 1024);
  EXPECT_EQ(options->target_width, 800u);
  EXPECT_EQ(options->target_height, 600u);
  EXPECT_TRUE(options->json);
  EXPECT_EQ(options->connect_port, 8080);
  EXPECT_EQ(options->bin_dir, "enc");
  // Paths may stand between options. After "--" even "-c" is a path.
  EXPECT_EQ(options->paths, (std::vector<std::string>{"a", "b", "-c"}));
  EXPECT_EQ(Parse({"--webp", "x"})->format, "webp_lossy");
  // Help is accepted without a path, although an empty command line is an error.
  EXPECT_TRUE(Parse({"--help"})->help);
}

TEST(ImgcFlagsTest, HistoryCommands) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{"--history"}, Mode::kHistory, {}},
      {{"--history", "--json", "a"}, Mode::kHistory, {"a"}},
      {{"a", "--restore", "b"}, Mode::kRestore, {"a", "b"}},
      {{"--forget", "--cache-dir", "c", "a"}, Mode::kForget, {"a"}},
      {{"--restore", "--restore", "a"}, Mode::kRestore, {"a"}},
      {{"a"}, Mode::kCompress, {"a"}},
  };
  for (const Case& c : cases) {
    auto options = Parse(c.args);
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->mode, c.mode) << c.args[0];
    EXPECT_EQ(options->paths, c.paths) << c.args[0];
  }
  EXPECT_EQ(Parse({"--target-size", ".5M", "x"})->target_size, 512u * 1024);
  // 0.1 * 1048576 is 104857.6; the fraction is dropped, not rounded up.
  EXPECT_EQ(Parse({"--target-size=0.1M", "x"})->target_size, 104857u);
}

TEST(ImgcFlagsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Rows that test a value's form first meet the other rules: "--size 10" comes with a target
  // size, or the error would be the one about using them together.
  const Case cases[] = {
      {{}, "no files or folders given"},
      {{"--fast", "x"}, "unknown option --fast"},
      {{"--webp=png", "x"}, "unknown option --webp=png"},
      {{"x", "-o"}, "-o needs a value"},
      {{"--target-size", "big", "x"}, "--target-size takes a size"},
      {{"--size", "10x10", "x"}, "--size works only together with --target-size"},
      {{"--target-size", "1k", "--size", "10", "x"}, "--size takes WxH"},
      {{"--sync", "--webp", "x"}, "cannot be combined with --webp"},
      {{"--connect", "0", "x"}, "--connect takes a port"},
      {{"--connect=65536", "x"}, "--connect takes a port"},
      {{"--restore"}, "--restore needs the files or folders"},
      {{"--forget", "--json"}, "--forget needs the files or folders"},
      {{"--restore", "--forget", "x"}, "--restore and --forget cannot be combined"},
      {{"--history", "-o", "out"}, "--history takes no compression options such as -o"},
      {{"--restore", "x", "--target-size", "1M"}, "takes no compression options such as --target-size"},
      {{"--forget", "--webp", "x"}, "takes no compression options such as --webp"},
  };
  for (const Case& c : cases) {
    auto options = Parse(c.args);
    ASSERT_FALSE(options.has_value()) << c.error;
    // Only a part of the message is compared, so a row may leave out how it begins or ends.
    EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
    EXPECT_EQ(options.error().find('\n'), std::string::npos) << "one line";
  }
}

}  // namespace
}  // namespace cmd::imgc
