// The journal of working files: what Recover does with the leftovers of an operation that was cut
// short, and that it touches nothing else.
#include "app/pipeline/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/pipeline/working_names.h"
#include "support/img_test_support.h"

namespace app::pipeline {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class JournalTest : public testing::Test {
 protected:
  JournalTest() {
    stdfs::create_directories(Dir("images"));
    stdfs::create_directories(Dir("out"));
    WriteFile(image_, ToBytes("the user's photo"));
  }
  std::string Dir(std::string_view name) const { return tmp_.File(name); }

  // An operation that made a working input and a partial output (with an encoder's own
  // temporary beside it), and was then killed.
  JournalEntry KilledRun() {
    const std::string uuid = NewUuid();
    JournalEntry entry{.prefix = uuid,
                       .source = image_,
                       .input = uuid + ".jpg",
                       .folders = {Dir("images"), Dir("out")}};
    EXPECT_TRUE(Remember(cache_, entry).has_value());
    WriteFile(Dir("images/" + uuid + ".jpg"), ToBytes("the user's photo"));
    WriteFile(Dir("out/" + uuid + ".jpg.out"), ToBytes("half a res"));
    WriteFile(Dir("out/" + uuid + ".jpg.out.tmp1234"), ToBytes("enc"));
    return entry;
  }

  TempDir tmp_;
  LogCapture log_;
  std::string cache_ = tmp_.File("cache");
  std::string image_ = tmp_.File("images/photo.jpg");
};

TEST_F(JournalTest, RecoverRemovesTheWorkingFilesOfAKilledRunAndNothingElse) {
  WriteFile(Dir("images/other.jpg"), ToBytes("another photo"));
  WriteFile(Dir("out/photo.jpg"), ToBytes("an earlier complete result"));
  KilledRun();
  KilledRun();

  EXPECT_EQ(Recover(cache_), 6u);
  EXPECT_EQ(Names(Dir("images")), (std::vector<std::string>{"other.jpg", "photo.jpg"}));
  EXPECT_EQ(Names(Dir("out")), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(ToText(ReadAll(image_)), "the user's photo");
  EXPECT_TRUE(Names(cache_ + "/journal").empty());
  EXPECT_NE(log_.Text().find("recover: removed " + Dir("out/")), std::string::npos) << log_.Text();
  // Resolved once: a second start finds nothing.
  EXPECT_EQ(Recover(cache_), 0u);
}

// Whatever happened to the image, a working input that may be its only copy is never deleted.
TEST_F(JournalTest, WorkingInputGoesBackWhenTheImageIsGone) {
  const JournalEntry entry = KilledRun();
  stdfs::remove(image_);
  EXPECT_EQ(Recover(cache_), 3u);
  EXPECT_EQ(ToText(ReadAll(image_)), "the user's photo");
  EXPECT_EQ(Names(Dir("images")), std::vector<std::string>{"photo.jpg"});
  EXPECT_NE(log_.Text().find("moved back to " + image_), std::string::npos) << log_.Text();

  // A folder at the image's path is not the image either: the working input stays where it is.
  const JournalEntry second = KilledRun();
  stdfs::remove(image_);
  stdfs::create_directory(image_);
  Recover(cache_);
  EXPECT_TRUE(stdfs::exists(Dir("images/" + second.input)));
}

// An entry cut short while it was written (no end line) names no file that exists yet; an entry
// with a short prefix would match too much. Both are dropped without touching a file.
TEST_F(JournalTest, DamagedEntriesTouchNothing) {
  stdfs::create_directories(cache_ + "/journal");
  WriteFile(Dir("images/abc.jpg"), ToBytes("x"));
  WriteFile(cache_ + "/journal/cut", ToBytes("prefix YWJj\nsource\n"));
  // "abc" as prefix, a complete entry: far too short to be a run's UUID.
  WriteFile(cache_ + "/journal/short", ToBytes("prefix YWJj\nend \n"));
  EXPECT_EQ(Recover(cache_), 0u);
  EXPECT_EQ(Names(Dir("images")), (std::vector<std::string>{"abc.jpg", "photo.jpg"}));
  EXPECT_TRUE(Names(cache_ + "/journal").empty());
}

TEST_F(JournalTest, CacheTemporariesAreRemovedAndFinishedFilesKept) {
  for (const char* folder : {"backup", "thumbnail"}) {
    stdfs::create_directories(cache_ + "/" + folder);
    WriteFile(cache_ + "/" + folder + "/L2EvYi5qcGc=", ToBytes("done"));
    WriteFile(cache_ + "/" + folder + "/L2EvYi5qcGc=.tmp-" + NewUuid(), ToBytes("half"));
  }
  EXPECT_EQ(Recover(cache_), 2u);
  EXPECT_EQ(Names(cache_ + "/backup"), std::vector<std::string>{"L2EvYi5qcGc="});
  EXPECT_EQ(Names(cache_ + "/thumbnail"), std::vector<std::string>{"L2EvYi5qcGc="});
}

TEST_F(JournalTest, RememberFailsCleanlyWhenTheCacheCannotHoldIt) {
  WriteFile(cache_, ToBytes("a file where the cache folder goes"));
  const auto file =
      Remember(cache_, {.prefix = NewUuid(), .source = image_, .input = "", .folders = {}});
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().Text().find(cache_), std::string::npos) << file.error().Text();
}

}  // namespace
}  // namespace app::pipeline
