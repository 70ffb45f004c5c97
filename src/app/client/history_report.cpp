/*
 * Turns the service's answers about history, restoring and forgetting into text: aligned lines for
 * people, one line of JSON for programs. The readable forms shorten paths against the working
 * directory and show local time, while the JSON forms give paths as received and UTC, so their
 * output does not depend on where the command runs. Table cells are gathered first and laid out in
 * a second pass, because a column's width is known only after its last row. The restore formatters
 * count outcomes in an array indexed by the verdict's numeric value, which ties them to the enum's
 * numbering.
 */
#include "app/client/history_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/client/report.h"
#include "app/client/size.h"

namespace app::client {
namespace {

// Gives "-" when the time cannot be broken down, for instance when its year does not fit in an
// int. The format must expand to less than 64 characters, since strftime returns 0 for a longer
// result and the text would come out empty.
std::string Date(std::int64_t seconds, bool local, const char* format) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if ((local ? ::localtime_r(&time, &parts) : ::gmtime_r(&time, &parts)) == nullptr) return "-";
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, size);
}

// The result goes into JSON as it is: a bare null for empty text, otherwise already quoted and
// escaped, so the format strings put no quotes around it.
std::string NullOr(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

// Lays out rows of cells in columns, the last cell of a row left as it is.
std::string Columns(const std::vector<std::vector<std::string>>& rows,
                    const std::vector<bool>& right) {
  // Widths are counted in bytes, and a row's last cell is not measured, so a long final cell does
  // not widen anything.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Written as c + 1 < size rather than c < size - 1, which would wrap around for an empty row.
    for (std::size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1);
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      if (c + 1 == row.size()) {
        // The last cell gets no padding and its flag in `right` is not looked at; each earlier
        // column needs an entry there.
        line += row[c];
      } else if (right[c]) {
        line += fmt::format("{:>{}}", row[c], widths[c]);
      } else {
        line += fmt::format("{:<{}}", row[c], widths[c]);
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace

// The default covers a value outside the four named here, so an unfamiliar state is still printed
// instead of failing.
std::string_view StateName(HistoryEntry::State state) {
  switch (state) {
    case HistoryEntry::REPLACED:
      return "replaced";
    case HistoryEntry::RESTORED:
      return "restored";
    case HistoryEntry::SUPERSEDED:
      return "superseded";
    case HistoryEntry::PENDING:
      return "pending";
    default:
      return "unknown";
  }
}

// These words are both the first column of the restore lines and the "status" in its JSON, so
// changing one changes both outputs.
std::string_view VerdictName(HistoryOutcome::Verdict verdict) {
  switch (verdict) {
    case HistoryOutcome::RESTORED:
      return "restored";
    case HistoryOutcome::REFUSED:
      return "refused";
    case HistoryOutcome::KEPT:
      return "kept";
    case HistoryOutcome::FAILED:
      return "failed";
    default:
      return "unknown";
  }
}

std::string LocalDate(std::int64_t seconds) { return Date(seconds, true, "%Y-%m-%d %H:%M"); }

// The Z in the format is a literal character; it is true only because Date is asked for UTC here.
std::string UtcDate(std::int64_t seconds) { return Date(seconds, false, "%Y-%m-%dT%H:%M:%SZ"); }

std::string FormatHistoryTable(const HistoryResponse& history, std::string_view cwd) {
  std::vector<std::vector<std::string>> rows = {{"date", "file", "before", "after", "state"}};
  std::int64_t kept = 0;
  int keptCount = 0;
  for (const HistoryEntry& entry : history.entries()) {
    std::string file = DisplayPath(entry.path(), cwd);
    // A second path is shown only when the result lies under another name, as in "a.png -> a.jpg";
    // an image replaced under its own name shows one path.
    if (!entry.result_path().empty() && entry.result_path() != entry.path()) {
      file += " -> " + DisplayPath(entry.result_path(), cwd);
    }
    // An empty result path means there is no result to measure, so the size after is "-" and not a
    // misleading zero.
    rows.push_back({LocalDate(entry.last_changed()), file, FormatSize(entry.before()),
                    entry.result_path().empty() ? "-" : FormatSize(entry.after()),
                    std::string(StateName(entry.state()))});
    // A non-empty `kept` marks an entry whose original is still stored. That original has the size
    // from before compression, so `before` is what adds up to the space in use.
    if (!entry.kept().empty()) {
      kept += entry.before();
      ++keptCount;
    }
  }
  // The flags follow the order of the header row: the two size columns are aligned right so that
  // their units line up.
  std::string text = Columns(rows, {false, false, true, true, false});
  // Each noun follows its own count: one entry without a stored original gives "1 entry; 0
  // originals kept".
  text += fmt::format("{} {}; {} {} kept ({})\n", history.entries_size(),
                      history.entries_size() == 1 ? "entry" : "entries", keptCount,
                      keptCount == 1 ? "original" : "originals", FormatSize(kept));
  return text;
}

std::string FormatHistoryJson(const HistoryResponse& history) {
  std::string entries;
  for (const HistoryEntry& entry : history.entries()) {
    // An element adds at least its braces, so the string is empty only before the first one and no
    // comma leads or trails.
    if (!entries.empty()) entries += ",";
    // Doubled braces are fmt's escape for a single one. The date is written twice, as UTC text and
    // as the raw seconds, so a program need not parse the text.
    entries += fmt::format(
        R"({{"path":{},"before":{},"after":{},"state":{},"kept":{},"result":{},"date":{},)"
        R"("changed_at":{}}})",
        JsonString(entry.path()), entry.before(),
        entry.result_path().empty() ? "null" : std::to_string(entry.after()),
        JsonString(StateName(entry.state())), NullOr(entry.kept()), NullOr(entry.result_path()),
        JsonString(UtcDate(entry.last_changed())), entry.last_changed());
  }
  return fmt::format(R"({{"entries":[{}]}})"
                     "\n",
                     entries);
}

std::string FormatRestoreLines(const RestoreHistoryResponse& restored, std::string_view cwd) {
  std::string text;
  // Indexed by verdict value, so the four named verdicts must stay within 0 to 3; the reads below
  // have no range check.
  int counts[4] = {};
  for (const HistoryOutcome& outcome : restored.outcomes()) {
    const std::string_view verdict = VerdictName(outcome.verdict());
    // Eight is the length of "restored", the longest verdict name, so paths start in the same
    // column: "kept" gets four spaces of padding and then the two separating ones.
    std::string line = fmt::format("{:<8}  {}", verdict, DisplayPath(outcome.path(), cwd));
    if (!outcome.text().empty()) line += ": " + outcome.text();
    text += line + "\n";
    // A verdict outside the array still has its line above, as "unknown", but appears in no count
    // of the summary.
    if (outcome.verdict() >= 0 && outcome.verdict() < 4) ++counts[outcome.verdict()];
  }
  std::vector<std::string> parts;
  // The restored count is printed even when it is zero, so the summary is not empty; the others
  // appear only when they occurred, as in "3 restored, 1 failed".
  parts.push_back(fmt::format("{} restored", counts[HistoryOutcome::RESTORED]));
  if (counts[HistoryOutcome::REFUSED] > 0) {
    parts.push_back(fmt::format("{} refused", counts[HistoryOutcome::REFUSED]));
  }
  if (counts[HistoryOutcome::KEPT] > 0) {
    parts.push_back(fmt::format("{} older kept", counts[HistoryOutcome::KEPT]));
  }
  if (counts[HistoryOutcome::FAILED] > 0) {
    parts.push_back(fmt::format("{} failed", counts[HistoryOutcome::FAILED]));
  }
  std::string summary;
  for (const std::string& part : parts) summary += (summary.empty() ? "" : ", ") + part;
  return text + summary + "\n";
}

// Unlike the text form, this writes the four counts even when they are zero, so a reader finds the
// same keys each time. "kept" has two meanings: text or null within a file, a number at the top
// level.
std::string FormatRestoreJson(const RestoreHistoryResponse& restored) {
  std::string files;
  int counts[4] = {};
  for (const HistoryOutcome& outcome : restored.outcomes()) {
    if (!files.empty()) files += ",";
    files += fmt::format(R"({{"path":{},"status":{},"message":{},"kept":{}}})",
                         JsonString(outcome.path()), JsonString(VerdictName(outcome.verdict())),
                         NullOr(outcome.text()), NullOr(outcome.kept()));
    if (outcome.verdict() >= 0 && outcome.verdict() < 4) ++counts[outcome.verdict()];
  }
  return fmt::format(R"({{"files":[{}],"restored":{},"refused":{},"kept":{},"failed":{}}})"
                     "\n",
                     files, counts[HistoryOutcome::RESTORED], counts[HistoryOutcome::REFUSED],
                     counts[HistoryOutcome::KEPT], counts[HistoryOutcome::FAILED]);
}

// With nothing forgotten there are no path lines, but the closing sentence still appears, with "0
// images".
std::string FormatForgetLines(const ForgetHistoryResponse& forgotten, std::string_view cwd) {
  std::string text;
  for (const std::string& path : forgotten.paths()) {
    text += "forgot  " + DisplayPath(path, cwd) + "\n";
  }
  return text + fmt::format("Forgot the originals of {} {}; freed {}.\n", forgotten.paths_size(),
                            forgotten.paths_size() == 1 ? "image" : "images",
                            FormatSize(forgotten.freed_bytes()));
}

// The freed space is a plain number of bytes here, where the text form rounds it to a readable
// size.
std::string FormatForgetJson(const ForgetHistoryResponse& forgotten) {
  std::string files;
  for (const std::string& path : forgotten.paths()) {
    if (!files.empty()) files += ",";
    files += JsonString(path);
  }
  return fmt::format(R"({{"files":[{}],"freed":{}}})"
                     "\n",
                     files, forgotten.freed_bytes());
}

}  // namespace app::client
