/*
 * Turns the arguments after the program name into a CommandLine, or into a FlagError with the exit
 * status and the text for standard error. ParseCommandLine cuts each argument into a name and an
 * optional value, finds the name in kFlags and passes the value to SetFlag, which writes through
 * the row's member pointer. The usage listing is built from the same table, so one new row there
 * extends both the parser and the help. The first error ends the parse, and the partly filled
 * result is dropped.
 */
#include "cmd/core/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/base/console.h"
#include "app/base/quote.h"

namespace cmd::core {
namespace {

// The CommandLine member a flag writes; its type is the flag's kind.
using FlagTarget = std::variant<std::int64_t CommandLine::*, std::string CommandLine::*>;

// The views do not own their text, so a row must point at storage that outlives the table, as the
// string literals below do.
struct FlagDef {
  std::string_view name;
  FlagTarget target;
  std::string_view help;
};

// One line per flag; the default is the member's initialiser in CommandLine.
const std::array<FlagDef, 3> kFlags{{
    {"port", &CommandLine::port, "server port"},
    {"binDir", &CommandLine::binDir, "dir for image processing executables"},
    {"cacheDir", &CommandLine::cacheDir, "dir for image backup and thumbnails"},
}};

// The match is exact and case-sensitive: "bindir" does not find binDir. The pointer leads into the
// constant table and stays valid; null means no such flag.
const FlagDef* FindFlag(std::string_view name) {
  const auto it = std::ranges::find(kFlags, name, &FlagDef::name);
  return it == kFlags.end() ? nullptr : &*it;
}

// ---- Integers, as Go's strconv.ParseInt(s, 0, 64) reads them.

enum class IntError { kSyntax, kRange };

std::string_view Describe(IntError error) {
  return error == IntError::kSyntax ? "parse error" : "value out of range";
}

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78). Other characters may change too, but only
// letters land in 'a' to 'z', so a range check on the result is sound.
unsigned char Lower(unsigned char c) { return c | 0x20; }

// Underscores may only separate digits (a base prefix counts as a digit), never lead or trail.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  // The prefix sets saw to '0', so "0x_1F" passes. "0_7" has no prefix letter, and its leading
  // zero counts as an ordinary digit.
  if (s.size() >= 2 && s[0] == '0') {
    const unsigned char prefix = Lower(static_cast<unsigned char>(s[1]));
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      i = 2;
      saw = '0';
      hex = prefix == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // An underscore must follow a digit: this refuses "_1" at once and "1__2" at its second
      // underscore.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Unsigned magnitude with the base taken from the prefix. As in Go, an overflow is reported as
// soon as it happens, before any later bad character is seen.
std::expected<std::uint64_t, IntError> ParseMagnitude(const std::string_view s0) {
  if (s0.empty()) return std::unexpected(IntError::kSyntax);
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" is therefore read as octal and
    // fails on 'x', whose digit value 33 is not below 8.
    const unsigned char prefix = s.size() >= 3 ? Lower(static_cast<unsigned char>(s[1])) : 0;
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // "017" gives 15 and "09" is a syntax error. For "0" alone nothing is left to read, so the
      // loop is skipped and the result is 0.
      base = 8;  // a bare leading zero
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For base 10 this is 1844674407370955162: ten times that passes the 64-bit maximum, while ten
  // times the number before it still fits.
  const std::uint64_t cutoff = kMax / base + 1;  // n * base overflows from here on
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters count from 10 up to 35 in any base, and the check against base below sorts them
      // out: 'g' is 16 and fails even in hexadecimal.
      digit = Lower(c) - 'a' + 10;
    } else {
      return std::unexpected(IntError::kSyntax);
    }
    if (digit >= base) return std::unexpected(IntError::kSyntax);
    if (n >= cutoff) return std::unexpected(IntError::kRange);
    n *= base;
    const std::uint64_t next = n + digit;
    // The product can fit and the sum still wrap: 18446744073709551610 + 6 becomes 0, which is
    // less than n.
    if (next < n) return std::unexpected(IntError::kRange);
    n = next;
  }
  // The check gets s0 rather than s, because the prefix removed from s counts as a digit before an
  // underscore.
  if (underscores && !UnderscoresOk(s0)) return std::unexpected(IntError::kSyntax);
  return n;
}

// Takes off at most one sign. "-" alone leaves an empty magnitude and "+-5" leaves "-5";
// ParseMagnitude refuses both as syntax errors.
std::expected<std::int64_t, IntError> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::kSyntax);
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto magnitude = ParseMagnitude(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  // The negative side reaches one further: -9223372036854775808 is accepted, while
  // 9223372036854775808 is out of range.
  if (negative ? *magnitude > kLimit : *magnitude >= kLimit) {
    return std::unexpected(IntError::kRange);
  }
  // Unsigned negation wraps, and the conversion is modular, so INT64_MIN comes out right.
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

// ---- Messages.

std::string_view KindName(const FlagDef& flag) {
  return std::holds_alternative<std::int64_t CommandLine::*>(flag.target) ? "int" : "string";
}

std::string Usage(std::string_view program) {
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& flag : kFlags) sorted.push_back(&flag);
  // Sorts pointers, so the constant table keeps its own order while the listing runs binDir,
  // cacheDir, port.
  std::ranges::sort(sorted, {}, &FlagDef::name);
  const CommandLine defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef* flag : sorted) {
    fmt::format_to(std::back_inserter(out), "  -{} {}\n    \t{}", flag->name, KindName(*flag),
                   flag->help);
    // The member pointer's type selects the branch at compile time. An empty string or a zero
    // default is not shown, so port ends in "(default 8080)" and binDir shows no default.
    std::visit(
        [&](auto member) {
          const auto& value = defaults.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (!value.empty())
              fmt::format_to(std::back_inserter(out), " (default {})", app::base::GoQuote(value));
          } else {
            if (value != 0) fmt::format_to(std::back_inserter(out), " (default {})", value);
          }
        },
        flag->target);
    out += '\n';
  }
  return out;
}

// Stores `value` into the flag's member; on failure returns the reason.
std::optional<IntError> SetFlag(const FlagDef& flag, std::string_view value, CommandLine& out) {
  if (const auto* member = std::get_if<std::string CommandLine::*>(&flag.target)) {
    out.*(*member) = value;
    return std::nullopt;
  }
  // The member is written only after the number has parsed, so a bad value leaves it untouched.
  const auto number = ParseInt(value);
  if (!number) return number.error();
  out.*std::get<std::int64_t CommandLine::*>(flag.target) = *number;
  return std::nullopt;
}

}  // namespace

std::expected<CommandLine, FlagError> ParseCommandLine(std::string_view program,
                                                       std::span<const std::string> args) {
  const auto fail = [program](std::string_view line) {
    return std::unexpected(FlagError{2, fmt::format("{}\n{}", line, Usage(program))});
  };
  CommandLine result;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view arg = args[next];
    // The length test comes first because arg[1] is read below. It also makes an empty argument or
    // a lone "-" end the flags.
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    // Steps past the flag now, so that next already points at a value given as a separate
    // argument.
    ++next;

    std::optional<std::string_view> value;
    // Cuts at the first '=' only: "-binDir=a=b" gives the value "a=b". "-binDir=" gives an empty
    // value, which the optional keeps distinct from a missing one.
    if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const FlagDef* flag = FindFlag(name);
    if (flag == nullptr) {
      // Reached only when the table has no such flag, so a row named "h" or "help" would take
      // precedence. The value is already cut off, so "-h=1" asks for the listing too.
      if (name == "h" || name == "help") return std::unexpected(FlagError{2, Usage(program)});
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (next == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[next++];  // whatever it looks like
    }
    // A flag given twice is stored twice, so the last value stands.
    if (const auto error = SetFlag(*flag, *value, result)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", app::base::GoQuote(*value), name,
                              Describe(*error)));
    }
  }
  return result;
}

CommandLine ParseCommandLineOrExit(int argc, const char* const* argv) {
  // argv[0] may be missing or null, and a string_view must not be built from a null pointer.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "core";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = ParseCommandLine(program, args);
  if (parsed) return *std::move(parsed);
  app::base::PrintStderr(parsed.error().stderr_text);
  // _Exit does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  // _Exit: threads started before the flags are read may be running; static destructors must not
  // race them.
  std::_Exit(parsed.error().exit_code);
}

}  // namespace cmd::core
