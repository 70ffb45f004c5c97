// The service as a child process, started the way the desktop front end starts it: `core -port N
// -binDir DIR -cacheDir DIR` on a free loopback port, ready once GET /info answers, stopped with
// SIGTERM and a bounded wait, SIGKILL only as the last resort. The child gets SIGTERM should this
// process die first, and a process group of its own, so a Ctrl-C at the terminal reaches only
// the client, which then stops the service itself. Its output is kept in memory for the error
// report when it fails. Not thread-safe; use it from the thread that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/base/error.h"

namespace app::client {

struct ServiceCommand {
  std::string core_path;  // the `core` executable
  std::string bin_dir;    // its -binDir: the encoders folder
  std::string cache_dir;  // its -cacheDir
};

class ServiceProcess {
 public:
  // Starts the service and waits up to `ready_limit` for GET /info to answer 200. A lost race for
  // the port is retried on another one. Fails with errorInterrupted on a stop request.
  static std::expected<std::unique_ptr<ServiceProcess>, Error> Start(
      const ServiceCommand& command, std::chrono::milliseconds ready_limit, int stop_fd);

  // Stops the service if it still runs (Stop with the default limit).
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Empty while the service runs; otherwise an error that says how it ended.
  Error CheckAlive();

  // Sends SIGTERM and returns at once; Stop then waits.
  void RequestStop();

  // SIGTERM, then up to `limit` for it to end, then SIGKILL. Returns how it ended, e.g.
  // "exited with status 0" or "killed by SIGKILL".
  std::string Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // The last `max_bytes` of what the service wrote to stdout and stderr.
  std::string OutputTail(std::size_t max_bytes = 2000) const;

 private:
  ServiceProcess(pid_t pid, int output_fd, std::uint16_t port);
  // Reaps the child if it has ended; true once it has.
  bool Reap(bool block);

  pid_t pid_;
  int output_fd_;  // an anonymous file holding the child's stdout and stderr
  std::uint16_t port_;
  bool ended_ = false;
  int wait_status_ = 0;
};

// How a wait status reads: "exited with status N" or "killed by SIGNAME".
std::string DescribeWaitStatus(int wait_status);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::expected<std::uint16_t, Error> FreeLoopbackPort();

}  // namespace app::client
