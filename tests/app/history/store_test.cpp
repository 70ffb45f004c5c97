// The history's store: what a replacement, a chain of them, a change by someone else and a
// put-back leave in it; paths matched at separators and bound, never spliced into SQL; one service
// per cache folder; what a kill left, settled at the next start; SQLite's failures as errors.
#include "app/history/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/history_support.h"

namespace app::history {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

class HistoryStoreTest : public testing::Test {
 protected:
  HistoryStoreTest() { stdfs::create_directories(images_); }

  std::string Image(const std::string& name, const Bytes& bytes) {
    const std::string path = images_ + "/" + name;
    WriteFile(path, bytes);
    SetFileTimes(path, kOldTimes);
    return path;
  }

  Step Begin(const std::string& image, const std::string& target = "") {
    auto step =
        BeginCompression(*store_, image, cache_ + "/backup", target.empty() ? image : target);
    EXPECT_TRUE(step.has_value()) << ErrorText(step);
    return step.value_or(Step{});
  }

  // One whole in-place compression of `image` into `result`.
  void Compress(const std::string& image, const Bytes& result) {
    Step step = Begin(image);
    ReplaceWith(image, result);
    ASSERT_FALSE(store_->Settle(step));
  }

  Entry Only(const std::string& image) {
    auto listed = store_->List({image});
    EXPECT_TRUE(listed.has_value() && listed->size() == 1u) << ErrorText(listed);
    return listed && listed->size() == 1u ? (*listed)[0] : Entry{};
  }

  std::vector<Entry> All() {
    auto entries = store_->List({});
    EXPECT_TRUE(entries.has_value()) << ErrorText(entries);
    return entries.value_or(std::vector<Entry>{});
  }

  std::set<std::string> KeptFiles() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator(store_->OriginalsFolder(), ec)) {
      names.insert(item.path().string());
    }
    return names;
  }

  TempDir tmp_;
  std::string cache_ = tmp_.File("cache");
  std::string images_ = tmp_.File("images");
  std::unique_ptr<Store> store_ = std::make_unique<Store>(cache_);
  Bytes original_ = ToBytes("the camera's original bytes");
  Bytes result_ = ToBytes("smaller");
};

TEST_F(HistoryStoreTest, AReplacementKeepsTheOriginalWithItsFactsAndRecordsTheResult) {
  const std::string image = Image("photo.jpg", original_);
  ASSERT_EQ(::chmod(image.c_str(), 0640), 0);
  Compress(image, result_);

  const std::vector<Entry> entries = All();
  ASSERT_EQ(entries.size(), 1u);
  const Entry& entry = entries[0];
  EXPECT_EQ(entry.path, image);
  EXPECT_EQ(entry.state, State::kReplaced);
  EXPECT_EQ(entry.original.content, ContentOf(original_));
  EXPECT_EQ(entry.original.mode, 0640u);
  EXPECT_TRUE(SameTime(entry.original.times.modify, kOldTimes.modify));
  EXPECT_TRUE(SameTime(entry.original.times.access, kOldTimes.access));
  EXPECT_EQ(entry.resultPath, image);
  EXPECT_EQ(entry.result, ContentOf(result_));
  EXPECT_GT(entry.firstAt, 0);
  // The kept original is a file of its own in the originals folder, with the original's bytes.
  EXPECT_TRUE(entry.kept.starts_with(store_->OriginalsFolder() + "/")) << entry.kept;
  EXPECT_TRUE(entry.kept.ends_with(".jpg")) << entry.kept;
  EXPECT_EQ(ReadAll(entry.kept), original_);
  EXPECT_EQ(KeptFiles(), std::set<std::string>{entry.kept});
}

// A run that fails, or whose larger result is put back, leaves the image as it was: no entry,
// and its kept file goes.
TEST_F(HistoryStoreTest, AStepThatChangedNothingLeavesNoEntry) {
  const std::string image = Image("photo.jpg", original_);
  Step step = Begin(image);
  ASSERT_EQ(KeptFiles().size(), 1u);
  ASSERT_FALSE(store_->Settle(step));
  EXPECT_TRUE(All().empty());
  EXPECT_TRUE(KeptFiles().empty());
}

TEST_F(HistoryStoreTest, CompressingTheResultAgainKeepsTheFirstOriginal) {
  const std::string image = Image("photo.jpg", original_);
  Compress(image, result_);
  const Bytes second = ToBytes("smallest");
  Compress(image, second);

  const std::vector<Entry> entries = All();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, State::kReplaced);
  EXPECT_EQ(entries[0].original.content, ContentOf(original_));
  EXPECT_EQ(ReadAll(entries[0].kept), original_);
  EXPECT_EQ(entries[0].result, ContentOf(second));
  EXPECT_EQ(KeptFiles().size(), 1u) << "the second run's input is no original";
}

TEST_F(HistoryStoreTest, AFileChangedSinceStartsANewEntryAndTheOlderOriginalStaysKept) {
  const std::string image = Image("photo.jpg", original_);
  Compress(image, result_);
  const Bytes edited = ToBytes("the user's edited photo");
  ReplaceWith(image, edited);
  Compress(image, ToBytes("edited, smaller"));

  const std::vector<Entry> entries = All();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].state, State::kSuperseded);
  EXPECT_EQ(ReadAll(entries[0].kept), original_);
  EXPECT_EQ(entries[1].state, State::kReplaced);
  EXPECT_EQ(ReadAll(entries[1].kept), edited);
  auto live = store_->Live(image);
  ASSERT_TRUE(live.has_value() && *live);
  EXPECT_EQ((*live)->id, entries[1].id);
}

// A put-back (the in-run Restore, a restore from the history) settles from what it left.
TEST_F(HistoryStoreTest, APutBackSettlesFromWhatStandsAtThePath) {
  const Bytes first = ToBytes("first result");
  const Bytes second = ToBytes("second");
  struct Case {
    const char* what;
    bool chain;     // compressed twice
    Bytes putBack;  // what the put-back leaves at the path (empty: it failed, nothing changed)
    State state;    // the entry afterwards
    Bytes result;   // its result afterwards
    bool keptStays;
  };
  const Case cases[] = {
      {"the original back", false, original_, State::kRestored, first, false},
      {"the earlier result back", true, first, State::kReplaced, first, true},
      {"a failed put-back", false, {}, State::kReplaced, first, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image(std::string(c.what) + ".png", original_);
    Compress(image, first);
    if (c.chain) Compress(image, second);
    auto step = store_->BeginPutBack(image);
    ASSERT_TRUE(step.has_value() && *step) << ErrorText(step);
    if (!c.putBack.empty()) ReplaceWith(image, c.putBack);
    ASSERT_FALSE(store_->Settle(**step));
    auto listed = store_->List({image});
    ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
    const Entry& entry = (*listed)[0];
    EXPECT_EQ(entry.state, c.state);
    EXPECT_EQ(entry.result, ContentOf(c.result));
    EXPECT_EQ(!entry.kept.empty(), c.keptStays);
  }
  // Kept files remain exactly for the entries that still keep their original.
  std::set<std::string> named;
  for (const Entry& entry : All()) {
    if (!entry.kept.empty()) named.insert(entry.kept);
  }
  EXPECT_EQ(KeptFiles(), named);
}

TEST_F(HistoryStoreTest, ListMatchesPathsAtSeparators) {
  const std::vector<std::string> names = {"a/b.png", "a/b.png.webp.png", "a/bc/d.png", "ab/e.png",
                                          "a/b/f.png"};
  for (const std::string& name : names) {
    stdfs::create_directories(stdfs::path(images_ + "/" + name).parent_path());
    Compress(Image(name, original_), result_);
  }
  struct Case {
    std::vector<std::string> paths;
    std::set<std::string> found;
  };
  const Case cases[] = {
      {{images_ + "/a"}, {"a/b.png", "a/b.png.webp.png", "a/bc/d.png", "a/b/f.png"}},
      {{images_ + "/a/b"}, {"a/b/f.png"}},
      {{images_ + "/a/b.png"}, {"a/b.png"}},
      {{images_ + "/a/bc", images_ + "/ab"}, {"a/bc/d.png", "ab/e.png"}},
      {{images_ + "/a", images_ + "/a/bc"},
       {"a/b.png", "a/b.png.webp.png", "a/bc/d.png", "a/b/f.png"}},
      {{images_ + "/nothing"}, {}},
      {{"/"}, {names.begin(), names.end()}},
  };
  for (const Case& c : cases) {
    auto listed = store_->List(c.paths);
    ASSERT_TRUE(listed.has_value()) << ErrorText(listed);
    std::set<std::string> found;
    for (const Entry& entry : *listed) found.insert(entry.path.substr(images_.size() + 1));
    EXPECT_EQ(found, c.found) << c.paths[0];
    EXPECT_EQ(listed->size(), found.size()) << "an entry listed twice";
  }
}

// Quotes, SQL and bytes that are not UTF-8 in a path are data, stored and matched as they are.
TEST_F(HistoryStoreTest, PathsAreBoundNeverSpliced) {
  const std::vector<std::string> names = {"it's.png", "x'); DROP TABLE replacement; --.png",
                                          "\xff\xfe latin1 \xe9.png", "100%_.png"};
  for (const std::string& name : names) Compress(Image(name, original_), result_);
  for (const std::string& name : names) {
    auto listed = store_->List({images_ + "/" + name});
    ASSERT_TRUE(listed.has_value()) << ErrorText(listed);
    ASSERT_EQ(listed->size(), 1u) << name;
    EXPECT_EQ((*listed)[0].path, images_ + "/" + name);
  }
  // "%" and "_" are no wildcards either.
  auto listed = store_->List({images_ + "/100%"});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(All().size(), names.size());
}

TEST_F(HistoryStoreTest, OneServicePerCacheFolder) {
  ASSERT_FALSE(store_->Open());
  Store second(cache_);
  const Error refused = second.Open();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Text().find("in use by another service"), std::string_view::npos)
      << refused.Text();
  EXPECT_NE(refused.Text().find("pid " + std::to_string(::getpid())), std::string_view::npos)
      << refused.Text();
  EXPECT_FALSE(second.Locked());
  EXPECT_FALSE(second.List({}).has_value());
  // The first goes on; once it is gone, the folder is free.
  Compress(Image("photo.jpg", original_), result_);
  store_.reset();
  ASSERT_FALSE(second.Open());
  auto listed = second.List({});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
}

// Steps begun and never settled, as a kill leaves them; a kept file whose entry never committed.
TEST_F(HistoryStoreTest, RecoverSettlesWhatAKillLeftFromTheFiles) {
  const std::string replaced = Image("replaced.png", original_);
  const std::string untouched = Image("untouched.png", original_);
  const std::string chained = Image("chained.png", original_);
  Compress(chained, result_);
  Begin(replaced);
  ReplaceWith(replaced, result_);
  Begin(untouched);
  Begin(chained);  // the second run was killed before its result was placed
  // A kept file made for an entry that never committed, one set aside for a deletion that never
  // committed, and one no entry names (a history replaced by hand): only the first goes.
  const std::string orphan = store_->OriginalsFolder() + "/never-committed.png.new";
  WriteFile(orphan, original_);
  const std::string named = Only(chained).kept;
  ASSERT_EQ(::rename(named.c_str(), (named + ".drop").c_str()), 0);
  const std::string stray = store_->OriginalsFolder() + "/kept-by-hand.png";
  WriteFile(stray, original_);
  store_.reset();

  Store next(cache_);
  ASSERT_FALSE(next.Open());
  auto settled = next.Recover();
  ASSERT_TRUE(settled.has_value()) << ErrorText(settled);
  EXPECT_EQ(*settled, 3u);
  auto entries = next.List({});
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, Entry> byPath;
  for (const Entry& entry : *entries) byPath[entry.path] = entry;
  ASSERT_EQ(byPath.size(), 2u) << "the untouched image has no entry";
  EXPECT_EQ(byPath[replaced].state, State::kReplaced);
  EXPECT_EQ(byPath[replaced].result, ContentOf(result_));
  EXPECT_EQ(byPath[chained].state, State::kReplaced);
  EXPECT_EQ(byPath[chained].result, ContentOf(result_));
  EXPECT_FALSE(stdfs::exists(orphan));
  std::set<std::string> kept;
  for (const auto& item : stdfs::directory_iterator(next.OriginalsFolder())) {
    kept.insert(item.path().string());
  }
  EXPECT_EQ(kept, (std::set<std::string>{byPath[replaced].kept, byPath[chained].kept, stray}));
  for (const std::string& file : kept) EXPECT_EQ(ReadAll(file), original_);
  // The images themselves are as the kill left them.
  EXPECT_EQ(ReadAll(replaced), result_);
  EXPECT_EQ(ReadAll(untouched), original_);
}

// Opened without Recover (a service without a cache folder opens its history when first needed):
// a step a kill left on a path is settled when the path is next used, not taken for one under way.
TEST_F(HistoryStoreTest, AStepLeftPendingIsSettledWhenItsPathIsNextUsed) {
  const std::string image = Image("photo.png", original_);
  Begin(image);
  ReplaceWith(image, result_);
  store_ = std::make_unique<Store>(cache_);
  const Bytes second = ToBytes("second");
  Compress(image, second);
  const std::vector<Entry> entries = All();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].state, State::kReplaced);
  EXPECT_EQ(entries[0].original.content, ContentOf(original_));
  EXPECT_EQ(entries[0].result, ContentOf(second));
}

// Something that is no file at a step's target (here a folder where the converted result was to
// go) is neither the original nor a result: the step settles, the path stays usable, and a later
// start's recovery settles what it can.
TEST_F(HistoryStoreTest, AFolderAtTheTargetSettlesAsNeitherOriginalNorResult) {
  const std::string image = Image("photo.png", original_);
  const std::string target = image + ".webp";
  Step step = Begin(image, target);
  stdfs::create_directory(target);
  EXPECT_FALSE(store_->Settle(step));
  EXPECT_EQ(ReadAll(image), original_);

  Begin(image, target);  // killed with the folder still there
  store_.reset();
  Store next(cache_);
  ASSERT_FALSE(next.Open());
  auto settled = next.Recover();
  ASSERT_TRUE(settled.has_value()) << ErrorText(settled);
  EXPECT_EQ(*settled, 1u);
  auto entries = next.List({});
  ASSERT_TRUE(entries.has_value());
  for (const Entry& entry : *entries) EXPECT_NE(entry.state, State::kPending) << entry.path;
}

TEST_F(HistoryStoreTest, SqliteFailuresAreErrorsWithSqlitesText) {
  stdfs::create_directories(cache_);
  WriteFile(cache_ + "/history.db", ToBytes(std::string(4096, 'x')));
  const Error error = store_->Open();
  ASSERT_TRUE(error);
  EXPECT_NE(error.Text().find("file is not a database"), std::string_view::npos) << error.Text();
  EXPECT_NE(error.Text().find(cache_ + "/history.db"), std::string_view::npos) << error.Text();
  // The lock is this store's all the same: the folder is not another service's.
  EXPECT_TRUE(store_->Locked());
  auto step = BeginCompression(*store_, Image("photo.png", original_), cache_ + "/backup",
                               images_ + "/photo.png");
  ASSERT_FALSE(step.has_value());
  EXPECT_NE(ErrorText(step).find("file is not a database"), std::string::npos);
}

}  // namespace
}  // namespace app::history
