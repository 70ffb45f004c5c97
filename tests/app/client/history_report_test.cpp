// What imgc prints for the history: entries with and without a result or a kept original, paths
// that are not UTF-8, the counts of a restore, and the space a forget freed.
#include "app/client/history_report.h"

#include <gtest/gtest.h>

namespace app::client {
namespace {

HistoryEntry Entry(std::string path, HistoryEntry::State state, std::string kept,
                   std::string result) {
  HistoryEntry entry;
  entry.set_path(std::move(path));
  entry.set_state(state);
  entry.set_before(2048);
  // An empty result gives a size of 0, which the JSON report must print as null.
  entry.set_after(result.empty() ? 0 : 512);
  entry.set_kept(std::move(kept));
  entry.set_result_path(std::move(result));
  entry.set_last_changed(1577934245);  // 2020-01-02T03:04:05Z
  return entry;
}

TEST(HistoryReportTest, HistoryJsonHasNullsWhereThereIsNothingAndValidText) {
  HistoryResponse history;
  *history.add_entries() =
      Entry("/p/a.jpg", HistoryEntry::REPLACED, "/c/originals/u.jpg", "/p/a.jpg");
  *history.add_entries() = Entry("/p/\xff.png", HistoryEntry::RESTORED, "", "/p/\xff.png.webp");
  *history.add_entries() = Entry("/p/b.png", HistoryEntry::PENDING, "/c/originals/v.png", "");
  // The byte \xff is not UTF-8, so JSON shows it as "?", while the table below keeps the raw byte.
  // Empty texts for the kept original and the result become null.
  EXPECT_EQ(FormatHistoryJson(history),
            R"({"entries":[)"
            R"({"path":"/p/a.jpg","before":2048,"after":512,"state":"replaced",)"
            R"("kept":"/c/originals/u.jpg","result":"/p/a.jpg","date":"2020-01-02T03:04:05Z",)"
            R"("changed_at":1577934245},)"
            R"({"path":"/p/?.png","before":2048,"after":512,"state":"restored","kept":null,)"
            R"("result":"/p/?.png.webp","date":"2020-01-02T03:04:05Z","changed_at":1577934245},)"
            R"({"path":"/p/b.png","before":2048,"after":null,"state":"pending",)"
            R"("kept":"/c/originals/v.png","result":null,"date":"2020-01-02T03:04:05Z",)"
            R"("changed_at":1577934245}]})"
            "\n");
  // The table: paths below the working folder, a converted result beside its image, the sizes
  // of what is kept.
  const std::string table = FormatHistoryTable(history, "/p");
  // The result path equals the image path here, so the name is followed by column padding and no
  // arrow.
  EXPECT_NE(table.find("a.jpg  "), std::string::npos) << table;
  EXPECT_NE(table.find("\xff.png -> \xff.png.webp"), std::string::npos) << table;
  // The restored entry keeps no original, so only the other two count: 2 * 2048 = 4096 bytes,
  // shown as 4.00 KiB.
  EXPECT_NE(table.find("3 entries; 2 originals kept (4.00 KiB)\n"), std::string::npos) << table;
}

TEST(HistoryReportTest, RestoreCountsEachVerdict) {
  RestoreHistoryResponse restored;
  // One row for each verdict. The path b.png comes twice, and each of its outcomes gets its own
  // line and its own count.
  const struct {
    const char* path;
    HistoryOutcome::Verdict verdict;
    const char* text;
  } outcomes[] = {{"/p/a.jpg", HistoryOutcome::RESTORED, ""},
                  {"/p/b.png", HistoryOutcome::REFUSED, "changed; kept at /c/o/x"},
                  {"/p/b.png", HistoryOutcome::KEPT, "an older original is kept at /c/o/y"},
                  {"/q/c.gif", HistoryOutcome::FAILED, "no space left"}};
  for (const auto& o : outcomes) {
    HistoryOutcome& out = *restored.add_outcomes();
    out.set_path(o.path);
    out.set_verdict(o.verdict);
    out.set_text(o.text);
  }
  // Paths below "/p" are shortened and "/q/c.gif" stays whole. The verdict is padded to ten
  // columns, and an empty text leaves out the colon too.
  EXPECT_EQ(FormatRestoreLines(restored, "/p"),
            "restored  a.jpg\n"
            "refused   b.png: changed; kept at /c/o/x\n"
            "kept      b.png: an older original is kept at /c/o/y\n"
            "failed    /q/c.gif: no space left\n"
            "1 restored, 1 refused, 1 older kept, 1 failed\n");
  const std::string json = FormatRestoreJson(restored);
  // JSON keeps the full path, and an empty text becomes null.
  EXPECT_NE(json.find(R"({"path":"/p/a.jpg","status":"restored","message":null,"kept":null})"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("restored":1,"refused":1,"kept":1,"failed":1})"
                             "\n"))
      << json;
}

TEST(HistoryReportTest, ForgetSaysWhatWasFreed) {
  ForgetHistoryResponse forgotten;
  forgotten.add_paths("/p/a.jpg");
  // This is 1572864 bytes, one and a half MiB: the lines print it as 1.50 MiB and the JSON as the
  // plain number.
  forgotten.set_freed_bytes(3 * 1024 * 1024 / 2);
  EXPECT_EQ(FormatForgetLines(forgotten, "/p"),
            "forgot  a.jpg\nForgot the originals of 1 image; freed 1.50 MiB.\n");
  EXPECT_EQ(FormatForgetJson(forgotten), "{\"files\":[\"/p/a.jpg\"],\"freed\":1572864}\n");
}

}  // namespace
}  // namespace app::client
