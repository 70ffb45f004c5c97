// What one client may cost the service: sizes and times every connection is held to. The sizes
// are fixed; the times and pool sizes are the defaults of ServerLimits, which tests shorten.
#pragma once

#include <chrono>
#include <cstddef>

namespace app::web::http {

// A request's header section, and each field in it (name and value); more is answered 431.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxFieldBytes = std::size_t{16} << 10;
// The body of a request that is not gRPC-Web; more is answered 413. (A gRPC-Web body is decoded
// as it arrives and held to one message.)
inline constexpr std::size_t kMaxPlainBodyBytes = std::size_t{16} << 10;
// Bytes read from the socket at a time while a body arrives.
inline constexpr std::size_t kBodyChunkBytes = std::size_t{64} << 10;

// The header section must arrive within this time of its first byte.
inline constexpr std::chrono::seconds kHeaderTimeout{30};
// A body that brings no byte for this long is given up.
inline constexpr std::chrono::seconds kBodyStallTimeout{30};
// A connection between requests closes after this long without a new one.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A response the client does not take: given up after this long without progress. (Server
// streams have no such limit: their queue is bounded instead.)
inline constexpr std::chrono::seconds kWriteStallTimeout{30};

// After refusing a request whose body was not read, the rest is read and dropped (so the client
// sees the answer rather than a reset) for at most this long and this many bytes.
inline constexpr std::chrono::seconds kLingerTime{5};
inline constexpr std::size_t kLingerBytes = std::size_t{8} << 20;

// Response bytes a call may have waiting for a slow client: a send that would pass it fails,
// except the first one waiting (a single message may be larger).
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
// Bytes a client may send ahead while a call runs (HTTP pipelining); more closes the connection.
inline constexpr std::size_t kMaxPipelinedBytes = std::size_t{1} << 20;

// Threads and queue of the pool the RPC calls run on, and of the pool for file work (opening and
// reading images, thumbnails) of the plain routes.
inline constexpr std::size_t kCallThreads = 32;
inline constexpr std::size_t kCallQueue = 4096;
inline constexpr std::size_t kFileThreads = 8;
inline constexpr std::size_t kFileQueue = 1024;

// Descriptors kept free for files, pipes and encoders: when open connections would leave fewer,
// the oldest idle ones are closed.
inline constexpr std::size_t kReservedDescriptors = 128;

// A file body goes out with sendfile in windows of this size; each window is read into the page
// cache off the io threads first.
inline constexpr std::size_t kSendWindowBytes = std::size_t{4} << 20;

// The times and pools of one server.
struct ServerLimits {
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds body_stall_timeout = kBodyStallTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds write_stall_timeout = kWriteStallTimeout;
  std::size_t call_threads = kCallThreads;
  std::size_t call_queue = kCallQueue;
  std::size_t file_threads = kFileThreads;
  std::size_t file_queue = kFileQueue;
};

}  // namespace app::web::http
