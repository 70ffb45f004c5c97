/*
 * Reports the results of a run as an aligned table or as JSON, both with totals from Sum, so the
 * two agree on what is counted. The table is built as rows of text, including its heading and
 * total, then measured and padded. DisplayPath, Saving and JsonString are pieces that other
 * reports use as well.
 */
#include "app/client/report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "app/base/path.h"
#include "app/base/utf8.h"
#include "app/client/size.h"

namespace app::client {
namespace {

// The first line of a (possibly multi-line) failure text.
std::string_view FirstLine(std::string_view text) {
  return text.substr(0, std::min(text.find('\n'), text.size()));
}

// Explains a row in words. A compressed image needs none unless its original was put back, because
// the sizes already tell the rest.
std::string Note(const FileResult& result) {
  switch (result.outcome) {
    case Outcome::Compressed:
      return result.restored ? "restored the original" : "";
    case Outcome::Unchanged:
      return PlainError(result.error);
    case Outcome::Failed:
      return "failed: " + PlainError(FirstLine(result.error));
    case Outcome::Unfinished:
      return "unfinished";
    case Outcome::Waiting:
      return "waiting";
  }
  return "";
}

std::string FileColumn(const FileResult& result, std::string_view cwd) {
  std::string shown = DisplayPath(result.path, cwd);
  if (!result.output.empty() && result.output != result.path) {
    // A result beside its source is shown by name alone: from "/w/x/a.png" to "/w/x/a.jpg" with
    // "/w" as working directory gives "x/a.png -> a.jpg".
    const bool same_folder = base::path::Dir(result.output) == base::path::Dir(result.path);
    shown +=
        " -> " + (same_folder ? base::path::Base(result.output) : DisplayPath(result.output, cwd));
  }
  return shown;
}

}  // namespace

Totals Sum(std::span<const FileResult> results) {
  Totals totals;
  for (const FileResult& result : results) {
    ++totals.files;
    switch (result.outcome) {
      case Outcome::Compressed:
        ++totals.compressed;
        break;
      case Outcome::Unchanged:
        ++totals.unchanged;
        break;
      case Outcome::Failed:
        ++totals.failed;
        break;
      case Outcome::Waiting:
      case Outcome::Unfinished:
        ++totals.unfinished;
        break;
    }
    // Failed and unfinished images are counted but add no bytes, so the total saving covers just
    // the images that were dealt with.
    if (result.outcome == Outcome::Compressed || result.outcome == Outcome::Unchanged) {
      totals.before += result.before;
      // A negative `after` means that no size is known. Then, and for a restored image, the size
      // before is added to both sums, so the image saves nothing.
      totals.after += result.after >= 0 && !result.restored ? result.after : result.before;
    }
  }
  return totals;
}

// The first test also prevents a division by zero. 200 to 150 bytes gives "25.0%", while a result
// as large as the original or larger gives "-".
std::string Saving(std::int64_t before, std::int64_t after) {
  if (before <= 0 || after >= before) return "-";
  return fmt::format("{:.1f}%",
                     100.0 * static_cast<double>(before - after) / static_cast<double>(before));
}

std::string DisplayPath(std::string_view path, std::string_view cwd) {
  if (cwd.empty() || cwd == "/") return std::string(path);
  // The slash test keeps "/home/ann" from matching "/home/anna/a.jpg". Asking for more than one
  // extra character keeps the index in range and the result from being empty. `cwd` must come
  // without a trailing slash.
  if (path.size() > cwd.size() + 1 && path.starts_with(cwd) && path[cwd.size()] == '/') {
    return std::string(path.substr(cwd.size() + 1));
  }
  return std::string(path);
}

std::string FormatTable(std::span<const FileResult> results, std::string_view cwd) {
  struct Row {
    std::string number, file, before, after, saving, note;
  };
  std::vector<Row> rows;
  rows.push_back({"#", "file", "before", "after", "saved", ""});
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FileResult& r = results[i];
    // A failed or waiting image shows "-" even if a size is set, in line with Sum, which leaves it
    // out.
    const bool has_after =
        r.after >= 0 && (r.outcome == Outcome::Compressed || r.outcome == Outcome::Unchanged);
    // A restored image shows its original size in both columns and no saving, since that is what
    // is on disk again.
    rows.push_back(
        {std::to_string(i + 1), FileColumn(r, cwd), FormatSize(r.before),
         r.restored  ? FormatSize(r.before)
         : has_after ? FormatSize(r.after)
                     : "-",
         r.outcome == Outcome::Compressed && !r.restored ? Saving(r.before, r.after) : "-",
         Note(r)});
  }
  const Totals totals = Sum(results);
  std::vector<std::string> counts;
  if (totals.compressed > 0) counts.push_back(fmt::format("{} compressed", totals.compressed));
  if (totals.unchanged > 0) counts.push_back(fmt::format("{} unchanged", totals.unchanged));
  if (totals.failed > 0) counts.push_back(fmt::format("{} failed", totals.failed));
  if (totals.unfinished > 0) counts.push_back(fmt::format("{} unfinished", totals.unfinished));
  // Added before the widths are measured, because the sums may be wider than any single size.
  // Counts that are zero are left out of the note.
  rows.push_back({"",
                  fmt::format("total ({} {})", totals.files, totals.files == 1 ? "file" : "files"),
                  FormatSize(totals.before), FormatSize(totals.after),
                  Saving(totals.before, totals.after), fmt::format("{}", fmt::join(counts, ", "))});

  std::size_t widths[5] = {};
  for (const Row& row : rows) {
    const std::string* cells[5] = {&row.number, &row.file, &row.before, &row.after, &row.saving};
    // The note is the last column and is neither measured nor padded.
    for (int c = 0; c < 5; ++c) widths[c] = std::max(widths[c], cells[c]->size());
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line =
        fmt::format("{:>{}}  {:<{}}  {:>{}}  {:>{}}  {:>{}}", row.number, widths[0], row.file,
                    widths[1], row.before, widths[2], row.after, widths[3], row.saving, widths[4]);
    if (!row.note.empty()) line += "  " + row.note;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string JsonString(std::string_view raw) {
  // A file name may hold any bytes; JSON holds UTF-8 only.
  const std::string text = base::MakeUtf8Valid(raw);
  std::string out = "\"";
  // Read as unsigned, since a signed char would make the bytes of non-ASCII letters negative and
  // send them into the control character branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FormatJson(std::span<const FileResult> results, bool interrupted) {
  std::string files;
  for (const FileResult& r : results) {
    if (!files.empty()) files += ",";
    // An unknown size and an absent error become null, whereas an empty output path stays an empty
    // string.
    files += fmt::format(
        R"({{"path":{},"output":{},"before":{},"after":{},"status":{},"error":{},"restored":{}}})",
        JsonString(r.path), JsonString(r.output), r.before,
        r.after >= 0 ? std::to_string(r.after) : "null", JsonString(OutcomeName(r.outcome)),
        r.error.empty() ? "null" : JsonString(r.error), r.restored ? "true" : "false");
  }
  // The files list also holds sizes of failed images, so adding up its "before" values can exceed
  // the total. "saved" is the plain difference of the totals, without the "-" that Saving uses for
  // growth.
  const Totals t = Sum(results);
  return fmt::format(
      R"({{"files":[{}],"totals":{{"files":{},"compressed":{},"unchanged":{},"failed":{},)"
      R"("unfinished":{},"before":{},"after":{},"saved":{}}},"interrupted":{}}})"
      "\n",
      files, t.files, t.compressed, t.unchanged, t.failed, t.unfinished, t.before, t.after,
      t.before - t.after, interrupted ? "true" : "false");
}

}  // namespace app::client
