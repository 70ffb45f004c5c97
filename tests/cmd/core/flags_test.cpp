/*
 * Checks that ParseCommandLine reads -binDir, -cacheDir and -port the way Go's flag package does,
 * down to the bytes of its error text. One table drives a parameterised test: a row with expected
 * values must parse to them, and a row without them must fail with exit code 2 and the usage
 * listing, after an error line if the row has one. Separate tests cover the program name in the
 * listing and ParseCommandLineOrExit, which takes main's arguments and ends the process on
 * failure. The rows are independent of each other, so a new case needs only a new row.
 */
#include "cmd/core/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cmd::core {
namespace {

// Compared byte for byte, so the four spaces and the tab before each help text matter. The name
// "core" is the one the parameterised test passes in; a test that uses another name needs its own
// text.
constexpr char kUsage[] =
    "Usage of core:\n"
    "  -binDir string\n"
    "    \tdir for image processing executables\n"
    "  -cacheDir string\n"
    "    \tdir for image backup and thumbnails\n"
    "  -port int\n"
    "    \tserver port (default 8080)\n";

// Rows fill this by position, so the order of the members matters. A {} in the place of want gives
// an empty optional and marks the row as a failure; a row that expects untouched values has to say
// kDefaults.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  // Either the values parsed...
  std::optional<CommandLine> want;
  // ...or the error line printed before the usage listing (empty: the listing alone, for -h).
  std::string error = {};
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

// Expected values for rows that set only the port. The folders keep CommandLine's own initial
// values, so such a row also checks that nothing else changed.
CommandLine Port(std::int64_t port) {
  CommandLine values;
  values.port = port;
  return values;
}
// Counterpart of Port() for the two folders, with the port left at its initial value. Both
// parameters are strings, so swapped arguments would still compile.
CommandLine Dirs(std::string bin, std::string cache) {
  CommandLine values;
  values.binDir = std::move(bin);
  values.cacheDir = std::move(cache);
  return values;
}
// Taken from CommandLine's initial member values, so changing a default there moves this
// expectation with it, while the 8080 in kUsage is fixed text and has to be edited by hand.
const CommandLine kDefaults;

class ParseCommandLineTest : public testing::TestWithParam<FlagCase> {};

TEST_P(ParseCommandLineTest, ParsesOrFailsLikeGoFlag) {
  const FlagCase& c = GetParam();
  // c.args holds only what follows the program name; the name goes in separately and reaches the
  // listing.
  const auto got = ParseCommandLine("core", c.args);
  if (c.want) {
    // Asserted, because the got-> below needs a value; the streamed error is read only when the
    // parse failed.
    ASSERT_TRUE(got.has_value()) << got.error().stderr_text;
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->binDir, c.want->binDir);
    EXPECT_EQ(got->cacheDir, c.want->cacheDir);
  } else {
    // The message reads got-> only when this assertion fails, which is exactly when got does hold
    // a value.
    ASSERT_FALSE(got.has_value()) << "parsed port " << got->port << " binDir " << got->binDir;
    EXPECT_EQ(got.error().exit_code, 2);
    // The whole text is compared, so a second error line would fail the row: for {"-nope",
    // "-port=abc"} only the -nope line may stand before the listing.
    EXPECT_EQ(got.error().stderr_text, c.error.empty() ? kUsage : c.error + "\n" + kUsage);
  }
}

// Each name ends a test name, as in Flags/ParseCommandLineTest.ParsesOrFailsLikeGoFlag/Hex, so
// names must be unique and hold only letters, digits or underscores. The prefix picks the base:
// 0x1F90 is 4096 + 15 * 256 + 9 * 16 = 8080, and 017 is 8 + 7 = 15, which is why 08 is a parse
// error and not 8. Digits count from left to right, so 99999999999999999999x overflows before the
// x is reached and reports the range, not the syntax.
INSTANTIATE_TEST_SUITE_P(
    Flags, ParseCommandLineTest,
    testing::Values(
        // Forms.
        FlagCase{"NoArguments", {}, kDefaults},
        FlagCase{"OneDashNextArgument", {"-port", "9000"}, Port(9000)},
        FlagCase{"OneDashEquals", {"-port=9000"}, Port(9000)},
        FlagCase{"TwoDashesNextArgument", {"--port", "9000"}, Port(9000)},
        FlagCase{"TwoDashesEquals", {"--port=9000"}, Port(9000)},
        FlagCase{"AllThree",
                 {"-cacheDir=/c", "--binDir", "/b", "-port", "1"},
                 CommandLine{1, "/b", "/c"}},
        FlagCase{"EmptyAfterEquals", {"-binDir=/b", "-binDir="}, kDefaults},
        FlagCase{"ValueKeepsLaterEquals", {"-binDir=a=b"}, Dirs("a=b", "")},
        FlagCase{"NextArgumentTakenWhateverItLooksLike", {"-binDir", "-x"}, Dirs("-x", "")},
        FlagCase{"NextArgumentThatIsAFlagName",
                 {"-binDir", "--port", "-cacheDir", "c"},
                 Dirs("--port", "c")},
        FlagCase{"LastValueWins",
                 {"-port", "1", "--port=2", "-binDir=a", "-binDir", "b"},
                 CommandLine{2, "b", ""}},
        // Where parsing stops.
        FlagCase{"StopsAtNonFlag", {"-port", "9000", "extra", "-binDir", "/x"}, Port(9000)},
        FlagCase{"NothingAfterNonFlagIsChecked", {"extra", "-nope", "-port=abc"}, kDefaults},
        FlagCase{"StopsAfterDoubleDash", {"-port", "1", "--", "-port", "2"}, Port(1)},
        FlagCase{"DoubleDashIsConsumedNotAValue", {"--", "-nope"}, kDefaults},
        FlagCase{"SingleDashIsANonFlag", {"-", "-port", "2"}, kDefaults},
        FlagCase{"EmptyArgumentIsANonFlag", {"", "-port", "2"}, kDefaults},
        // Integers, read like Go's strconv.ParseInt(s, 0, 64).
        FlagCase{"Decimal", {"-port=8081"}, Port(8081)},
        FlagCase{"Hex", {"-port=0x1F90"}, Port(8080)},
        FlagCase{"HexUpperPrefix", {"-port=0X1f90"}, Port(8080)},
        FlagCase{"OctalLeadingZero", {"-port=017"}, Port(15)},
        FlagCase{"OctalPrefix", {"-port=0o17"}, Port(15)},
        FlagCase{"Binary", {"-port=0b101"}, Port(5)}, FlagCase{"Zero", {"-port=0"}, Port(0)},
        FlagCase{"NegativeZero", {"-port=-0"}, Port(0)},
        FlagCase{"PlusSign", {"-port=+5"}, Port(5)},
        FlagCase{"NegativeHex", {"-port", "-0x10"}, Port(-16)},
        FlagCase{"UnderscoresBetweenDigits", {"-port=1_000"}, Port(1000)},
        FlagCase{"UnderscoreAfterPrefix", {"-port=0x_1F"}, Port(31)},
        FlagCase{"UnderscoreAfterOctalZero", {"-port=0_17"}, Port(15)},
        FlagCase{"Int64Max", {"-port=9223372036854775807"}, Port(INT64_MAX)},
        FlagCase{"Int64Min", {"-port=-9223372036854775808"}, Port(INT64_MIN)},
        FlagCase{
            "NotANumber", {"-port=abc"}, {}, R"(invalid value "abc" for flag -port: parse error)"},
        FlagCase{"EmptyNumber", {"-port="}, {}, R"(invalid value "" for flag -port: parse error)"},
        FlagCase{"DigitOutsideOctal",
                 {"-port=08"},
                 {},
                 R"(invalid value "08" for flag -port: parse error)"},
        FlagCase{"PrefixWithoutDigits",
                 {"-port=0x"},
                 {},
                 R"(invalid value "0x" for flag -port: parse error)"},
        FlagCase{
            "Fraction", {"-port", "1.5"}, {}, R"(invalid value "1.5" for flag -port: parse error)"},
        FlagCase{"LeadingSpace",
                 {"-port", " 1"},
                 {},
                 R"(invalid value " 1" for flag -port: parse error)"},
        FlagCase{
            "TwoSigns", {"-port=+-1"}, {}, R"(invalid value "+-1" for flag -port: parse error)"},
        FlagCase{"LeadingUnderscore",
                 {"-port=_1"},
                 {},
                 R"(invalid value "_1" for flag -port: parse error)"},
        FlagCase{"DoubleUnderscore",
                 {"-port=1__0"},
                 {},
                 R"(invalid value "1__0" for flag -port: parse error)"},
        FlagCase{"TrailingUnderscore",
                 {"-port=1_"},
                 {},
                 R"(invalid value "1_" for flag -port: parse error)"},
        FlagCase{"TooLarge",
                 {"-port=99999999999999999999"},
                 {},
                 R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
        FlagCase{"OneAboveInt64Max",
                 {"-port=9223372036854775808"},
                 {},
                 R"(invalid value "9223372036854775808" for flag -port: value out of range)"},
        FlagCase{"OneBelowInt64Min",
                 {"-port=-9223372036854775809"},
                 {},
                 R"(invalid value "-9223372036854775809" for flag -port: value out of range)"},
        FlagCase{"OverflowReportedBeforeLaterBadCharacter",
                 {"-port=99999999999999999999x"},
                 {},
                 R"(invalid value "99999999999999999999x" for flag -port: value out of range)"},
        FlagCase{"ValueQuotedWithEscapes",
                 {"-port", "8\"0\\8\t\x01"},
                 {},
                 R"(invalid value "8\"0\\8\t\x01" for flag -port: parse error)"},
        FlagCase{"InvalidUtf8QuotedAsHex",
                 {"-port", "8\xff"},
                 {},
                 R"(invalid value "8\xff" for flag -port: parse error)"},
        FlagCase{"ValidUtf8KeptInQuotes",
                 {"-port", "порт"},
                 {},
                 R"(invalid value "порт" for flag -port: parse error)"},
        // Other errors; the first error ends parsing.
        FlagCase{
            "MissingValueAtEnd", {"-binDir", "/b", "-port"}, {}, "flag needs an argument: -port"},
        FlagCase{"MissingValueTwoDashes", {"--cacheDir"}, {}, "flag needs an argument: -cacheDir"},
        FlagCase{
            "UnknownFlag", {"-port", "1", "-nope"}, {}, "flag provided but not defined: -nope"},
        FlagCase{"UnknownFlagWithValue", {"--nope=1"}, {}, "flag provided but not defined: -nope"},
        FlagCase{
            "NamesAreCaseSensitive", {"-Port", "1"}, {}, "flag provided but not defined: -Port"},
        FlagCase{"ThreeDashes", {"---port"}, {}, "bad flag syntax: ---port"},
        FlagCase{"EqualsWithoutName", {"-=x"}, {}, "bad flag syntax: -=x"},
        FlagCase{"TwoDashesEqualsWithoutName", {"--=x"}, {}, "bad flag syntax: --=x"},
        FlagCase{"ErrorAfterEarlierError",
                 {"-nope", "-port=abc"},
                 {},
                 "flag provided but not defined: -nope"},
        // Help prints the listing alone.
        FlagCase{"ShortHelp", {"-h"}, {}}, FlagCase{"LongHelp", {"-help"}, {}},
        FlagCase{"LongHelpTwoDashes", {"--help"}, {}}, FlagCase{"HelpWithValue", {"-h=1"}, {}},
        FlagCase{"HelpAfterValidFlags", {"-port", "1", "-h", "-nope"}, {}}),
    [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST(ParseCommandLineUsage, ListsFlagsSortedWithKindHelpAndNonEmptyDefault) {
  const std::vector<std::string> args = {"-h"};
  const auto got = ParseCommandLine("/opt/app/core", args);
  ASSERT_FALSE(got.has_value());
  // The program name is printed as given, not cut to the last part of its path.
  EXPECT_EQ(got.error().stderr_text,
            "Usage of /opt/app/core:\n"
            "  -binDir string\n"
            "    \tdir for image processing executables\n"
            "  -cacheDir string\n"
            "    \tdir for image backup and thumbnails\n"
            "  -port int\n"
            "    \tserver port (default 8080)\n");
}

TEST(ParseCommandLineOrExitTest, ReturnsValuesFromMainArguments) {
  const char* argv[] = {"core", "-port", "9000", "-binDir=/b", "-cacheDir", "/c"};
  // The 6 counts the program name in argv[0], which is not parsed as an argument. This array has
  // no closing null pointer as main's does, so the count alone marks its end.
  const CommandLine got = ParseCommandLineOrExit(6, argv);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(got, (CommandLine{9000, "/b", "/c"}));
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. GoogleTest
// runs suites whose names end in DeathTest before the others.
TEST(ParseCommandLineOrExitDeathTest, BadCommandLineExitsWithStatusTwo) {
  const char* bad[] = {"core", "-port=abc"};
  // The last argument is a regular expression searched for in the child's stderr, so it may stop
  // partway through the listing; the full text is compared in the parameterised test.
  EXPECT_EXIT(ParseCommandLineOrExit(2, bad), testing::ExitedWithCode(2),
              "invalid value \"abc\" for flag -port: parse error\nUsage of core:\n  -binDir");
  const char* help[] = {"core", "-help"};
  EXPECT_EXIT(ParseCommandLineOrExit(2, help), testing::ExitedWithCode(2),
              "Usage of core:\n  -binDir string\n");
}

}  // namespace
}  // namespace cmd::core
