// What the user sees while a run goes on. On a terminal one line is redrawn in place (the scan's
// count, then a bar with done/total, the bytes saved so far and the image being compressed); when
// standard output is not a terminal, plain lines, one per finished image; in quiet mode (JSON)
// nothing. The Render functions are pure; a Progress writes to stdout from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/client/file_result.h"

namespace app::client {

struct ProgressState {
  int done = 0;
  int total = 0;
  std::int64_t saved = 0;
  std::string current;  // the image being compressed; empty when none
};

// The redrawn line, at most `width` columns (when it is above a small minimum), without "\r".
std::string RenderBar(const ProgressState& state, int width);

// The redrawn line of a scan: "scanning: 1234 images found (last: name)", at most `width` wide.
std::string RenderScan(std::uint64_t found, std::string_view sample, int width);

// The plain line of one finished image: "[3/10] a.jpg: 120 KiB -> 80.2 KiB (33.2%)" or with the
// failure in plain words.
std::string RenderFinished(int done, int total, const FileResult& result, std::string_view cwd);

enum class ProgressMode { Terminal, Lines, Quiet };

class Progress {
 public:
  Progress(ProgressMode mode, std::string cwd) : mode_(mode), cwd_(std::move(cwd)) {}

  void Scanning(std::uint64_t found, std::string_view sample);
  // The scan is over: `found` new images.
  void Scanned(std::size_t found);
  void Update(const ProgressState& state);
  void Finished(const ProgressState& state, const FileResult& result);
  // Clears a redrawn line, so other output starts on a clean line.
  void Clear();

 private:
  void Redraw(const std::string& line);

  ProgressMode mode_;
  std::string cwd_;
  bool drawn_ = false;
};

// Columns of the terminal on standard output; 80 when unknown.
int TerminalWidth();

}  // namespace app::client
