// The gRPC-Web frame codec: an incremental decoder of request bodies (binary or base64 text form)
// into frames, and encoders of response data and trailer frames. No I/O; a FrameDecoder belongs
// to one request and is not thread-safe, the free functions are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::web::grpcweb {

// The largest request message accepted (the default gRPC server receive limit).
inline constexpr std::size_t kMaxMessageBytes = 4194304;
inline constexpr std::size_t kFrameHeaderBytes = 5;
inline constexpr std::uint8_t kTrailerFlag = 0x80;
inline constexpr std::uint8_t kCompressedFlag = 0x01;

// One frame: the flag byte and the payload (a serialized message, or trailer lines).
struct Frame {
  std::uint8_t flags = 0;
  std::string payload;

  bool IsTrailer() const { return (flags & kTrailerFlag) != 0; }
  friend bool operator==(const Frame&, const Frame&) = default;
};

enum class DecodeError {
  None,
  InvalidBase64,    // text form: a byte outside the alphabet, or '=' where padding cannot be
  TooLarge,         // a frame declared more than the decoder's max_message_bytes
  Compressed,       // a frame with the compressed bit set; no compression is supported
  Truncated,        // the body ended inside a frame header, a payload or a base64 group
  TooManyMessages,  // a data frame began after the most the decoder was told to accept
};

// What a decoder keeps. A request body carries one message: its decoder takes one data frame and
// no trailer frames, so that nothing a client appends becomes an object.
struct DecodeLimits {
  std::size_t max_messages = SIZE_MAX;  // data frames; the header of one more is an error
  bool keep_trailers = true;            // false: trailer frames are checked and skipped
  // The largest frame payload; a header that declares more is an error. The service's own limit
  // for requests; a client reading the service's answers may allow more.
  std::size_t max_message_bytes = kMaxMessageBytes;
};

// Splits a request body into frames as its bytes arrive, in any pieces. Text form decodes the body
// in 4-character base64 groups, each on its own, so padded segments glued together are accepted.
// A frame's header is checked as soon as its 5 bytes are in: an oversized or compressed frame is
// refused before any of its payload is buffered, and a payload's buffer grows with the bytes that
// arrive, not with what the header claims. Each payload is copied once, into its Frame.
class FrameDecoder {
 public:
  explicit FrameDecoder(bool text_form, DecodeLimits limits = {})
      : text_form_(text_form), limits_(limits) {}

  // Consumes bytes; appends every completed frame to out. Returns the first error; after an error
  // the decoder stays failed (later calls return that error and consume nothing).
  DecodeError Feed(std::string_view bytes, std::vector<Frame>& out);

  // End of body: the earlier error if there was one, else Truncated if a frame or base64 group is
  // incomplete, else None. The result is sticky, like a Feed error.
  DecodeError Finish();

 private:
  DecodeError FeedBinary(std::string_view bytes, std::vector<Frame>& out);
  DecodeError FeedText(std::string_view text, std::vector<Frame>& out);
  DecodeError StartFrame();

  bool text_form_;
  DecodeLimits limits_;
  DecodeError error_ = DecodeError::None;
  std::size_t messages_ = 0;  // data frames begun
  bool skipping_ = false;     // the current frame's payload is dropped (a trailer not kept)

  // Binary stage. header_len_ counts header bytes seen for the current frame; it stays 5 while
  // payload_left_ bytes of the payload are still to come.
  std::array<std::uint8_t, kFrameHeaderBytes> header_{};
  std::size_t header_len_ = 0;
  std::size_t payload_left_ = 0;
  Frame frame_;

  // Text stage: the sextets of the current, incomplete base64 group and its '=' count.
  std::array<std::uint8_t, 4> group_{};
  std::size_t group_len_ = 0;
  std::size_t group_padding_ = 0;
};

// Short texts for status messages, e.g. "grpc-web: invalid base64 in request body"; empty for None.
std::string_view DescribeDecodeError(DecodeError error);

// A data frame (flag 0x00) carrying `message`; in text form, the frame's base64 encoding.
std::string EncodeDataFrame(std::string_view message, bool text_form);

// The trailer frame "grpc-status: N\r\ngrpc-message: M\r\n", M being PercentEncode(status_message).
std::string EncodeTrailerFrame(int status_code, std::string_view status_message, bool text_form);

// gRPC's status message encoding: each byte outside 0x20..0x7E, and '%', becomes "%XX" (hex A-F).
std::string PercentEncode(std::string_view text);

}  // namespace app::web::grpcweb
