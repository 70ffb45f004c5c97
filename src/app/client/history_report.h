// What imgc prints for the history of in-place compressions: the table and JSON of --history, the
// lines and JSON of --restore and --forget. Pure functions over the service's answers; safe from
// any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "rpc.pb.h"

namespace app::client {

// The name of a state and of a verdict as printed: "replaced", "restored", "superseded",
// "pending"; "restored", "refused", "kept", "failed".
std::string_view StateName(HistoryEntry::State state);
std::string_view VerdictName(HistoryOutcome::Verdict verdict);

// Unix seconds as local time "2024-05-01 14:03", and as UTC "2024-05-01T12:03:00Z".
std::string LocalDate(std::int64_t seconds);
std::string UtcDate(std::int64_t seconds);

// One row per entry (date of the latest change, file, sizes before and after, state), then a
// line with the count and the size of the originals kept.
std::string FormatHistoryTable(const HistoryResponse& history, std::string_view cwd);
// {"entries":[{"path","before","after","state","kept","result","date","changed_at"}...]}
std::string FormatHistoryJson(const HistoryResponse& history);

// One line per outcome ("restored a.jpg", "refused b.png: <why>"), then a count.
std::string FormatRestoreLines(const RestoreHistoryResponse& restored, std::string_view cwd);
// {"files":[{"path","status","message","kept"}...],"restored":N,"refused":N,"kept":N,"failed":N}
std::string FormatRestoreJson(const RestoreHistoryResponse& restored);

// One line per image forgotten, then the space freed.
std::string FormatForgetLines(const ForgetHistoryResponse& forgotten, std::string_view cwd);
// {"files":[path...],"freed":bytes}
std::string FormatForgetJson(const ForgetHistoryResponse& forgotten);

}  // namespace app::client
