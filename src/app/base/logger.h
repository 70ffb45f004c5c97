// The process-wide levelled logger: one coloured text line per entry on standard output, with the
// seconds since process start, the message and sorted key=value fields.
// Thread-safety: every function may be called from any thread; each entry is written whole under
// one mutex, so lines from concurrent callers never mix.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::base::log {

// Lowest to highest. Entries below the threshold (SetLevel) are dropped.
enum class Level { Debug, Info, Warn, Error, Fatal };

// One structured field of an entry, already in its printed form.
struct Field {
  Field(std::string_view field_name, std::string_view text) : name(field_name), value(text) {}
  // Integers print in decimal, bools as true/false.
  template <std::integral T>
  Field(std::string_view field_name, T number) : name(field_name) {
    if constexpr (std::same_as<T, bool>) {
      value = number ? "true" : "false";
    } else {
      value = std::to_string(number);
    }
  }

  std::string name;
  std::string value;
};

// The threshold; info until set (the entry point sets debug in debug mode).
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// The exact bytes of one entry, line feed included. Pure; fields are printed sorted by name
// (stable for equal names).
std::string FormatLine(Level level, std::int64_t elapsed_seconds, std::string_view msg,
                       std::vector<Field> fields);

// Writes one entry if its level passes the threshold; a Fatal entry then ends the process with
// exit status 1 after flushing every output stream.
void Write(Level level, std::string_view msg, std::vector<Field> fields = {});

void Debug(std::string_view msg, std::vector<Field> fields = {});
void Info(std::string_view msg, std::vector<Field> fields = {});
void Warn(std::string_view msg, std::vector<Field> fields = {});
void Error(std::string_view msg, std::vector<Field> fields = {});
[[noreturn]] void Fatal(std::string_view msg, std::vector<Field> fields = {});

// fmt-style conveniences: Infof("port={}", port). The message is only formatted when the entry
// passes the threshold.
template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Debug)) Write(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Info)) Write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Warn)) Write(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::Error)) Write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects entries to `out` (stdout by default) and returns the previous sink. The caller keeps
// ownership of both and must restore the previous sink before closing `out`. For tests.
std::FILE* SetOutputForTest(std::FILE* out);

}  // namespace app::base::log
