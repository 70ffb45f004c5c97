// The thumbnail of a managed image on disk: where it is written and with which bits, that it is
// made once (also for two first requests at once), shows the untouched image after an in-place
// compression and after a restore that came while it waited, does not wait for the record's
// lock, and that a failure or a removal leaves neither a file nor a path behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/base/settings.h"
#include "app/image/codec/decode.h"
#include "app/image/thumbnail/thumbnail.h"
#include "app/task/task_image.h"
#include "support/img_test_support.h"

namespace app::task {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using app::image::thumbnail::ThumbnailSource;
namespace stdfs = std::filesystem;

// CacheDir points at a cache folder that does not exist yet; umask 022 while alive.
class ThumbnailPathTest : public testing::Test {
 protected:
  ThumbnailPathTest() : savedCache_(app::base::CacheDir), savedMask_(::umask(022)) {
    app::base::CacheDir = tmp_.File("cache/nested");
    stdfs::create_directory(tmp_.path() / "pics");
  }
  ~ThumbnailPathTest() override {
    app::base::CacheDir = savedCache_;
    ::umask(savedMask_);
  }

  std::string Image(const std::string& name, const Bytes& bytes) {
    const std::string path = tmp_.File("pics/" + name);
    WriteFile(path, bytes);
    return path;
  }
  std::string Folder() const { return tmp_.File("cache/nested/thumbnail"); }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(Folder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir tmp_;

 private:
  std::string savedCache_;
  mode_t savedMask_;
};

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST_F(ThumbnailPathTest, FirstRequestWritesAPngUnderTheBackupName) {
  const std::string path = Image("ab?c.png", MakePNG(200, 100));
  auto record = TaskImage::NewTaskImage(path, 1);
  const auto got = record->ThumbnailImagePath();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Folder() + "/" + BackupName(path));
  EXPECT_EQ(record->ThumbnailPath(), *got);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{BackupName(path)}) << "no temporary left";
  EXPECT_EQ(StatOf(*got).st_mode & 07777, 0644u);
  const Bytes png = ReadAll(*got);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(ToText(std::span(png).first(8)), "\x89PNG\r\n\x1a\n");
  const auto decoded = app::image::codec::DecodeImage(png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 120);
  EXPECT_EQ(decoded->height, 60);
}

TEST_F(ThumbnailPathTest, SecondRequestReturnsTheSamePathWithoutMakingItAgain) {
  const std::string path = Image("photo.jpg", MakeJPEG(300, 200));
  auto record = TaskImage::NewTaskImage(path, 1);
  const auto first = record->ThumbnailImagePath();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const struct stat before = StatOf(*first);
  // A new thumbnail could not be made from this any more, and would be a new file (new inode).
  WriteFile(path, MakeBMP(4, 4));
  const auto second = record->ThumbnailImagePath();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(StatOf(*second).st_ino, before.st_ino);
}

TEST_F(ThumbnailPathTest, FailureLeavesNoFileAndTheNextRequestTriesAgain) {
  const std::string path = Image("picture.png", MakeBMP(8, 8));
  auto record = TaskImage::NewTaskImage(path, 1);
  const auto bmp = record->ThumbnailImagePath();
  ASSERT_FALSE(bmp.has_value());
  EXPECT_EQ(bmp.error().Text(), "image: unknown format");
  EXPECT_EQ(record->ThumbnailPath(), "");
  EXPECT_TRUE(FolderEntries().empty());

  Bytes huge = ToBytes("\x89PNG\r\n\x1a\n");
  Bytes ihdr;
  AppendBE32(ihdr, 5121);
  AppendBE32(ihdr, 5120);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  const Bytes chunk = MakeChunk("IHDR", ihdr);
  huge.insert(huge.end(), chunk.begin(), chunk.end());
  WriteFile(path, huge);
  const auto too_large = record->ThumbnailImagePath();
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), app::image::thumbnail::ErrNoThumbnail);
  EXPECT_EQ(record->ThumbnailPath(), "");
  EXPECT_TRUE(FolderEntries().empty());

  WriteFile(path, MakePNG(20, 10));
  const auto retried = record->ThumbnailImagePath();
  ASSERT_TRUE(retried.has_value()) << retried.error().Text();
  EXPECT_EQ(FolderEntries().size(), 1u);
}

TEST_F(ThumbnailPathTest, UnwritableCacheLeavesNoPath) {
  WriteFile(tmp_.File("cache"), ToBytes("a file where the cache folder should be"));
  auto record = TaskImage::NewTaskImage(Image("a.png", MakePNG(20, 10)), 1);
  const auto got = record->ThumbnailImagePath();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(record->ThumbnailPath(), "");
}

TEST_F(ThumbnailPathTest, InPlaceCompressedImageShowsTheUntouchedOriginal) {
  const std::string path = Image("shot.png", MakePNG(100, 80));
  auto record = TaskImage::NewTaskImage(path, 1);
  // What an in-place compression leaves: the original in the backup, a result at the path.
  ASSERT_FALSE(record->backup());
  WriteFile(path, MakePNG(60, 40));
  record->IsCompressed = true;
  ASSERT_NE(record->OriginalImagePath(), path);

  const auto got = record->ThumbnailImagePath();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto decoded = app::image::codec::DecodeImage(ReadAll(*got));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 100);
  EXPECT_EQ(decoded->height, 80);
}

// A compression or restore of the record holds its lock: the thumbnail is made all the same, from
// the untouched image.
TEST_F(ThumbnailPathTest, AnsweredWhileTheRecordIsBusy) {
  auto record = TaskImage::NewTaskImage(Image("busy.png", MakePNG(30, 20)), 1);
  app::base::MutexLock busy(record->Mutex());
  auto pending = std::async(std::launch::async, [&record] { return record->ThumbnailImagePath(); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto got = pending.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto decoded = app::image::codec::DecodeImage(ReadAll(*got));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 30);
  EXPECT_EQ(decoded->height, 20);
}

// A thumbnail pool of one thread, held by a job of the test's until Release: thumbnails asked
// for meanwhile wait in its queue.
class HeldPool {
 public:
  HeldPool() {
    blocker_ = maker_.Make({.open = [this]() -> std::expected<ThumbnailSource, Error> {
                              started_ = true;
                              while (!released_) std::this_thread::sleep_for(1ms);
                              return std::unexpected(Error::New("blocker"));
                            },
                            .store = {}});
    while (!started_) std::this_thread::sleep_for(1ms);
  }
  ~HeldPool() { Release(); }
  void Release() {
    released_ = true;
    blocker_.wait();
  }
  ThumbnailMaker& maker() { return maker_; }

 private:
  ThumbnailMaker maker_{{.threads = 1, .memory = kThumbnailMemoryBudget, .queue = 16}};
  std::atomic<bool> started_{false};
  std::atomic<bool> released_{false};
  std::shared_future<ThumbnailMaker::Result> blocker_;
};

TEST_F(ThumbnailPathTest, TwoFirstRequestsMakeItOnceAndGetTheSameFile) {
  const std::string path = Image("twice.png", MakePNG(200, 100));
  auto record = TaskImage::NewTaskImage(path, 1);
  HeldPool pool;
  auto first = record->StartThumbnail(pool.maker());
  auto second = record->StartThumbnail(pool.maker());
  EXPECT_EQ(pool.maker().Waiting(), 1u) << "one job for both requests";
  pool.Release();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(b, a);
  EXPECT_EQ(record->ThumbnailPath(), *a);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{BackupName(path)});
  // Made: later requests are answered from the record, the pool sees nothing.
  auto third = record->StartThumbnail(pool.maker());
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(third.get(), a);
}

TEST_F(ThumbnailPathTest, RemovalBeforeTheMakingLeavesNoFile) {
  auto record = TaskImage::NewTaskImage(Image("gone.png", MakePNG(30, 30)), 1);
  HeldPool pool;
  auto pending = record->StartThumbnail(pool.maker());
  record->DiscardFiles();  // the record left the manager while its thumbnail waits
  pool.Release();
  EXPECT_EQ(pending.get().error(), errorImageRemoved);
  EXPECT_EQ(record->ThumbnailPath(), "");
  EXPECT_TRUE(FolderEntries().empty());
}

// The untouched image is looked for when the job starts, not when it was asked for: a restore in
// between has put it back at its path and deleted the backup.
TEST_F(ThumbnailPathTest, RestoreBeforeTheMakingShowsTheImageBackAtItsPath) {
  const std::string path = Image("restored.png", MakePNG(100, 80));
  auto record = TaskImage::NewTaskImage(path, 1);
  ASSERT_FALSE(record->backup());
  WriteFile(path, MakePNG(60, 40));  // the in-place result
  record->IsCompressed = true;
  const std::string backup = record->BackupPath();
  HeldPool pool;
  auto pending = record->StartThumbnail(pool.maker());
  ASSERT_FALSE(record->Restore());
  ASSERT_FALSE(stdfs::exists(backup));
  pool.Release();
  const auto got = pending.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const auto decoded = app::image::codec::DecodeImage(ReadAll(*got));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 100);
  EXPECT_EQ(decoded->height, 80);
}

}  // namespace
}  // namespace app::task
