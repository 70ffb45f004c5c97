// Fuzz target for the gRPC-Web frame decoder. The first input byte picks the form (bit 0: text)
// and where the rest, the request body, is cut into three pieces; the remaining bytes are the body.
// Invariants (a violation traps):
// - the result (frames, first Feed error, Finish) does not depend on how the body is cut;
// - the text form equals the binary form run on a simple group-by-group base64 decoding;
// - frames respect the header checks, and re-encoding the frames and decoding again gives them
//   back; the binary frames re-encoded are the body itself (or its prefix, after an error).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/base64.h"
#include "app/web/grpcweb/frame_codec.h"

namespace {

using app::base::Base64Encode;
using app::base::kBase64Values;
using app::web::grpcweb::DecodeError;
using app::web::grpcweb::DescribeDecodeError;
using app::web::grpcweb::EncodeDataFrame;
using app::web::grpcweb::Frame;
using app::web::grpcweb::FrameDecoder;
using app::web::grpcweb::kCompressedFlag;
using app::web::grpcweb::kMaxMessageBytes;
using app::web::grpcweb::PercentEncode;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Result {
  std::vector<Frame> frames;
  DecodeError feed_error = DecodeError::None;
  DecodeError finish = DecodeError::None;
  bool operator==(const Result&) const = default;
};

Result Decode(std::string_view body, bool text_form, const std::vector<std::size_t>& cuts) {
  FrameDecoder decoder(text_form);
  Result result;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    const DecodeError error = decoder.Feed(body.substr(from, to - from), result.frames);
    if (result.feed_error == DecodeError::None) result.feed_error = error;
    // A failed decoder stays failed.
    Check(result.feed_error == DecodeError::None || error == result.feed_error);
    from = to;
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(body.size());
  result.finish = decoder.Finish();
  Check(decoder.Finish() == result.finish);
  return result;
}

// The binary frame with any flag byte, built here independently of the encoder.
std::string BinaryFrame(const Frame& frame) {
  const auto n = static_cast<std::uint32_t>(frame.payload.size());
  std::string out = {static_cast<char>(frame.flags), static_cast<char>(n >> 24),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n & 0xFF)};
  return out + frame.payload;
}

// Reference base64 reading of a text body: whole 4-character groups in order, each padded on its
// own, up to the first group that is not valid.
enum class TextState { Complete, Dangling, Invalid };
struct ReferenceText {
  std::string bytes;
  TextState state = TextState::Complete;
};

ReferenceText ReferenceBase64(std::string_view text) {
  ReferenceText ref;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const std::string_view group = text.substr(at, 4);
    auto is_char = [&](std::size_t i) {
      return kBase64Values[static_cast<unsigned char>(group[i])] >= 0;
    };
    auto is_pad = [&](std::size_t i) { return group[i] == '='; };
    bool valid = is_char(0) && (group.size() < 2 || is_char(1));
    if (group.size() >= 3) valid = valid && (is_char(2) || is_pad(2));
    if (group.size() == 4) valid = valid && (is_pad(2) ? is_pad(3) : is_char(3) || is_pad(3));
    if (!valid) {
      ref.state = TextState::Invalid;
      return ref;
    }
    if (group.size() < 4) {
      ref.state = TextState::Dangling;
      return ref;
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      bits = (bits << 6) | (is_pad(i) ? 0 : kBase64Values[static_cast<unsigned char>(group[i])]);
    }
    ref.bytes.push_back(static_cast<char>(bits >> 16));
    if (!is_pad(2)) ref.bytes.push_back(static_cast<char>(bits >> 8));
    if (!is_pad(3)) ref.bytes.push_back(static_cast<char>(bits));
  }
  return ref;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CheckPercentEncoding(std::string_view raw) {
  const std::string encoded = PercentEncode(raw);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    Check(c >= 0x20 && c <= 0x7E);
    if (c != '%') {
      decoded.push_back(encoded[i]);
      continue;
    }
    Check(i + 2 < encoded.size());
    const int hi = HexValue(encoded[i + 1]);
    const int lo = HexValue(encoded[i + 2]);
    Check(hi >= 0 && lo >= 0);
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  Check(decoded == raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const bool text_form = (control & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t n = body.size();
  const std::size_t cut1 = n * ((control >> 1) & 0x0F) / 16;
  const std::size_t cut2 = cut1 + (n - cut1) * (control >> 5) / 8;

  const Result whole = Decode(body, text_form, {});
  Check(Decode(body, text_form, {cut1, cut2}) == whole);
  if (n <= 256) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < n; ++i) every.push_back(i);
    Check(Decode(body, text_form, every) == whole);
  }

  // Finish keeps a Feed error, and otherwise only reports an unfinished body.
  if (whole.feed_error != DecodeError::None) {
    Check(whole.finish == whole.feed_error);
  } else {
    Check(whole.finish == DecodeError::None || whole.finish == DecodeError::Truncated);
  }
  Check(DescribeDecodeError(whole.finish).empty() == (whole.finish == DecodeError::None));
  if (!text_form) Check(whole.feed_error != DecodeError::InvalidBase64);

  if (text_form) {
    const ReferenceText ref = ReferenceBase64(body);
    Result expected = Decode(ref.bytes, false, {});
    if (expected.feed_error == DecodeError::None) {
      if (ref.state == TextState::Invalid) {
        expected.feed_error = expected.finish = DecodeError::InvalidBase64;
      } else if (ref.state == TextState::Dangling) {
        expected.finish = DecodeError::Truncated;
      }
    }
    Check(whole == expected);
  }

  std::string binary_again;
  std::string text_again;
  for (const Frame& frame : whole.frames) {
    Check(frame.payload.size() <= kMaxMessageBytes);
    Check((frame.flags & kCompressedFlag) == 0);
    const std::string bytes = BinaryFrame(frame);
    if (frame.flags == 0) {
      Check(EncodeDataFrame(frame.payload, false) == bytes);
      Check(EncodeDataFrame(frame.payload, true) == Base64Encode(bytes));
    }
    binary_again += bytes;
    text_again += Base64Encode(bytes);
    if (frame.payload.size() <= 4096) CheckPercentEncoding(frame.payload);
  }
  if (!text_form) {
    Check(body.substr(0, binary_again.size()) == binary_again);
    if (whole.finish == DecodeError::None) Check(binary_again.size() == n);
  }
  const Result from_binary = Decode(binary_again, false, {});
  const Result from_text = Decode(text_again, true, {});
  Check(from_binary.frames == whole.frames && from_binary.finish == DecodeError::None);
  Check(from_text.frames == whole.frames && from_text.finish == DecodeError::None);
  return 0;
}
