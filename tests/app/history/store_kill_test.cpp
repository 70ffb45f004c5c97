// The history across SIGKILL: a child process compresses, puts back and restores images through
// the store in a loop and is killed at a random moment, again and again on the same cache folder.
// After each kill the next start's recovery (the journal's, then the history's) must find every
// entry whole or absent: no step left pending, every kept original present with the original's
// bytes, no kept file without its entry, every image either its original or the result its live
// entry names, and nothing beside the images.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "app/history/restore.h"
#include "app/pipeline/journal.h"
#include "support/history_support.h"

namespace app::history {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

constexpr int kImages = 4;
constexpr int kRounds = 25;

std::string ImageName(int i) { return "image-" + std::to_string(i) + ".png"; }

Bytes OriginalOf(int i) { return ToBytes("original bytes of image " + std::to_string(i)); }

// The child's loop: never returns; ends with _exit(3) if anything fails on its side.
[[noreturn]] void WorkUntilKilled(const std::string& cache, const std::string& images,
                                  unsigned seed) {
  std::mt19937 random(seed);
  Store store(cache);
  if (store.Open()) ::_exit(3);
  for (int n = 0;; ++n) {
    const int i = static_cast<int>(random() % kImages);
    const std::string image = images + "/" + ImageName(i);
    auto live = store.Live(image);
    if (!live) ::_exit(3);
    const unsigned action = random() % 10;
    if (!*live || action < 5) {
      // A compression in place; now and then one whose result is put back (larger) or never made.
      auto step = BeginCompression(store, image, cache + "/backup", image);
      if (!step) ::_exit(3);
      if (action != 4) {
        const std::string result = "result " + std::to_string(n) + std::string(random() % 64, 'r');
        ReplaceWith(image, ToBytes(result));
      }
      if (store.Settle(*step)) ::_exit(3);
    } else if (action < 8) {
      // A restore from the history, as a later run does it.
      const Outcome outcome = RestoreOriginal(store, (*live)->id);
      if (outcome.verdict != Verdict::kRestored) ::_exit(4);
    } else {
      // The in-run Restore: the original copied back from the backup.
      auto step = store.BeginPutBack(image);
      if (!step || !*step) ::_exit(3);
      ReplaceWith(image, OriginalOf(i));
      if (store.Settle(**step)) ::_exit(3);
    }
  }
}

TEST(HistoryKillTest, AnEntryIsWholeOrAbsentAfterAKillAtAnyMoment) {
  const char* given = std::getenv("HISTORY_KILL_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                         : static_cast<unsigned>(std::random_device()());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set HISTORY_KILL_SEED to repeat)");
  std::mt19937 random(seed);
  TempDir tmp;
  const std::string cache = tmp.File("cache");
  const std::string images = tmp.File("images");
  stdfs::create_directories(images);
  std::set<std::string> names;
  for (int i = 0; i < kImages; ++i) {
    WriteFile(images + "/" + ImageName(i), OriginalOf(i));
    names.insert(ImageName(i));
  }

  std::size_t settledAfterKills = 0;
  int replacedSeen = 0;
  int originalSeen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const unsigned childSeed = static_cast<unsigned>(random());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) WorkUntilKilled(cache, images, childSeed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 120));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own with status " << status;

    // The next start: the journal first, then the history.
    pipeline::Recover(cache);
    Store store(cache);
    ASSERT_FALSE(store.Open());
    auto settled = store.Recover();
    ASSERT_TRUE(settled.has_value()) << ErrorText(settled);
    settledAfterKills += *settled;

    auto entries = store.List({});
    ASSERT_TRUE(entries.has_value()) << ErrorText(entries);
    std::set<std::string> named;
    for (const Entry& entry : *entries) {
      EXPECT_NE(entry.state, State::kPending) << entry.path;
      const int i = std::stoi(entry.path.substr(entry.path.rfind('-') + 1));
      if (!entry.kept.empty()) {
        named.insert(entry.kept);
        EXPECT_EQ(ReadAll(entry.kept), OriginalOf(i)) << "the kept original of " << entry.path;
      }
      EXPECT_EQ(entry.original.content, ContentOf(OriginalOf(i))) << entry.path;
    }
    std::set<std::string> keptFiles;
    std::error_code ec;
    for (const auto& item : stdfs::directory_iterator(store.OriginalsFolder(), ec)) {
      keptFiles.insert(item.path().string());
    }
    EXPECT_EQ(keptFiles, named) << "kept files without an entry, or entries without their file";

    for (int i = 0; i < kImages; ++i) {
      const std::string image = images + "/" + ImageName(i);
      auto live = store.Live(image);
      ASSERT_TRUE(live.has_value()) << ErrorText(live);
      const Bytes now = ReadAll(image);
      if (*live) {
        EXPECT_EQ(ContentOf(now), (*live)->result) << image << " is not its entry's result";
        EXPECT_FALSE((*live)->kept.empty());
        ++replacedSeen;
      } else {
        EXPECT_EQ(now, OriginalOf(i)) << image << " has no live entry and is not its original";
        ++originalSeen;
      }
    }
    // Beside the images only what the test's own writer may leave (its temporary name).
    for (const auto& item : stdfs::directory_iterator(images)) {
      const std::string name = item.path().filename().string();
      if (name.ends_with(".tmp-test")) {
        stdfs::remove(item.path());
        continue;
      }
      EXPECT_TRUE(names.contains(name)) << "left beside the images: " << name;
    }
    if (HasFailure()) return;
  }
  // The kills landed in the middle of steps and in both states of an image.
  EXPECT_GT(settledAfterKills, 0u);
  EXPECT_GT(replacedSeen, 0);
  EXPECT_GT(originalSeen, 0);
}

}  // namespace
}  // namespace app::history
