// Restoring from the history in a later run (byte for byte, with mode, dates and attributes, by
// one rename; only while the file is still the service's result) and forgetting (what is freed,
// and only then).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/history/forget.h"
#include "app/history/restore.h"
#include "support/history_support.h"

namespace app::history {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

class HistoryRestoreTest : public testing::Test {
 protected:
  HistoryRestoreTest() { stdfs::create_directories(images_); }

  // An image compressed in place into `result` (at the image, or at `target`), in an earlier run.
  std::string Compressed(const std::string& name, const std::string& target_suffix = "") {
    const std::string image = images_ + "/" + name;
    WriteFile(image, original_);
    EXPECT_EQ(::chmod(image.c_str(), 0604), 0);
    hasAttribute_ = SetUserAttribute(image, "user.origin", "camera");
    SetFileTimes(image, kOldTimes);
    const std::string target = image + target_suffix;
    auto step = BeginCompression(*store_, image, cache_ + "/backup", target);
    EXPECT_TRUE(step.has_value()) << ErrorText(step);
    ReplaceWith(target, result_);
    if (target != image) stdfs::remove(image);
    EXPECT_FALSE(store_->Settle(*step));
    return image;
  }

  Entry Only(const std::string& image) {
    auto listed = store_->List({image});
    EXPECT_TRUE(listed.has_value() && listed->size() == 1u) << ErrorText(listed);
    return listed && !listed->empty() ? (*listed)[0] : Entry{};
  }

  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : stdfs::directory_iterator(folder)) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
  std::string cache_ = tmp_.File("cache");
  std::string images_ = tmp_.File("images");
  std::unique_ptr<Store> store_ = std::make_unique<Store>(cache_);
  Bytes original_ = ToBytes("the camera's original bytes");
  Bytes result_ = ToBytes("smaller");
  bool hasAttribute_ = false;
};

TEST_F(HistoryRestoreTest, PutsBackTheOriginalByteForByteWithModeDatesAndAttributes) {
  const std::string image = Compressed("photo.jpg");
  const Entry before = Only(image);
  const ino_t resultInode = InodeOf(image);
  store_.reset();  // a later run
  store_ = std::make_unique<Store>(cache_);

  auto claim = store_->Claims().Take(image);
  const Outcome outcome = RestoreOriginal(*store_, before.id);
  EXPECT_EQ(outcome.verdict, Verdict::kRestored) << outcome.text;
  // The dates before anything here reads the file (a read moves its access time).
  EXPECT_TRUE(SameTime(TimesOf(image).modify, kOldTimes.modify));
  EXPECT_TRUE(SameTime(TimesOf(image).access, kOldTimes.access));
  EXPECT_EQ(ReadAll(image), original_);
  EXPECT_EQ(ModeOf(image), 0604u);
  if (hasAttribute_) {
    EXPECT_EQ(UserAttribute(image, "user.origin"), "camera");
  }
  EXPECT_NE(InodeOf(image), resultInode) << "put back by a rename, not written over";
  EXPECT_EQ(Names(images_), std::vector<std::string>{"photo.jpg"});
  EXPECT_FALSE(stdfs::exists(before.kept));
  EXPECT_EQ(Only(image).state, State::kRestored);
  // Asked again, it is done already.
  EXPECT_EQ(RestoreOriginal(*store_, before.id).verdict, Verdict::kRestored);
}

TEST_F(HistoryRestoreTest, AFileChangedSinceIsRefusedAndLeftUntouched) {
  const std::string image = Compressed("photo.jpg");
  const Bytes edited = ToBytes("edited by the user");
  ReplaceWith(image, edited);
  const Entry entry = Only(image);

  const Outcome outcome = RestoreOriginal(*store_, entry.id);
  EXPECT_EQ(outcome.verdict, Verdict::kRefused);
  EXPECT_NE(outcome.text.find(entry.kept), std::string::npos) << outcome.text;
  EXPECT_EQ(outcome.kept, entry.kept);
  EXPECT_EQ(ReadAll(image), edited);
  EXPECT_EQ(ReadAll(entry.kept), original_);
  EXPECT_EQ(Only(image).state, State::kReplaced);
  EXPECT_EQ(Names(images_), std::vector<std::string>{"photo.jpg"});
}

TEST_F(HistoryRestoreTest, AnOriginalPutBackByHandEndsTheEntry) {
  const std::string image = Compressed("photo.jpg");
  const Entry entry = Only(image);
  ReplaceWith(image, original_);
  EXPECT_EQ(RestoreOriginal(*store_, entry.id).verdict, Verdict::kRestored);
  EXPECT_EQ(Only(image).state, State::kRestored);
  EXPECT_FALSE(stdfs::exists(entry.kept));
}

TEST_F(HistoryRestoreTest, AConvertedResultGoesWhenTheOriginalIsBack) {
  const std::string image = Compressed("photo.png", ".webp");
  ASSERT_EQ(Names(images_), std::vector<std::string>{"photo.png.webp"});
  const Entry entry = Only(image);
  EXPECT_EQ(entry.resultPath, image + ".webp");

  // Not while another file stands at the image's path.
  WriteFile(image, ToBytes("a new photo of the same name"));
  EXPECT_EQ(RestoreOriginal(*store_, entry.id).verdict, Verdict::kRefused);
  EXPECT_EQ(ReadAll(image + ".webp"), result_);
  stdfs::remove(image);

  EXPECT_EQ(RestoreOriginal(*store_, entry.id).verdict, Verdict::kRestored);
  EXPECT_EQ(ReadAll(image), original_);
  EXPECT_EQ(Names(images_), std::vector<std::string>{"photo.png"});
}

TEST_F(HistoryRestoreTest, ADamagedKeptOriginalIsNeverPutBack) {
  const std::string image = Compressed("photo.jpg");
  const Entry entry = Only(image);
  ASSERT_EQ(::chmod(entry.kept.c_str(), 0644), 0);
  // The kept original shares its bytes with the backup: a new file, not a write into it.
  ReplaceWith(entry.kept, ToBytes("the camera's original bytez"));

  const Outcome outcome = RestoreOriginal(*store_, entry.id);
  EXPECT_EQ(outcome.verdict, Verdict::kFailed);
  EXPECT_NE(outcome.text.find("damaged"), std::string::npos) << outcome.text;
  EXPECT_EQ(ReadAll(image), result_);
  EXPECT_EQ(Names(images_), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(Only(image).state, State::kReplaced);
}

TEST_F(HistoryRestoreTest, ForgetFreesOnlyWhatNoOtherNameHolds) {
  const std::string image = Compressed("photo.jpg");
  const Entry entry = Only(image);

  // The kept original shares its bytes with the backup: forgetting it alone frees nothing.
  auto freed = ForgetEntries(*store_, {entry}, {});
  ASSERT_TRUE(freed.has_value()) << ErrorText(freed);
  EXPECT_EQ(*freed, 0);
  EXPECT_FALSE(stdfs::exists(entry.kept));
  auto left = store_->List({image});
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty()) << "the entry is gone";

  const std::string other = Compressed("other.jpg");
  const Entry second = Only(other);
  std::vector<std::string> backups;
  for (const std::string& name : Names(cache_ + "/backup"))
    backups.push_back(cache_ + "/backup/" + name);
  freed = ForgetEntries(*store_, {second}, backups);
  ASSERT_TRUE(freed.has_value()) << ErrorText(freed);
  // The second original (kept and backed up under two names) and the first one's backup.
  EXPECT_EQ(*freed, static_cast<std::int64_t>(2 * original_.size()));
  EXPECT_TRUE(Names(cache_ + "/backup").empty());
  EXPECT_TRUE(Names(store_->OriginalsFolder()).empty());
  EXPECT_EQ(ReadAll(image), result_);
  EXPECT_EQ(ReadAll(other), result_);
}

}  // namespace
}  // namespace app::history
