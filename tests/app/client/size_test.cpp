/*
 * Checks the reading of sizes and dimensions typed by a user, and the printing of sizes in
 * reports. Parsing is strict and gives nullopt for whatever it refuses, while formatting rounds to
 * a short text.
 */
#include "app/client/size.h"

#include <gtest/gtest.h>

#include <optional>

namespace app::client {
namespace {

TEST(SizeTest, ParsesBytesAndBinaryUnits) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  // Units are powers of 1024 whether written k, kB or KiB, so 1.5M is 1.5 * 1048576 = 1572864
  // bytes.
  const Case cases[] = {
      {"4096", 4096},
      {"200k", 200 * 1024},
      {"200K", 200 * 1024},
      {"200kB", 200 * 1024},
      {"200KiB", 200 * 1024},
      {"1.5M", 1536 * 1024},
      {"1.5MB", 1536 * 1024},
      {"0.5k", 512},
      {"3G", 3ull << 30},
      {"1.25k", 1280},
      {"7b", 7},
      {"1.0M", 1 << 20},
      // A fraction of a unit, with or without the whole part, rounded down to whole bytes.
      {"0.1M", 104857},
      {".5M", 512 * 1024},
      {".5k", 512},
      {"0.3k", 307},
      {"0.001k", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
}

TEST(SizeTest, RefusesWhatIsNotAWholePositiveSize) {
  // A size must come to at least one whole byte: "0.0001k" is about 0.1 byte and rounds down to
  // zero, and "1.5" has a fraction but no unit to divide. The last two are too large: 8589934592G
  // is 2^33 * 2^30 = 2^63, one more than a signed 64-bit number holds.
  for (const char* text : {"",
                           "k",
                           "M",
                           "-5",
                           "+5",
                           "0",
                           "0k",
                           "1.5",
                           "1.5b",
                           ".5",
                           ".",
                           ".k",
                           "0.0001k",
                           "1.",
                           "1e3",
                           "200 k",
                           " 200k",
                           "200kk",
                           "200x",
                           "1.5T",
                           "abc",
                           "99999999999999999999",
                           "8589934592G"}) {
    EXPECT_EQ(ParseSize(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(SizeTest, FormatsWithThreeSignificantDigits) {
  EXPECT_EQ(FormatSize(0), "0 B");
  EXPECT_EQ(FormatSize(1023), "1023 B");
  EXPECT_EQ(FormatSize(1024), "1.00 KiB");
  EXPECT_EQ(FormatSize(9714), "9.49 KiB");
  EXPECT_EQ(FormatSize(47497), "46.4 KiB");
  EXPECT_EQ(FormatSize(999 * 1024), "999 KiB");
  // From 1000 of a unit the next one is used, to keep three digits: 1000 / 1024 = 0.98. Plain
  // bytes are exempt, as 1023 B shows.
  EXPECT_EQ(FormatSize(1000 * 1024), "0.98 MiB");
  EXPECT_EQ(FormatSize(1536 * 1024), "1.50 MiB");
  // Widened before the shift, because 5 << 30 does not fit a 32-bit int.
  EXPECT_EQ(FormatSize(std::int64_t{5} << 30), "5.00 GiB");
}

TEST(SizeTest, ParsesDimensions) {
  using Dimensions = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(ParseDimensions("800x600"), Dimensions(800, 600));
  EXPECT_EQ(ParseDimensions("64X48"), Dimensions(64, 48));
  // Both sides are required and must be above zero, with no sign or blank inside.
  for (const char* text : {"800", "800x", "x600", "0x600", "800x0", "8 00x600", "-1x5", "axb"}) {
    EXPECT_EQ(ParseDimensions(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace app::client
