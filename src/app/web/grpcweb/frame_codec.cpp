#include "app/web/grpcweb/frame_codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/base/base64.h"

namespace app::web::grpcweb {

using base::AppendBase64;
using base::Base64EncodedSize;
using base::kBase64Values;
namespace {

// Decoded bytes of the text form are handed to the binary stage in blocks of this size, from the
// stack, so that a Feed call allocates nothing beyond the payloads themselves.
constexpr std::size_t kTextBlockBytes = 3072;
// What a payload's buffer gets when its header arrives; it grows as the payload does.
constexpr std::size_t kInitialPayloadBytes = std::size_t{64} << 10;

std::string EncodeFrame(std::uint8_t flags, std::string_view payload, bool text_form) {
  const std::size_t frame_size = kFrameHeaderBytes + payload.size();
  // Payloads are response messages and trailers, far below 4 GiB, so the length fits 32 bits.
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::array<char, kFrameHeaderBytes + 1> head{
      static_cast<char>(flags),         static_cast<char>(length >> 24),
      static_cast<char>(length >> 16),  static_cast<char>(length >> 8),
      static_cast<char>(length & 0xFF), 0};
  std::string out;
  if (!text_form) {
    out.reserve(frame_size);
    out.append(head.data(), kFrameHeaderBytes);
    out.append(payload);
    return out;
  }
  // The header plus the first payload byte are 6 bytes, a whole number of base64 groups, so the
  // rest of the payload can be encoded straight after them without building the binary frame.
  std::size_t head_size = kFrameHeaderBytes;
  if (!payload.empty()) {
    head[kFrameHeaderBytes] = payload.front();
    payload.remove_prefix(1);
    ++head_size;
  }
  out.reserve(Base64EncodedSize(frame_size));
  AppendBase64(std::string_view(head.data(), head_size), out);
  AppendBase64(payload, out);
  return out;
}

}  // namespace

DecodeError FrameDecoder::Feed(std::string_view bytes, std::vector<Frame>& out) {
  if (error_ != DecodeError::None) return error_;
  error_ = text_form_ ? FeedText(bytes, out) : FeedBinary(bytes, out);
  return error_;
}

DecodeError FrameDecoder::Finish() {
  if (error_ == DecodeError::None && (header_len_ > 0 || group_len_ > 0)) {
    error_ = DecodeError::Truncated;
  }
  return error_;
}

DecodeError FrameDecoder::StartFrame() {
  const std::uint8_t flags = header_[0];
  const std::size_t length = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
                             (std::size_t{header_[3]} << 8) | std::size_t{header_[4]};
  if ((flags & kCompressedFlag) != 0) return DecodeError::Compressed;
  if (length > limits_.max_message_bytes) return DecodeError::TooLarge;
  const bool trailer = (flags & kTrailerFlag) != 0;
  if (!trailer && messages_++ >= limits_.max_messages) return DecodeError::TooManyMessages;
  skipping_ = trailer && !limits_.keep_trailers;
  frame_.flags = flags;
  // The claim alone buys little memory: the rest comes as the bytes do.
  if (!skipping_) frame_.payload.reserve(std::min(length, kInitialPayloadBytes));
  payload_left_ = length;
  return DecodeError::None;
}

DecodeError FrameDecoder::FeedBinary(std::string_view bytes, std::vector<Frame>& out) {
  while (!bytes.empty()) {
    if (header_len_ < kFrameHeaderBytes) {
      const std::size_t take = std::min(kFrameHeaderBytes - header_len_, bytes.size());
      std::memcpy(header_.data() + header_len_, bytes.data(), take);
      header_len_ += take;
      bytes.remove_prefix(take);
      if (header_len_ < kFrameHeaderBytes) break;
      if (const DecodeError error = StartFrame(); error != DecodeError::None) return error;
    } else {
      const std::size_t take = std::min(payload_left_, bytes.size());
      if (!skipping_) frame_.payload.append(bytes.data(), take);
      payload_left_ -= take;
      bytes.remove_prefix(take);
    }
    if (payload_left_ == 0) {
      if (!skipping_) out.push_back(std::move(frame_));
      frame_ = Frame{};
      header_len_ = 0;
      skipping_ = false;
    }
  }
  return DecodeError::None;
}

DecodeError FrameDecoder::FeedText(std::string_view text, std::vector<Frame>& out) {
  std::array<char, kTextBlockBytes> block;
  std::size_t block_len = 0;
  DecodeError text_error = DecodeError::None;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // Padding may fill the last two places of a group, and the third only with the fourth.
      if (group_len_ < 2) {
        text_error = DecodeError::InvalidBase64;
        break;
      }
      ++group_padding_;
      group_[group_len_++] = 0;
    } else {
      const std::int8_t value = kBase64Values[c];
      if (value < 0 || group_padding_ > 0) {
        text_error = DecodeError::InvalidBase64;
        break;
      }
      group_[group_len_++] = static_cast<std::uint8_t>(value);
    }
    if (group_len_ < group_.size()) continue;

    const std::uint32_t bits = (std::uint32_t{group_[0]} << 18) | (std::uint32_t{group_[1]} << 12) |
                               (std::uint32_t{group_[2]} << 6) | std::uint32_t{group_[3]};
    block[block_len++] = static_cast<char>(bits >> 16);
    if (group_padding_ < 2) block[block_len++] = static_cast<char>((bits >> 8) & 0xFF);
    if (group_padding_ < 1) block[block_len++] = static_cast<char>(bits & 0xFF);
    group_len_ = 0;
    group_padding_ = 0;
    if (block_len + 3 > block.size()) {
      if (const DecodeError error = FeedBinary(std::string_view(block.data(), block_len), out);
          error != DecodeError::None) {
        return error;
      }
      block_len = 0;
    }
  }
  // Bytes decoded before a bad character still count: the frames they finish come out first, and
  // an error inside them comes first in the body.
  if (const DecodeError error = FeedBinary(std::string_view(block.data(), block_len), out);
      error != DecodeError::None) {
    return error;
  }
  return text_error;
}

std::string_view DescribeDecodeError(DecodeError error) {
  switch (error) {
    case DecodeError::None:
      return "";
    case DecodeError::InvalidBase64:
      return "grpc-web: invalid base64 in request body";
    case DecodeError::TooLarge:
      return "grpc-web: request message larger than 4194304 bytes";
    case DecodeError::Compressed:
      return "grpc-web: compressed request messages are not supported";
    case DecodeError::Truncated:
      return "grpc-web: request body ended inside a frame";
    case DecodeError::TooManyMessages:
      return "grpc-web: a unary request carries more than one message";
  }
  return "grpc-web: unknown decoding error";
}

std::string EncodeDataFrame(std::string_view message, bool text_form) {
  return EncodeFrame(0x00, message, text_form);
}

std::string EncodeTrailerFrame(int status_code, std::string_view status_message, bool text_form) {
  std::string payload = "grpc-status: ";
  payload += std::to_string(status_code);
  payload += "\r\ngrpc-message: ";
  payload += PercentEncode(status_message);
  payload += "\r\n";
  return EncodeFrame(kTrailerFlag, payload, text_form);
}

std::string PercentEncode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace app::web::grpcweb
