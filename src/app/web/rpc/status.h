// The status of one RPC call as it travels to the client in the gRPC-Web trailer frame.
// Plain values; safe to copy between threads.
#pragma once

#include <string>

namespace app::web::rpc {

// The canonical gRPC status codes the service uses.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;

  bool ok() const { return code == StatusCode::kOk; }
};

}  // namespace app::web::rpc
