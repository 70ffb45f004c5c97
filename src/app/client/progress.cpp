/*
 * Shows a run's progress on standard output in the way the mode asks for. The Render functions
 * only build text, and Progress decides whether to print it and whether as a lasting line or over
 * the previous one. A redrawn line has no newline, so `drawn_` remembers that one is standing, and
 * Clear must come before other output is printed.
 */
#include "app/client/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "app/base/console.h"
#include "app/client/report.h"
#include "app/client/size.h"

namespace app::client {
namespace {

constexpr int kBarCells = 20;
// Below this width Fit leaves the line whole, as a cut would leave hardly anything to read.
constexpr int kMinWidth = 20;

// Cuts `line` to `width` columns (counting bytes; names are mostly ASCII), keeping its start.
// A cut inside a UTF-8 sequence drops the whole sequence.
std::string Fit(std::string line, int width) {
  if (width < kMinWidth || static_cast<int>(line.size()) <= width) return line;
  // The line is longer than `width` here, so line[cut] exists. With a two-byte letter at bytes 19
  // and 20 and a width of 20, byte 20 is a continuation, so the cut moves to 19 and the letter
  // goes entirely.
  std::size_t cut = static_cast<std::size_t>(width);
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line;
}

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string RenderBar(const ProgressState& state, int width) {
  // Integer division rounds down: 3 of 10 fills 6 cells, and the bar is full only when `done`
  // reaches `total`. The clamp keeps both repeat counts from going negative.
  const int filled =
      state.total > 0 ? std::clamp(state.done * kBarCells / state.total, 0, kBarCells) : 0;
  std::string line = fmt::format("[{}{}] {}/{}  saved {}", std::string(filled, '#'),
                                 std::string(kBarCells - filled, '.'), state.done, state.total,
                                 FormatSize(state.saved));
  if (!state.current.empty()) line += "  " + BaseName(state.current);
  return Fit(std::move(line), width);
}

std::string RenderScan(std::uint64_t found, std::string_view sample, int width) {
  std::string line = fmt::format("scanning: {} {} found", found, found == 1 ? "image" : "images");
  if (!sample.empty()) line += fmt::format(" (last: {})", BaseName(sample));
  return Fit(std::move(line), width);
}

std::string RenderFinished(int done, int total, const FileResult& result, std::string_view cwd) {
  std::string line = fmt::format("[{}/{}] {}: ", done, total, DisplayPath(result.path, cwd));
  switch (result.outcome) {
    case Outcome::Compressed:
      return line + fmt::format("{} -> {} ({})", FormatSize(result.before),
                                FormatSize(result.after), Saving(result.before, result.after));
    case Outcome::Unchanged:
      return line + PlainError(result.error);
    case Outcome::Failed: {
      // Only the first line of a failure is shown, so each image stays on one line.
      const std::string_view error = result.error;
      return line +
             "failed: " + PlainError(error.substr(0, std::min(error.find('\n'), error.size())));
    }
    case Outcome::Waiting:
    case Outcome::Unfinished:
      return line + "unfinished";
  }
  return line;
}

void Progress::Scanning(std::uint64_t found, std::string_view sample) {
  if (mode_ == ProgressMode::Terminal) Redraw(RenderScan(found, sample, TerminalWidth()));
}

// Printed in Lines mode too, where Clear does nothing; on a terminal it replaces the scan's line
// and stays.
void Progress::Scanned(std::size_t found) {
  if (mode_ == ProgressMode::Quiet) return;
  Clear();
  base::PrintStdout(fmt::format("{} {} to compress\n", found, found == 1 ? "image" : "images"));
}

// Ignored in Lines mode, where each call would add another line to the output.
void Progress::Update(const ProgressState& state) {
  if (mode_ == ProgressMode::Terminal) Redraw(RenderBar(state, TerminalWidth()));
}

// The state must already include this image, as `done` is printed unchanged as its number.
void Progress::Finished(const ProgressState& state, const FileResult& result) {
  if (mode_ == ProgressMode::Lines) {
    base::PrintStdout(RenderFinished(state.done, state.total, result, cwd_) + "\n");
  } else if (mode_ == ProgressMode::Terminal) {
    Redraw(RenderBar(state, TerminalWidth()));
  }
}

void Progress::Clear() {
  if (mode_ != ProgressMode::Terminal || !drawn_) return;
  base::PrintStdout("\r\x1b[K");
  drawn_ = false;
}

void Progress::Redraw(const std::string& line) {
  // Returns to the first column and erases to the end of the line, so a shorter text leaves no
  // rest of a longer one.
  base::PrintStdout("\r\x1b[K" + line);
  drawn_ = true;
}

// Asked again for each redraw, so a resized window takes effect with the next line. Zero columns
// counts as unknown.
int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace app::client
