#include "app/base/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>

#include "app/base/mutex.h"
#include "app/base/utf8.h"

namespace app::base::log {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageColumns = 25;

struct LevelStyle {
  std::string_view name;
  int colour;
};

// Indexed by Level.
constexpr std::array<LevelStyle, 5> kStyles{{
    {"DEBUG", 37},
    {"INFO", 34},
    {"WARN", 33},
    {"ERROR", 31},
    {"FATAL", 31},
}};

const LevelStyle& StyleOf(Level level) { return kStyles.at(static_cast<std::size_t>(level)); }

// Every member is trivially destructible, so entries written while the process is shutting down
// (from threads that outlive main) still find a usable logger.
struct State {
  const Clock::time_point start = Clock::now();
  std::atomic<Level> threshold{Level::Info};
  Mutex mutex;
  std::FILE* out GUARDED_BY(mutex) = stdout;
};

// A function-local static, so other components may log from their own static initialisers.
State& GetState() {
  static State state;
  return state;
}

// Takes the start time during static initialisation, i.e. at process start, even when the first
// entry comes much later.
[[maybe_unused]] const bool kStartTaken = (GetState(), true);

std::int64_t ElapsedSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - GetState().start).count();
}

std::size_t CountCodePoints(std::string_view s) {
  std::size_t count = 0;
  // A byte that starts no well-formed sequence counts as one column, as Go's rune counting does.
  for (std::size_t i = 0; i < s.size(); i += std::max<std::size_t>(1, Utf8SequenceLength(s, i))) {
    ++count;
  }
  return count;
}

}  // namespace

void SetLevel(Level level) { GetState().threshold.store(level, std::memory_order_relaxed); }

Level GetLevel() { return GetState().threshold.load(std::memory_order_relaxed); }

bool Enabled(Level level) { return level >= GetLevel(); }

std::string FormatLine(Level level, std::int64_t elapsed_seconds, std::string_view msg,
                       std::vector<Field> fields) {
  const LevelStyle& style = StyleOf(level);
  std::string line =
      fmt::format("\x1b[{}m{:>6}\x1b[0m[{:04}] ", style.colour, style.name, elapsed_seconds);
  line += msg;
  // Padded by hand: fmt's width counts display columns (wide CJK counts 2), not code points.
  const std::size_t width = CountCodePoints(msg);
  if (width < kMessageColumns) line.append(kMessageColumns - width, ' ');
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
  for (const Field& field : fields) {
    fmt::format_to(std::back_inserter(line), " \x1b[{}m{}\x1b[0m={}", style.colour, field.name,
                   field.value);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view msg, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  const std::string line = FormatLine(level, ElapsedSeconds(), msg, std::move(fields));
  State& state = GetState();
  MutexLock lock(state.mutex);
  std::fwrite(line.data(), 1, line.size(), state.out);
  std::fflush(state.out);
  if (level == Level::Fatal) {
    // Still holding the lock, so the fatal entry is the last line any thread gets out. _Exit
    // rather than exit: other threads keep running, and static destructors must not race them.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

void Debug(std::string_view msg, std::vector<Field> fields) {
  Write(Level::Debug, msg, std::move(fields));
}
void Info(std::string_view msg, std::vector<Field> fields) {
  Write(Level::Info, msg, std::move(fields));
}
void Warn(std::string_view msg, std::vector<Field> fields) {
  Write(Level::Warn, msg, std::move(fields));
}
void Error(std::string_view msg, std::vector<Field> fields) {
  Write(Level::Error, msg, std::move(fields));
}
void Fatal(std::string_view msg, std::vector<Field> fields) {
  Write(Level::Fatal, msg, std::move(fields));
  std::_Exit(1);  // not reached: Write ends the process on a fatal entry
}

std::FILE* SetOutputForTest(std::FILE* out) {
  State& state = GetState();
  MutexLock lock(state.mutex);
  return std::exchange(state.out, out);
}

}  // namespace app::base::log
