// Time from exec of the service binary to its first answered GET /info: spawns `core` on a free
// loopback port, polls connect + GET as fast as it can until a 200 {"ack":true} comes back, stops
// the process, and repeats. Prints min, median, p99 and max over the runs.
//
//   bench_startup CORE_BINARY [--runs N] [--log FILE] [--interval-us N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "stats.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Covers spawning, connecting and reading in one run; the text of the timeout error in OneRun
// repeats the figure and must change with it.
constexpr auto kRunTimeout = 5s;
// In microseconds, so 50'000 is the 50 ms named in the table header; main holds both the median
// and the maximum against it.
constexpr double kGoalMicros = 50'000;

struct Options {
  std::string core;
  int runs = 20;
  std::string log = "/dev/null";  // the service's stdout and stderr
  std::chrono::microseconds interval{0};
};

// A spawned service process; stopped (SIGTERM, then SIGKILL) and reaped when dropped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Exited sets pid_ to -1 once it has reaped the process. Passing -1 on to kill would signal
    // every process this user may signal, so the destructor stops here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + 1s;
    int status = 0;
    // With WNOHANG, 0 means the child is still running; its pid means it was reaped and -1 an
    // error, and both end the loop. The service gets about 1 s to stop before SIGKILL.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // True (and reaped) once the process has ended on its own.
  bool Exited() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // The system may reuse a reaped pid, so forget it; the destructor then sends no signal and
    // later calls return false.
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_;
};

// Starts the service with its output sent to the log and returns its pid, which the caller must
// reap. posix_spawn does no PATH search, so options.core has to be a path.
std::expected<pid_t, std::string> Spawn(const Options& options, std::uint16_t port,
                                        const std::string& cache_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order added, so standard output already points at the log when it is
  // duplicated.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string port_text = std::to_string(port);
  std::vector<char*> argv = {const_cast<char*>(options.core.c_str()),
                             const_cast<char*>("-port"),
                             port_text.data(),
                             const_cast<char*>("-binDir"),
                             const_cast<char*>("/tmp"),
                             const_cast<char*>("-cacheDir"),
                             const_cast<char*>(cache_dir.c_str()),
                             nullptr};
  pid_t pid = 0;
  int error = posix_spawn(&pid, options.core.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno, hence strerror on the result.
  if (error != 0) return std::unexpected(std::string("posix_spawn: ") + std::strerror(error));
  return pid;
}

// One GET /info on a fresh connection: true once the service answered 200 with {"ack":true}.
bool AnsweredInfo(std::uint16_t port, Clock::time_point deadline) {
  auto connection = bench::ConnectLoopback(port);
  // Refusal is the normal outcome until the service listens, so it counts as not yet answered, not
  // as an error.
  if (!connection) return false;
  static constexpr std::string_view kRequest =
      "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!bench::WriteAll(connection->get(), kRequest)) return false;
  auto response = bench::ReadHttpResponse(connection->get(), deadline, false);
  // The body must be the last bytes read, so even a newline after the brace would count as no
  // answer. ReadHttpResponse waits for the body only when a Content-Length announces it.
  return response && response->starts_with("HTTP/1.1 200") &&
         response->ends_with(R"({"ack":true})");
}

// Scheduler time of a process so far, summed over its live threads (/proc/PID/task/*/schedstat).
struct SchedTime {
  std::chrono::nanoseconds on_cpu{0};
  std::chrono::nanoseconds runnable_waiting{0};  // ready to run, no CPU free
};

// Each thread's schedstat starts with two nanosecond counts, running time and run-queue wait. A
// thread that vanishes between listing and opening is skipped instead of failing the run.
SchedTime ReadSchedTime(pid_t pid) {
  SchedTime total;
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  for (; !ec && tasks != std::filesystem::directory_iterator(); tasks.increment(ec)) {
    std::FILE* file = std::fopen((tasks->path() / "schedstat").c_str(), "r");
    if (file == nullptr) continue;
    long long on_cpu = 0;
    long long waiting = 0;
    if (std::fscanf(file, "%lld %lld", &on_cpu, &waiting) == 2) {
      total.on_cpu += std::chrono::nanoseconds(on_cpu);
      total.runnable_waiting += std::chrono::nanoseconds(waiting);
    }
    std::fclose(file);
  }
  return total;
}

struct RunResult {
  std::chrono::nanoseconds elapsed{0};
  SchedTime service;  // the service's scheduler time when it first answered
  int attempts = 0;
};

// Exec-to-first-answer of one run.
std::expected<RunResult, std::string> OneRun(const Options& options, const std::string& cache_dir) {
  auto port = bench::FreeLoopbackPort();
  if (!port) return std::unexpected(port.error());
  // Taken after the port search but before the spawn, so the cost of posix_spawn is part of the
  // result.
  Clock::time_point started = Clock::now();
  auto pid = Spawn(options, *port, cache_dir);
  if (!pid) return std::unexpected(pid.error());
  // From here every return path stops and reaps the service through the destructor.
  Child child(*pid);
  Clock::time_point deadline = started + kRunTimeout;
  RunResult result;
  while (Clock::now() < deadline) {
    ++result.attempts;
    if (AnsweredInfo(*port, deadline)) {
      // The clock is read first so that walking /proc adds nothing to the elapsed time. The
      // service has not been stopped yet, because child is destroyed only on return.
      result.elapsed = Clock::now() - started;
      result.service = ReadSchedTime(*pid);
      return result;
    }
    if (child.Exited()) {
      return std::unexpected("the service exited before answering (see --log)");
    }
    if (options.interval.count() > 0) std::this_thread::sleep_for(options.interval);
  }
  return std::unexpected("no answer within 5 s");
}

std::expected<Options, std::string> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A flag given last has no value, so it falls through to the unknown argument error.
    bool has_value = i + 1 < argc;
    if (arg == "--runs" && has_value) {
      options.runs = std::atoi(argv[++i]);
    } else if (arg == "--log" && has_value) {
      options.log = argv[++i];
    } else if (arg == "--interval-us" && has_value) {
      options.interval = std::chrono::microseconds(std::atoi(argv[++i]));
    } else if (!arg.starts_with("--") && options.core.empty()) {
      options.core = arg;
    } else {
      return std::unexpected("unknown argument " + std::string(arg));
    }
  }
  // Rejecting a run count below 1 means main has at least one sample whenever no run failed.
  if (options.core.empty() || options.runs <= 0) {
    return std::unexpected(
        "usage: bench_startup CORE_BINARY [--runs N] [--log FILE] [--interval-us N]");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  char cache_template[] = "/tmp/bench-startup-XXXXXX";
  if (::mkdtemp(cache_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // One directory serves all runs, so a later run starts with whatever earlier ones left in it.
  std::string cache_dir = cache_template;

  std::vector<std::chrono::nanoseconds> samples;
  std::vector<std::chrono::nanoseconds> on_cpu;
  std::vector<std::chrono::nanoseconds> waiting;
  std::vector<double> attempts;
  std::string failure;
  for (int run = 0; run < options->runs && failure.empty(); ++run) {
    auto result = OneRun(*options, cache_dir);
    if (result) {
      samples.push_back(result->elapsed);
      on_cpu.push_back(result->service.on_cpu);
      waiting.push_back(result->service.runnable_waiting);
      attempts.push_back(result->attempts);
    } else {
      failure = result.error();
    }
  }
  // Clean up ahead of the failure check, so that a failed benchmark also removes the directory.
  std::error_code ignored;
  std::filesystem::remove_all(cache_dir, ignored);
  if (!failure.empty()) {
    // Samples hold only good runs, so after 3 of them the failing one is run 4.
    std::fprintf(stderr, "run %zu failed: %s\n", samples.size() + 1, failure.c_str());
    return 1;
  }

  bench::Summary summary = bench::Summarize(samples);
  std::printf("exec -> first answered GET /info (%zu runs, poll interval %lld us)\n", summary.count,
              static_cast<long long>(options->interval.count()));
  auto verdict = [](double micros) { return micros <= kGoalMicros ? "met" : "MISSED"; };
  std::printf("%-6s %-10s %-10s %-10s %-10s %s\n", "runs", "min", "median", "p99", "max",
              "goal <= 50 ms");
  std::printf(
      "%-6zu %-10s %-10s %-10s %-10s median %s, max %s\n", summary.count,
      bench::FormatMicros(summary.min_us).c_str(), bench::FormatMicros(summary.median_us).c_str(),
      bench::FormatMicros(summary.p99_us).c_str(), bench::FormatMicros(summary.max_us).c_str(),
      verdict(summary.median_us), verdict(summary.max_us));
  // The three medians are taken separately and may come from different runs.
  std::printf(
      "service threads by then (median): %s on a CPU, %s runnable but waiting for one; "
      "%.0f connect+GET attempts\n",
      bench::FormatMicros(bench::Summarize(on_cpu).median_us).c_str(),
      bench::FormatMicros(bench::Summarize(waiting).median_us).c_str(), bench::Median(attempts));
  return 0;
}
