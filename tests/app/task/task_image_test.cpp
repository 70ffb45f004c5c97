// The image record on disk: output path rules (with the own folder written in other ways), backup
// names, backup and restore round trips, restores that fail part-way, and CopyFile.
#include "app/task/task_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "app/base/copy_file.h"
#include "app/base/settings.h"
#include "app/pipeline/errors.h"
#include "app/web/compress_choices.h"
#include "support/img_test_support.h"

namespace app::task {
namespace {

using pipeline::errorNoBackup;
using pipeline::errorNotCompressed;

using namespace test_support;
namespace stdfs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::shared_ptr<const pipeline::Choices> Options(const std::string& outputDir,
                                                 const std::string& format) {
  CompressOptions options;
  options.set_output_dir(outputDir);
  options.set_format(format);
  return std::make_shared<const pipeline::Choices>(web::ParseCompressOptions(options).value());
}

// A folder "a" holding the image, a folder "other", a link "link" to "a", and CacheDir pointed at
// "cache" for the life of the fixture.
class TaskImageTest : public testing::Test {
 protected:
  TaskImageTest() : savedCache_(app::base::CacheDir) {
    stdfs::create_directory(tmp_.path() / "a");
    stdfs::create_directory(tmp_.path() / "other");
    stdfs::create_directory_symlink(tmp_.path() / "a", tmp_.path() / "link");
    app::base::CacheDir = tmp_.File("cache");
    original_ = MakeJPEG(16, 12);
    WriteFile(image_, original_);
  }
  ~TaskImageTest() override { app::base::CacheDir = savedCache_; }

  std::string Dir(std::string_view name) const { return tmp_.File(name); }
  std::string BackupFile() const { return tmp_.File("cache/backup/" + BackupName(image_)); }

  // What the pipeline does around an in-place compression: back up, then put the result at the
  // output path (for WebP the source is gone afterwards).
  void CompressInPlace(TaskImage& record) {
    ASSERT_FALSE(record.backup());
    if (record.isReplacingWithDifferentFormat()) {
      WriteFile(record.OutputPath(), ToBytes("webp result"));
      stdfs::remove(record.Path);
    } else {
      WriteFile(record.OutputPath(), ToBytes("smaller"));
    }
    record.IsCompressed = true;
    record.CompressedSize = 7;
  }

  TempDir tmp_;
  std::string savedCache_;
  std::string image_ = tmp_.File("a/c.png");
  Bytes original_;
};

TEST_F(TaskImageTest, PathRules) {
  struct Case {
    std::string outputDir;  // "" for none
    bool replacing;
  };
  const std::string root = tmp_.path().string();
  const std::vector<Case> dirs = {
      {"", true},
      {root + "/a", true},
      {root + "/a/", true},
      {root + "/a/.", true},
      {root + "/other/../a", true},
      {root + "/link", true},
      {root + "/link/", true},
      {root + "/other", false},
      {root + "/missing", false},
  };
  for (const Case& dir : dirs) {
    for (std::string format :
         {"", "webp_lossy", "webp_lossless", "avif", "png", "jpg", "WEBP_LOSSY", "AVIF"}) {
      SCOPED_TRACE("output_dir=\"" + dir.outputDir + "\" format=\"" + format + "\"");
      TaskImage record(image_, 1);
      record.SetOption(Options(dir.outputDir, format));
      bool webp = format == "webp_lossy" || format == "webp_lossless";
      bool avif = format == "avif";
      std::string base = dir.replacing ? image_ : dir.outputDir + "/c.png";
      EXPECT_EQ(record.isReplacing(), dir.replacing);
      EXPECT_EQ(record.OutputPath(), webp ? base + ".webp" : avif ? base + ".avif" : base);
      EXPECT_EQ(record.isReplacingWithDifferentFormat(), dir.replacing && (webp || avif));
      EXPECT_EQ(record.OriginalImagePath(), image_);
      EXPECT_EQ(record.CompressedImagePath(), "");
    }
  }
}

TEST(TaskImagePathRulesLexical, NoFileSystemNeeded) {
  TaskImage a("/a/b/c.PNG", 1);
  a.SetOption(Options("/out", "webp_lossless"));
  EXPECT_EQ(a.OutputPath(), "/out/c.PNG.webp");
  EXPECT_FALSE(a.isReplacing());

  TaskImage b("/a/b/c.png", 1);
  b.SetOption(Options("/a/b", "webp_lossy"));
  EXPECT_TRUE(b.isReplacingWithDifferentFormat());
  EXPECT_EQ(b.OutputPath(), "/a/b/c.png.webp");

  TaskImage relative("a/c.png", 1);
  relative.SetOption(Options("./a/", ""));
  EXPECT_TRUE(relative.isReplacing());
  EXPECT_EQ(relative.OutputPath(), "a/c.png");

  // A record never queued reads as the default request: in place, same name.
  TaskImage c("/a/b/c.png", 1);
  EXPECT_TRUE(c.isReplacing());
  EXPECT_EQ(c.OutputPath(), "/a/b/c.png");
}

TEST(TaskImageBackupName, UrlSafePaddedBase64OfPathBytes) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/pics/ab?c.jpg", "L3BpY3MvYWI_Yy5qcGc="},
      {"/tmp/\xc3\xa9.png", "L3RtcC_DqS5wbmc="},
      {"/fotos/\xe6\x97\xa5\xe6\x9c\xac/\xe7\x8c\xab.jpg", "L2ZvdG9zL-aXpeacrC_njKsuanBn"},
      {"/a/\xff\xfe", "L2Ev__4="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupName(c.path), c.name) << c.path;
  }
}

TEST_F(TaskImageTest, BackupWritesNamedCopyAndCreatesFolder) {
  ASSERT_EQ(::chmod(image_.c_str(), 0600), 0);  // a private photo's backup stays private
  TaskImage record(image_, 1);
  ASSERT_FALSE(stdfs::exists(tmp_.path() / "cache"));
  ASSERT_FALSE(record.backup());
  EXPECT_EQ(record.BackupPath(), BackupFile());
  EXPECT_EQ(ReadAll(BackupFile()), original_);

  EXPECT_EQ(ModeOf(BackupFile()), 0600u);
  // Only the backup is left in the folder: no temporary copy.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Dir("cache/backup")), {}), 1);
}

// A backup a record did not take itself was left by an earlier run and may be the only copy of an
// original (run 1 compressed in place, run 2 compresses the result again): it is kept under an
// older name, and the new record's restore puts back what the new record backed up.
TEST_F(TaskImageTest, EarlierRunsBackupIsKeptAsOlder) {
  TaskImage first_run(image_, 1);
  CompressInPlace(first_run);  // the image is now "smaller"
  TaskImage second_run(image_, 1);
  CompressInPlace(second_run);
  EXPECT_EQ(ReadAll(BackupFile() + ".older-1"), original_);
  EXPECT_EQ(ReadAll(BackupFile()), ToBytes("smaller"));

  // A third run keeps both earlier ones.
  TaskImage third_run(image_, 1);
  CompressInPlace(third_run);
  EXPECT_EQ(ReadAll(BackupFile() + ".older-1"), original_);
  EXPECT_EQ(ReadAll(BackupFile() + ".older-2"), ToBytes("smaller"));

  ASSERT_FALSE(third_run.Restore());
  EXPECT_EQ(ReadAll(image_), ToBytes("smaller"));
  EXPECT_EQ(ReadAll(BackupFile() + ".older-1"), original_);
}

// Base64 of a long path passes the 255-byte name limit: the name becomes a digest, stable and
// distinct per path, and the round trip works for a path the file system takes.
TEST_F(TaskImageTest, LongPathsGetADigestName) {
  const std::string long_name = std::string(240, 'n') + ".jpg";
  const std::string long_image = Dir("a/" + long_name);
  WriteFile(long_image, original_);
  const std::string name = BackupName(long_image);
  EXPECT_EQ(name, "h-" + std::string(name.substr(2)));
  EXPECT_EQ(name.size(), 2u + 64u);
  EXPECT_EQ(name, BackupName(long_image));
  EXPECT_NE(name, BackupName(long_image + "x"));
  EXPECT_LE(BackupName(std::string(150, 'p')).size(), kMaxDerivedName);  // still Base64
  EXPECT_NE(BackupName(std::string(150, 'p')).substr(0, 2), "h-");

  TaskImage record(long_image, 1);
  ASSERT_FALSE(record.backup());
  EXPECT_EQ(ReadAll(Dir("cache/backup/" + name)), original_);
  WriteFile(long_image, ToBytes("smaller"));
  record.IsCompressed = true;
  ASSERT_FALSE(record.Restore());
  EXPECT_EQ(ReadAll(long_image), original_);
}

TEST_F(TaskImageTest, BackupRefusedWhileACompressedRecordHoldsIt) {
  TaskImage record(image_, 1);
  ASSERT_FALSE(record.backup());
  WriteFile(image_, ToBytes("compressed"));
  record.IsCompressed = true;
  EXPECT_EQ(record.backup(), errorBackupPending);
  EXPECT_EQ(ReadAll(BackupFile()), original_);
}

TEST_F(TaskImageTest, BackupTakenAgainAfterAFailedRun) {
  TaskImage record(image_, 1);
  ASSERT_FALSE(record.backup());  // the run then failed: the record stays uncompressed
  ASSERT_FALSE(record.backup());
  EXPECT_EQ(ReadAll(BackupFile()), original_);
  EXPECT_EQ(record.BackupPath(), BackupFile());
}

TEST_F(TaskImageTest, BackupFolderNotCreatableIsReported) {
  WriteFile(tmp_.File("cache"), ToBytes("a file where the folder goes"));
  TaskImage record(image_, 1);
  EXPECT_TRUE(record.backup());
  EXPECT_EQ(record.BackupPath(), "");
}

TEST_F(TaskImageTest, RestoreRoundTrips) {
  const std::string root = tmp_.path().string();
  struct Case {
    std::string name, outputDir, format;
  } cases[] = {
      {"same format in place", "", ""},
      {"webp in place", "", "webp_lossy"},
      {"own folder through a link", root + "/link", ""},
      {"webp through a link", root + "/link/", "webp_lossless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(image_, original_);
    TaskImage record(image_, static_cast<std::int64_t>(original_.size()));
    record.SetOption(Options(c.outputDir, c.format));
    CompressInPlace(record);
    EXPECT_EQ(record.OriginalImagePath(), BackupFile());
    EXPECT_EQ(record.CompressedImagePath(), record.OutputPath());

    ASSERT_FALSE(record.Restore());
    EXPECT_EQ(ReadAll(image_), original_);
    EXPECT_FALSE(stdfs::exists(BackupFile()));
    EXPECT_FALSE(stdfs::exists(image_ + ".webp"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(Dir("a")), {}), 1);  // nothing beside it
    EXPECT_EQ(record.BackupPath(), "");
    EXPECT_FALSE(record.IsCompressed);
    EXPECT_EQ(record.CompressedSize, 0);
    EXPECT_EQ(record.OriginalImagePath(), image_);
    EXPECT_EQ(record.Option()->format, Options("", c.format)->format);
  }
}

TEST_F(TaskImageTest, RestoreFromOtherFolderDeletesOnlyTheOutput) {
  TaskImage record(image_, 1);
  record.SetOption(Options(Dir("other"), "webp_lossy"));
  WriteFile(Dir("other/c.png.webp"), ToBytes("webp"));
  record.IsCompressed = true;
  EXPECT_EQ(record.OriginalImagePath(), image_);
  EXPECT_EQ(record.CompressedImagePath(), Dir("other/c.png.webp"));
  ASSERT_FALSE(record.Restore());
  EXPECT_FALSE(stdfs::exists(Dir("other/c.png.webp")));
  EXPECT_EQ(ReadAll(image_), original_);
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "cache"));
  EXPECT_FALSE(record.IsCompressed);
  // The output already gone is no error.
  record.IsCompressed = true;
  EXPECT_FALSE(record.Restore());
}

TEST_F(TaskImageTest, FixedErrors) {
  TaskImage record(image_, 1);
  EXPECT_EQ(record.Restore(), errorNotCompressed);
  EXPECT_EQ(record.unbackup(), errorNoBackup);
  EXPECT_EQ(ReadAll(image_), original_);
}

TEST_F(TaskImageTest, FailedCopyBackKeepsBackupAndRecord) {
  TaskImage record(image_, 1);
  record.SetOption(Options("", "webp_lossy"));
  CompressInPlace(record);
  // A folder where the image goes: the copy-back can be written but not renamed into place.
  stdfs::create_directory(image_);

  Error error = record.Restore();
  ASSERT_TRUE(error);
  EXPECT_NE(error.Text().find(image_), std::string_view::npos) << error.Text();
  EXPECT_TRUE(record.IsCompressed);
  EXPECT_EQ(record.BackupPath(), BackupFile());
  EXPECT_EQ(ReadAll(BackupFile()), original_);
  EXPECT_EQ(ReadAll(image_ + ".webp"), ToBytes("webp result"));  // not deleted
  EXPECT_EQ(record.OriginalImagePath(), BackupFile());
  EXPECT_EQ(record.backup(), errorBackupPending);
  EXPECT_EQ(ReadAll(BackupFile()), original_);
  // The copy is gone, and so is its journal entry.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Dir("a")), {}), 2);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Dir("cache/journal")), {}), 0);

  // Once the way is clear a later restore succeeds.
  stdfs::remove(image_);
  ASSERT_FALSE(record.Restore());
  EXPECT_EQ(ReadAll(image_), original_);
  EXPECT_FALSE(stdfs::exists(image_ + ".webp"));
  EXPECT_FALSE(stdfs::exists(BackupFile()));
}

TEST_F(TaskImageTest, CopyBackIntoRemovedFolderKeepsBackup) {
  TaskImage record(image_, 1);
  CompressInPlace(record);
  stdfs::remove_all(tmp_.path() / "a");
  EXPECT_TRUE(record.unbackup());
  EXPECT_EQ(record.BackupPath(), BackupFile());
  EXPECT_EQ(ReadAll(BackupFile()), original_);
  EXPECT_TRUE(record.Restore());
  EXPECT_TRUE(record.IsCompressed);
}

TEST_F(TaskImageTest, PermissionBitsKept) {
  for (std::string format : {"", "webp_lossless"}) {
    SCOPED_TRACE("format=\"" + format + "\"");
    WriteFile(image_, original_);
    // 0666 would come out 0644 under the usual umask if the bits were not set explicitly.
    ASSERT_EQ(::chmod(image_.c_str(), 0666), 0);
    TaskImage record(image_, 1);
    record.SetOption(Options("", format));
    CompressInPlace(record);
    if (format.empty()) {
      ASSERT_EQ(::chmod(image_.c_str(), 0640), 0);  // the result's own bits
    }
    ASSERT_FALSE(record.Restore());
    EXPECT_EQ(ModeOf(image_), format.empty() ? 0640u : 0666u);
  }
}

TEST(TaskImageIds, UniqueAndIncreasingAcrossThreads) {
  TaskImage first("/x", 0);
  TaskImage second("/x", 0);
  EXPECT_EQ(second.ID, first.ID + 1);

  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(TaskImage::NewTaskImage("/y", 0)->ID);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : ids) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), second.ID + 1);
  EXPECT_EQ(*all.rbegin(), second.ID + kThreads * kEach);
  EXPECT_EQ(TaskImage("/z", 0).ID, second.ID + kThreads * kEach + 1);
}

class CopyFileTest : public testing::Test {
 protected:
  CopyFileTest() : savedMask_(::umask(022)) {}
  ~CopyFileTest() override { ::umask(savedMask_); }
  TempDir tmp_;
  mode_t savedMask_;
};

TEST_F(CopyFileTest, CreatesMissingFoldersAndFile) {
  WriteFile(tmp_.File("src"), ToBytes("bytes"));
  std::string dst = tmp_.File("x/y/dst");
  ASSERT_FALSE(app::base::CopyFile(tmp_.File("src"), dst));
  EXPECT_EQ(ReadAll(dst), ToBytes("bytes"));
  EXPECT_EQ(ModeOf(tmp_.File("x")), 0755u);
  EXPECT_EQ(ModeOf(tmp_.File("x/y")), 0755u);
  EXPECT_EQ(ModeOf(dst), 0755u);
}

TEST_F(CopyFileTest, TruncatesLongerFileAndKeepsItsBits) {
  WriteFile(tmp_.File("src"), ToBytes("short"));
  WriteFile(tmp_.File("dst"), ToBytes("a much longer old content"));
  ASSERT_EQ(::chmod(tmp_.File("dst").c_str(), 0600), 0);
  ASSERT_FALSE(app::base::CopyFile(tmp_.File("src"), tmp_.File("dst")));
  EXPECT_EQ(ReadAll(tmp_.File("dst")), ToBytes("short"));
  EXPECT_EQ(ModeOf(tmp_.File("dst")), 0600u);
}

TEST_F(CopyFileTest, Failures) {
  Error missing = app::base::CopyFile(tmp_.File("nope"), tmp_.File("d/dst"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "open " + tmp_.File("nope") + ": no such file or directory");
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "d"));  // the source is opened first

  WriteFile(tmp_.File("src"), ToBytes("x"));
  WriteFile(tmp_.File("file"), ToBytes("not a folder"));
  EXPECT_TRUE(app::base::CopyFile(tmp_.File("src"), tmp_.File("file/dst")));
  EXPECT_TRUE(app::base::CopyFile(tmp_.File("src"), tmp_.path().string()));  // a folder
}

}  // namespace
}  // namespace app::task
