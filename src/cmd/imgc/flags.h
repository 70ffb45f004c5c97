// The command line of imgc: options and paths, parsed into Options or a one-line usage error,
// and the --help text. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cmd::imgc {

// What a run does: compress (the default), or work on the history of in-place compressions that
// the service keeps in its cache folder.
enum class Mode {
  kCompress,
  kHistory,  // --history: list the entries under the paths (all when none)
  kRestore,  // --restore: put the originals back
  kForget,   // --forget: delete the kept originals; the files stay
};

struct Options {
  Mode mode = Mode::kCompress;
  std::vector<std::string> paths;
  std::string output_dir;          // -o: empty compresses in place, with a backup
  std::string format;              // "" (keep), "webp_lossy" or "webp_lossless"
  std::uint64_t target_size = 0;   // bytes; 0: no target
  std::uint64_t target_width = 0;  // --size WxH, only with a target size
  std::uint64_t target_height = 0;
  bool sync = false;  // each image through CompressSync, no backup
  bool json = false;  // only the JSON result on stdout
  bool help = false;
  std::optional<std::uint16_t> connect_port;  // a service already running there
  std::string core_path;                      // --core; empty: `core` beside imgc
  std::string bin_dir;                        // --bin-dir; empty: `encoders` beside imgc
  std::string cache_dir;                      // --cache-dir; empty: the user's cache folder
  std::string program;  // argv[0], not a flag: where the system cannot say where imgc lies

  bool operator==(const Options&) const = default;
};

// The arguments after the program name. An error is one line without the program name, e.g.
// "unknown option --fast".
std::expected<Options, std::string> ParseFlags(std::span<const std::string> args);

// The --help text.
std::string UsageText();

}  // namespace cmd::imgc
