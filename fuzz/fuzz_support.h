// Pieces shared by the fuzz targets: a check that traps (libFuzzer reports it as a crash) and a
// reader that hands the input out in small pieces, so a target can show that its result does not
// depend on how the stream arrives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/seekable_reader.h"

namespace fuzz_support {

inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The text of a result's error; "" for a value.
template <class T>
std::string_view ErrorText(const std::expected<T, app::Error>& result) {
  return result ? std::string_view() : result.error().Text();
}

// Delivers the bytes in pieces of at most `step`.
class TrickleReader final : public app::base::SeekableReader {
 public:
  TrickleReader(std::span<const std::uint8_t> bytes, std::size_t step)
      : inner_(bytes), step_(step) {}
  std::expected<std::size_t, app::Error> Read(std::span<std::uint8_t> buf) override {
    return inner_.Read(buf.first(std::min(buf.size(), step_)));
  }
  std::expected<std::int64_t, app::Error> Seek(std::int64_t offset,
                                               app::base::Whence whence) override {
    return inner_.Seek(offset, whence);
  }

 private:
  app::base::BytesReader inner_;
  std::size_t step_;
};

}  // namespace fuzz_support
