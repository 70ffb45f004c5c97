// A record's compression with a stand-in encoder and the history: the result, the backup and a
// restored image keep the image's dates, mode and attributes; an in-place replacement is in the
// history with its original, a larger result is not; the in-run Restore marks the entry; a later
// run's compression of the result keeps the first original, which a restore from the history puts
// back.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/base/settings.h"
#include "app/history/restore.h"
#include "app/history/store.h"
#include "app/pipeline/errors.h"
#include "app/task/task_image.h"
#include "app/web/compress_choices.h"
#include "support/history_support.h"

namespace app::task {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

class CompressHistoryTest : public testing::Test {
 protected:
  CompressHistoryTest() : savedCache_(base::CacheDir) {
    base::CacheDir = cache_.path().string();
    original_ = MakeJPEG(32, 24);
    image_ = images_.File("photo.jpg");
    WriteFile(image_, original_);
    EXPECT_EQ(::chmod(image_.c_str(), 0640), 0);
    hasAttribute_ = SetUserAttribute(image_, "user.origin", "camera");
    SetFileTimes(image_, kOldTimes);
  }
  ~CompressHistoryTest() override { base::CacheDir = savedCache_; }

  // The cjpeg stand-in reads its input to the end (as an encoder does, moving the access time of
  // a file it does not own) and prints `output`.
  void StubCjpeg(const Bytes& output) {
    WriteFile(bin_.File("result.jpg"), output);
    bin_.Stub("cjpeg-mod", "eval last=\\${$#}\ncat \"$last\" > /dev/null\ncat '" +
                               bin_.File("result.jpg") + "'");
  }

  // A record of `image_` as a run of the service makes it, with `options`; sized without reading
  // the image (a read would move its access time).
  std::shared_ptr<TaskImage> Record(const std::string& outputDir = "",
                                    const std::string& format = "") {
    auto record =
        TaskImage::NewTaskImage(image_, static_cast<std::int64_t>(stdfs::file_size(image_)));
    CompressOptions options;
    options.set_output_dir(outputDir);
    options.set_format(format);
    record->SetOption(
        std::make_shared<const pipeline::Choices>(web::ParseCompressOptions(options).value()));
    return record;
  }

  std::vector<history::Entry> Entries() {
    auto entries = history_.List({});
    EXPECT_TRUE(entries.has_value()) << ErrorText(entries);
    return entries.value_or(std::vector<history::Entry>{});
  }

  void ExpectOriginalFacts(const std::string& file, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_TRUE(SameTime(TimesOf(file).modify, kOldTimes.modify));
    EXPECT_TRUE(SameTime(TimesOf(file).access, kOldTimes.access));
    if (hasAttribute_) {
      EXPECT_EQ(UserAttribute(file, "user.origin"), "camera");
    }
  }

  TempDir images_;
  TempDir cache_;
  StubBinDir bin_;
  LogCapture log_;
  history::Store history_{cache_.path().string()};
  Bytes original_;
  std::string image_;
  bool hasAttribute_ = false;

 private:
  std::string savedCache_;
};

TEST_F(CompressHistoryTest, InPlaceResultAndBackupKeepTheImagesDatesAndTheHistoryKeepsTheOriginal) {
  const Bytes result = MakeJPEG(4, 4);
  StubCjpeg(result);
  auto record = Record();
  ASSERT_FALSE(record->Compress(bin_.Path(), &history_));

  // The dates first: reading a file moves its access time.
  ExpectOriginalFacts(image_, "the result");
  ExpectOriginalFacts(record->BackupPath(), "the backup");
  EXPECT_EQ(ReadAll(image_), result);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, history::State::kReplaced);
  EXPECT_EQ(entries[0].result, ContentOf(result));
  EXPECT_EQ(ReadAll(entries[0].kept), original_);
  EXPECT_TRUE(SameTime(entries[0].original.times.access, kOldTimes.access));

  // The in-run Restore puts the image back with its dates and ends the entry.
  ASSERT_FALSE(record->Restore(&history_));
  ExpectOriginalFacts(image_, "the restored image");
  EXPECT_EQ(ReadAll(image_), original_);
  EXPECT_EQ(Entries()[0].state, history::State::kRestored);
  EXPECT_TRUE(stdfs::is_empty(history_.OriginalsFolder()));
}

TEST_F(CompressHistoryTest, ResultsElsewhereKeepTheSourcesModificationTime) {
  StubCjpeg(MakeJPEG(4, 4));
  for (const std::string format : {"", "webp_lossy"}) {
    SCOPED_TRACE(format);
    TempDir out;
    if (!format.empty()) {
      // WebP beside the image: the stand-in writes its output through cwebp's -o.
      bin_.Stub("cwebp", "while [ \"$1\" != -o ]; do shift; done\nprintf small > \"$2\"");
    }
    auto record = Record(format.empty() ? out.path().string() : "", format);
    ASSERT_FALSE(record->Compress(bin_.Path(), &history_)) << format;
    EXPECT_TRUE(SameTime(TimesOf(record->OutputPath()).modify, kOldTimes.modify));
    if (!format.empty()) {
      ASSERT_FALSE(record->Restore(&history_));
    }
  }
  // Only the replacement beside the image is in the history.
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].resultPath, image_ + ".webp");
  EXPECT_EQ(entries[0].state, history::State::kRestored);
}

TEST_F(CompressHistoryTest, ALargerResultLeavesNoEntry) {
  Bytes larger = original_;
  larger.resize(original_.size() * 2, 0);
  StubCjpeg(larger);
  EXPECT_EQ(Record()->Compress(bin_.Path(), &history_), pipeline::ErrorCompressLarger);
  EXPECT_EQ(ReadAll(image_), original_);
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(!stdfs::exists(history_.OriginalsFolder()) ||
              stdfs::is_empty(history_.OriginalsFolder()));
}

// Run 1 compresses the image; run 2 (a new record of the same path) compresses run 1's result.
TEST_F(CompressHistoryTest, ALaterRunsCompressionKeepsTheFirstOriginalForTheHistory) {
  // Smaller and smaller stand-in outputs (the record only compares sizes).
  StubCjpeg(Bytes(original_.begin(), original_.begin() + original_.size() * 2 / 3));
  ASSERT_FALSE(Record()->Compress(bin_.Path(), &history_));
  const Bytes first = ReadAll(image_);
  StubCjpeg(Bytes(original_.begin(), original_.begin() + original_.size() / 3));
  auto run2 = Record();
  const Error compressed = run2->Compress(bin_.Path(), &history_);
  ASSERT_FALSE(compressed) << compressed.Text();
  ASSERT_NE(ReadAll(image_), first);

  // Run 2's own Restore puts back what run 2 started from; the entry holds that as its result.
  ASSERT_FALSE(run2->Restore(&history_));
  EXPECT_EQ(ReadAll(image_), first);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, history::State::kReplaced);
  EXPECT_EQ(entries[0].result, ContentOf(first));
  EXPECT_EQ(ReadAll(entries[0].kept), original_);

  // Compressed again in run 2, then restored from the history: the camera's original.
  const Error again = run2->Compress(bin_.Path(), &history_);
  ASSERT_FALSE(again) << again.Text();
  const auto outcomes = run2->RestoreFromHistory(history_, {entries[0].id});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].verdict, history::Verdict::kRestored) << outcomes[0].text;
  ExpectOriginalFacts(image_, "restored from the history");
  EXPECT_EQ(ReadAll(image_), original_);
  EXPECT_FALSE(run2->IsCompressed);
  EXPECT_EQ(Entries()[0].state, history::State::kRestored);
}

}  // namespace
}  // namespace app::task
