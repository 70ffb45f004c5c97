// The task manager with stand-in encoders: registration by folder scan, the queue operations,
// workers with their hooks and slots, and what Remove and Restore do to files on disk, including
// while a compression runs.
#include "app/task/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/base/settings.h"
#include "app/image/codec/decode.h"
#include "app/pipeline/errors.h"
#include "app/web/compress_choices.h"
#include "support/img_test_support.h"
#include "support/run_in_child.h"
#include "support/special_files.h"

namespace app::task {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(SlotCountTest, OneLessThanTheCpusButAtLeastOne) {
  std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 3}, {8, 7}};
  for (auto [cpus, slots] : cases) EXPECT_EQ(SlotCount(cpus), slots) << cpus;
  EXPECT_GE(LogicalCpus(), 1);
}

struct Event {
  std::uint64_t id;
  std::string what;  // "start", "success" or the failure text
  std::int64_t compressedSize;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.id << " " << e.what << " " << e.compressedSize << "}";
}

class ManagerTest : public testing::Test {
 protected:
  explicit ManagerTest(int slots = 1)
      : manager_(slots, bin_.Path()), savedCache_(app::base::CacheDir) {
    app::base::CacheDir = cache_.path().string();
    manager_.OnCompressStart = [this](const auto& image) { Record({image->ID, "start", 0}); };
    manager_.OnCompressSuccess = [this](const auto& image) {
      Record({image->ID, "success", image->CompressedSize});
    };
    manager_.OnCompressFailed = [this](const auto& image, const Error& error) {
      Record({image->ID, std::string(error.Text()), 0});
    };
  }
  ~ManagerTest() override { app::base::CacheDir = savedCache_; }

  void Record(Event event) {
    std::lock_guard lock(eventsMutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> Events() {
    std::lock_guard lock(eventsMutex_);
    return events_;
  }
  void WaitForEvents(std::size_t n) {
    for (int i = 0; i < 1000 && Events().size() < n; ++i) std::this_thread::sleep_for(5ms);
  }

  // cjpeg stand-in: prints `output` as its JPEG. With `gated`, it first announces itself by
  // creating "<bin>/started-<n>" and waits for "<bin>/gate".
  void StubCjpeg(const Bytes& output, bool gated = false) {
    WriteFile(bin_.File("result.jpg"), output);
    std::string wait = gated ? "touch \"" + bin_.File("started") + "-$$\"\nwhile [ ! -e '" +
                                   bin_.File("gate") + "' ]; do sleep 0.01; done\n"
                             : "";
    bin_.Stub("cjpeg-mod", wait + "cat '" + bin_.File("result.jpg") + "'");
  }
  int Started() {
    int n = 0;
    for (const auto& entry : stdfs::directory_iterator(bin_.File(""))) {
      n += entry.path().filename().string().starts_with("started-");
    }
    return n;
  }
  void WaitStarted(int n) {
    for (int i = 0; i < 4000 && Started() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(Started(), n);
  }
  void OpenGate() { WriteFile(bin_.File("gate"), {}); }

  // Whether `call`, run on a thread of its own, returns within a few seconds. If it does not,
  // `unblock` releases whatever it waits for, so that the test fails instead of hanging.
  static bool ReturnsPromptly(const std::function<void()>& call,
                              const std::function<void()>& unblock) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(5s) == std::future_status::ready) return true;
    unblock();
    return false;
  }

  std::shared_ptr<TaskImage> AddImage(const std::string& name, const Bytes& bytes) {
    std::string path = images_.File(name);
    WriteFile(path, bytes);
    auto added = manager_.Include(nullptr, {path});
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? nullptr : added[0];
  }

  static std::shared_ptr<const pipeline::Choices> Options(std::string outputDir = "",
                                                          std::string format = "") {
    CompressOptions options;
    options.set_output_dir(outputDir);
    options.set_format(format);
    return Parsed(options);
  }
  static std::shared_ptr<const pipeline::Choices> Parsed(const CompressOptions& options) {
    return std::make_shared<const pipeline::Choices>(web::ParseCompressOptions(options).value());
  }

  std::string Backup(const TaskImage& image) {
    return cache_.File("backup/" + BackupName(image.Path));
  }

  TempDir images_;
  TempDir cache_;
  StubBinDir bin_;
  LogCapture log_;
  std::mutex eventsMutex_;
  std::vector<Event> events_;
  TaskManager manager_;  // destroyed first: waits for its workers

 private:
  std::string savedCache_;
};

TEST_F(ManagerTest, IncludeRegistersNewPathsInByteOrderAndReportsEveryName) {
  for (auto name : {"a.PNG", "b.jpeg", "c.txt", "d.webp", ".e.gif", "sub/f.jpg"}) {
    stdfs::create_directories((images_.path() / name).parent_path());
    WriteFile(images_.File(name), ToBytes("img"));
  }
  std::string root = images_.path().string();
  std::vector<std::string> names;
  NameSink sink = [&](const std::string& name) { names.push_back(name); };

  auto first = manager_.Include(&sink, {root, root});
  std::vector<std::string> paths;
  for (const auto& image : first) paths.push_back(image->Path);
  EXPECT_EQ(paths, (std::vector<std::string>{root + "/.e.gif", root + "/a.PNG", root + "/b.jpeg",
                                             root + "/sub/f.jpg"}));
  // Every name twice (the folder was given twice), every image registered once, ids in order.
  std::vector<std::string> once = {".e.gif", "a.PNG", "b.jpeg", "f.jpg"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(names, twice);
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i]->ID, first[i - 1]->ID + 1);
  EXPECT_EQ(first[1]->OriginalSize, 3);
  EXPECT_EQ(manager_.GetImage(first[2]->ID), first[2]);

  // Again: every name again, nothing new; a new file gets the next id.
  names.clear();
  EXPECT_TRUE(manager_.Include(&sink, {root}).empty());
  EXPECT_EQ(names, once);
  WriteFile(images_.File("g.gif"), ToBytes("x"));
  auto later = manager_.Include(nullptr, {root, images_.File("missing")});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_GT(later[0]->ID, first.back()->ID);
  EXPECT_EQ(manager_.GetImage(later[0]->ID + 1000), nullptr);
}

TEST_F(ManagerTest, IncludeRegistersRegularFilesOnlyAndNoReaderWaitsOnAFifo) {
  WriteFile(images_.File("a.jpg"), MakeJPEG(32, 24));
  WriteFile(images_.File("b.png"), MakePNG(16, 16));
  MakeFifo(images_.File("fifo.jpg"));
  stdfs::create_symlink(images_.File("a.jpg"), images_.File("link.jpg"));
  const std::string root = images_.path().string();
  std::vector<std::string> names;
  NameSink sink = [&](const std::string& name) { names.push_back(name); };
  std::vector<std::shared_ptr<TaskImage>> added;
  ExpectReturnsWithoutWriter(images_.File("fifo.jpg"), "Include",
                             [&] { added = manager_.Include(&sink, {root}); });
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0]->Path, root + "/a.jpg");
  EXPECT_EQ(added[1]->Path, root + "/b.png");
  EXPECT_EQ(added[2]->Path, root + "/link.jpg");
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.png", "link.jpg"}));
  for (const auto& image : {added[0], added[2]}) {
    auto thumbnail = image->ThumbnailImagePath();
    EXPECT_TRUE(thumbnail) << image->Path << ": " << ErrorText(thumbnail);
  }

  // A registered image replaced by a FIFO before its thumbnail was made: the thumbnail and the
  // compression fail at once, saying why.
  stdfs::remove(images_.File("b.png"));
  MakeFifo(images_.File("b.png"));
  const std::string notRegular = "open " + root + "/b.png: not a regular file";
  ExpectReturnsWithoutWriter(images_.File("b.png"), "thumbnail", [&] {
    EXPECT_EQ(ErrorText(added[1]->ThumbnailImagePath()), notRegular);
  });
  manager_.Start();
  manager_.Compress({added[1]->ID}, Options());
  ExpectReturnsWithoutWriter(images_.File("b.png"), "compression", [&] { manager_.WaitIdle(); });
  EXPECT_EQ(Events().back(), (Event{added[1]->ID, notRegular, 0}));
}

// The scan's name sink stands still in the middle of the walk; meanwhile the other operations
// must answer, and the scan then registers exactly what it would have.
TEST_F(ManagerTest, OperationsAnswerWhileAnIncludeWalks) {
  auto other = AddImage("other.jpg", MakeJPEG(8, 8));
  auto removed = AddImage("removed.jpg", MakeJPEG(8, 8));
  TempDir big;
  for (auto name : {"c.jpg", "a.jpg", "sub/b.png", "d.gif"}) {
    stdfs::create_directories((big.path() / name).parent_path());
    WriteFile(big.File(name), ToBytes("img"));
  }
  std::promise<void> walking;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag releasedOnce;
  auto unblock = [&] { std::call_once(releasedOnce, [&] { release.set_value(); }); };
  std::vector<std::string> names;
  NameSink sink = [&](const std::string& name) {
    if (names.empty()) {
      walking.set_value();
      released.wait();
    }
    names.push_back(name);
  };
  auto scan = std::async(std::launch::async,
                         [&] { return manager_.Include(&sink, {big.path().string()}); });
  walking.get_future().wait();

  EXPECT_TRUE(ReturnsPromptly([&] { manager_.Compress({other->ID}, Options()); }, unblock));
  EXPECT_TRUE(ReturnsPromptly([&] { manager_.Remove({removed->ID}); }, unblock));
  EXPECT_TRUE(ReturnsPromptly([&] { manager_.Restore({other->ID}); }, unblock));
  EXPECT_EQ(manager_.GetImage(removed->ID), nullptr);
  unblock();

  auto added = scan.get();
  const std::string root = big.path().string();
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0]->Path, root + "/a.jpg");
  EXPECT_EQ(added[1]->Path, root + "/c.jpg");
  EXPECT_EQ(added[2]->Path, root + "/d.gif");
  EXPECT_EQ(added[3]->Path, root + "/sub/b.png");
  for (std::size_t i = 1; i < added.size(); ++i) EXPECT_EQ(added[i]->ID, added[i - 1]->ID + 1);
  EXPECT_GT(added[0]->ID, removed->ID);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "c.jpg", "d.gif", "b.png"}));
  // Found again while registered by someone else meanwhile: not registered twice.
  EXPECT_TRUE(manager_.Include(nullptr, {root}).empty());
}

// A restore waiting for the running compression of its record holds only that record: the other
// operations answer meanwhile, and the restore ends once the compression has.
TEST_F(ManagerTest, OperationsAnswerWhileARestoreWaitsForABusyRecord) {
  const Bytes original = MakeJPEG(64, 48);
  StubCjpeg(MakeJPEG(4, 4), /*gated=*/true);
  auto busy = AddImage("busy.jpg", original);
  auto other = AddImage("other.jpg", MakeJPEG(8, 8));
  auto removed = AddImage("removed.jpg", MakeJPEG(8, 8));
  manager_.Start();
  manager_.Compress({busy->ID}, Options());
  ASSERT_NO_FATAL_FAILURE(WaitStarted(1));

  auto restore = std::async(std::launch::async, [&] { return manager_.Restore({busy->ID}); });
  // Time for the restore to reach the record's lock; were it early or late, nothing below could
  // pass wrongly, only less is tested.
  std::this_thread::sleep_for(200ms);
  const auto openGate = [this] { OpenGate(); };
  EXPECT_TRUE(ReturnsPromptly([&] { manager_.Remove({removed->ID}); }, openGate));
  EXPECT_TRUE(ReturnsPromptly([&] { manager_.Compress({other->ID}, Options()); }, openGate));
  EXPECT_TRUE(ReturnsPromptly(
      [&] { EXPECT_TRUE(manager_.Include(nullptr, {images_.File("missing.jpg")}).empty()); },
      openGate));
  EXPECT_EQ(restore.wait_for(0s), std::future_status::timeout);  // the compression still runs

  OpenGate();
  EXPECT_TRUE(restore.get());
  manager_.WaitIdle();
  EXPECT_EQ(ReadAll(busy->Path), original);
  EXPECT_FALSE(busy->IsCompressed);
  EXPECT_EQ(manager_.GetImage(removed->ID), nullptr);
}

// Restore during a run, with one slot: the first record compresses (its encoder held at a gate)
// and is queued once more, the dispatcher holds the second waiting for the slot, two more wait
// in the queue. A restore of the held one answers at once; a restore of all four waits only for
// the running compression. Nothing else ever starts or reports, and every record can be
// compressed again afterwards.
TEST_F(ManagerTest, RestoreTakesRecordsOffTheQueueAndWaitsOnlyForTheRunningOne) {
  const Bytes original = MakeJPEG(64, 48);
  StubCjpeg(MakeJPEG(4, 4), /*gated=*/true);
  std::vector<std::shared_ptr<TaskImage>> images;
  std::vector<std::uint64_t> ids;
  for (auto name : {"running.jpg", "held.jpg", "queued-1.jpg", "queued-2.jpg"}) {
    images.push_back(AddImage(name, original));
    ids.push_back(images.back()->ID);
  }
  manager_.Start();
  manager_.Compress(ids, Options());
  ASSERT_NO_FATAL_FAILURE(WaitStarted(1));
  for (int i = 0; i < 1000 && manager_.WaitingQueue().Length() > 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(manager_.WaitingQueue().Length(), 2u);  // the second one is held by the dispatcher
  manager_.Compress({ids[0]}, Options());           // running, and waiting once more

  const auto openGate = [this] { OpenGate(); };
  EXPECT_TRUE(ReturnsPromptly([&] { EXPECT_TRUE(manager_.Restore({ids[1]})); }, openGate));
  auto restore = std::async(std::launch::async, [&] { return manager_.Restore(ids); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(restore.wait_for(0s), std::future_status::timeout);  // the compression still runs
  EXPECT_EQ(manager_.WaitingQueue().Length(), 0u);

  OpenGate();
  ASSERT_EQ(restore.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(restore.get());
  // By the answer the running compression has reported, and every image is its original again.
  const std::vector<Event> atAnswer = Events();
  ASSERT_EQ(atAnswer.size(), 2u);
  EXPECT_EQ(atAnswer[0], (Event{ids[0], "start", 0}));
  EXPECT_EQ(atAnswer[1].id, ids[0]);
  EXPECT_EQ(atAnswer[1].what, "success");
  for (const auto& image : images) {
    EXPECT_EQ(ReadAll(image->Path), original) << image->Path;
    EXPECT_FALSE(image->IsCompressed) << image->Path;
    EXPECT_FALSE(stdfs::exists(Backup(*image))) << image->Path;
  }
  const std::string log = log_.Text();
  EXPECT_NE(log.find("[task] restore: 1 asked, 1 off the queue, 0 running"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[task] restore: 4 asked, 3 off the queue, 1 running"), std::string::npos)
      << log;

  // The held record got the slot afterwards and gave it back without a word; nothing else
  // starts, however long one waits.
  manager_.WaitIdle();
  std::this_thread::sleep_for(300ms);  // three dispatcher periods
  EXPECT_EQ(Events(), atAnswer);
  EXPECT_EQ(Started(), 1);
  EXPECT_EQ(log_.Text().find("[task] compress ... " + images[1]->Path), std::string::npos);

  // Asked for again, they run as any other record.
  manager_.Compress({ids[1], ids[2]}, Options());
  manager_.WaitIdle();
  std::vector<Event> later = Events();
  ASSERT_EQ(later.size(), 6u);
  EXPECT_EQ(later[2], (Event{ids[1], "start", 0}));
  EXPECT_EQ(later[3].what, "success");
  EXPECT_EQ(later[4], (Event{ids[2], "start", 0}));
  EXPECT_EQ(later[5].what, "success");
  EXPECT_TRUE(images[1]->IsCompressed);
}

TEST_F(ManagerTest, CompressQueuesSharingOneOptionsValue) {
  auto a = AddImage("a.jpg", ToBytes("a"));
  auto b = AddImage("b.jpg", ToBytes("b"));
  auto c = AddImage("c.jpg", ToBytes("c"));
  ImageQueue& queue = manager_.WaitingQueue();  // the dispatcher is not started: nothing runs

  auto first = Options("/out");
  manager_.Compress({}, first);
  EXPECT_EQ(queue.Length(), 3u);
  for (const auto& image : {a, b, c}) EXPECT_EQ(image->Option(), first);

  auto second = Options("", "webp_lossy");
  manager_.Compress({b->ID, 999999, a->ID}, second);  // unknown id skipped
  EXPECT_EQ(queue.Length(), 3u);                      // waiting records keep their place
  EXPECT_EQ(a->Option(), second);
  EXPECT_EQ(c->Option(), first);

  manager_.Remove({b->ID, 999999});
  EXPECT_EQ(queue.Length(), 2u);
  EXPECT_EQ(manager_.GetImage(b->ID), nullptr);
  manager_.Restore({a->ID});  // waiting, not compressed: only leaves the queue
  EXPECT_EQ(queue.Length(), 1u);
  EXPECT_EQ(manager_.GetImage(a->ID), a);
  EXPECT_EQ(queue.Pop(), c);
  EXPECT_EQ(queue.Pop(), nullptr);

  // A removed path comes back as a new record with a new id.
  auto again = manager_.Include(nullptr, {b->Path});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0]->ID, c->ID);
}

TEST_F(ManagerTest, InPlaceCompressionBackupRestoreAndAlreadyCompressed) {
  Bytes original = MakeJPEG(64, 48);
  Bytes result = MakeJPEG(4, 4);
  StubCjpeg(result);
  auto image = AddImage("photo.jpg", original);
  manager_.Start();

  manager_.Compress({image->ID}, Options());
  manager_.WaitIdle();
  auto size = static_cast<std::int64_t>(ReadAll(image->Path).size());
  EXPECT_LT(size, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(Events(), (std::vector<Event>{{image->ID, "start", 0}, {image->ID, "success", size}}));
  EXPECT_TRUE(image->IsCompressed);
  EXPECT_EQ(image->CompressedSize, size);
  EXPECT_EQ(ReadAll(Backup(*image)), original);
  EXPECT_EQ(image->OriginalImagePath(), Backup(*image));
  EXPECT_EQ(image->CompressedImagePath(), image->Path);
  EXPECT_NE(log_.Text().find("[task] compress >>> " + image->Path + " " + std::to_string(size)),
            std::string::npos);

  // Queued again: the second run fails with ALREADY_COMPRESSED and nothing changes.
  manager_.Compress({image->ID}, Options("", "webp_lossy"));
  manager_.WaitIdle();
  EXPECT_EQ(Events().back(), (Event{image->ID, "ALREADY_COMPRESSED", 0}));
  // The later request does not move where the finished result is said to be.
  EXPECT_EQ(image->CompressedImagePath(), image->Path);

  // The backup gone (the cache folder deleted): the restore fails and says so, and the record
  // stays compressed.
  const std::string backup = Backup(*image);
  stdfs::rename(backup, backup + ".away");
  EXPECT_FALSE(manager_.Restore({image->ID}));
  EXPECT_TRUE(image->IsCompressed);
  EXPECT_EQ(ReadAll(image->Path), result);
  EXPECT_NE(log_.Text().find("restore " + image->Path + ": "), std::string::npos) << log_.Text();
  stdfs::rename(backup + ".away", backup);

  // Unknown ids are no failure.
  EXPECT_TRUE(manager_.Restore({image->ID, 12345}));
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_FALSE(stdfs::exists(Backup(*image)));
  EXPECT_FALSE(image->IsCompressed);
  EXPECT_EQ(image->CompressedImagePath(), "");
}

TEST_F(ManagerTest, LargerResultPutsTheOriginalBack) {
  Bytes original = MakeJPEG(8, 8);
  StubCjpeg(MakeJPEG(200, 200));
  auto inPlace = AddImage("small.jpg", original);
  TempDir out;
  auto elsewhere = AddImage("other.jpg", original);
  manager_.Start();
  manager_.Compress({inPlace->ID}, Options());
  manager_.Compress({elsewhere->ID}, Options(out.path().string()));
  manager_.WaitIdle();

  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], (Event{inPlace->ID, "COMPRESS_LARGER", 0}));
  EXPECT_EQ(events[3], (Event{elsewhere->ID, "COMPRESS_LARGER", 0}));
  EXPECT_EQ(ReadAll(inPlace->Path), original);
  EXPECT_FALSE(stdfs::exists(Backup(*inPlace)));
  EXPECT_FALSE(inPlace->IsCompressed);
  EXPECT_GT(inPlace->CompressedSize, static_cast<std::int64_t>(original.size()));
  // In another folder the source is untouched and the larger result stays.
  EXPECT_EQ(ReadAll(elsewhere->Path), original);
  EXPECT_TRUE(stdfs::exists(out.File("other.jpg")));
  EXPECT_NE(log_.Text().find("[task] compress !!! " + inPlace->Path + " COMPRESS_LARGER"),
            std::string::npos);
}

TEST_F(ManagerTest, WebpInPlaceLeavesOnlyTheWebpAndRestoreBringsTheSourceBack) {
  Bytes original = MakeJPEG(64, 48);
  // cwebp stand-in: writes a few bytes to the path after -o.
  bin_.Stub("cwebp", "while [ \"$1\" != -o ]; do shift; done\nprintf RIFFWEBP > \"$2\"");
  auto image = AddImage("photo.jpg", original);
  manager_.Start();
  manager_.Compress({image->ID}, Options("", "webp_lossy"));
  manager_.WaitIdle();
  ASSERT_EQ(Events().back().what, "success");
  EXPECT_FALSE(stdfs::exists(image->Path));
  EXPECT_EQ(ToText(ReadAll(image->Path + ".webp")), "RIFFWEBP");
  EXPECT_EQ(ReadAll(image->OriginalImagePath()), original);

  manager_.Restore({image->ID});
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_FALSE(stdfs::exists(image->Path + ".webp"));
  EXPECT_FALSE(stdfs::exists(Backup(*image)));
}

// While a compression in place runs (held in its encoder), first thumbnails of its own record
// and of a record waiting behind it are answered, each of its untouched image: the running one's
// from its backup, whatever stands at its path meanwhile (the run may have put its result there).
// After an in-place conversion to WebP, whose source is gone, the thumbnail comes from the backup.
TEST_F(ManagerTest, ThumbnailsDoNotWaitForCompressionsAndShowTheOriginals) {
  StubCjpeg(MakeJPEG(4, 4), /*gated=*/true);
  bin_.Stub("cwebp", "while [ \"$1\" != -o ]; do shift; done\nprintf RIFFWEBP > \"$2\"");
  auto busy = AddImage("busy.jpg", MakeJPEG(64, 48));
  auto waiting = AddImage("waiting.jpg", MakeJPEG(50, 40));
  auto converted = AddImage("converted.png", MakePNG(30, 20));
  manager_.Start();
  manager_.Compress({busy->ID, waiting->ID}, Options());
  WaitStarted(1);
  WriteFile(busy->Path, MakeJPEG(32, 24));

  const auto size_of_thumbnail = [&](TaskImage& image) -> std::pair<int, int> {
    std::expected<std::string, Error> got;
    if (!ReturnsPromptly([&] { got = image.ThumbnailImagePath(); }, [&] { OpenGate(); })) {
      return {-1, -1};
    }
    if (!got) return {-2, -2};
    const auto decoded = app::image::codec::DecodeImage(ReadAll(*got));
    return decoded ? std::pair(decoded->width, decoded->height) : std::pair(-3, -3);
  };
  EXPECT_EQ(size_of_thumbnail(*busy), std::pair(64, 48));
  EXPECT_EQ(size_of_thumbnail(*waiting), std::pair(50, 40));
  EXPECT_EQ(Events(), (std::vector<Event>{{busy->ID, "start", 0}})) << "still compressing";

  OpenGate();
  manager_.WaitIdle();
  manager_.Compress({converted->ID}, Options("", "webp_lossy"));
  manager_.WaitIdle();
  ASSERT_EQ(Events().back(), (Event{converted->ID, "success", 8}));
  ASSERT_FALSE(stdfs::exists(converted->Path));
  EXPECT_EQ(size_of_thumbnail(*converted), std::pair(30, 20));
}

// Stop starts nothing new and waits for running compressions only until its deadline.
TEST_F(ManagerTest, StopWaitsForRunningCompressionsUntilItsDeadline) {
  StubCjpeg(MakeJPEG(4, 4), /*gated=*/true);
  auto running = AddImage("running.jpg", MakeJPEG(32, 32));
  auto waiting = AddImage("waiting.jpg", MakeJPEG(32, 32));
  manager_.Start();
  manager_.Compress({running->ID}, Options());
  ASSERT_NO_FATAL_FAILURE(WaitStarted(1));
  EXPECT_FALSE(manager_.Stop(std::chrono::steady_clock::now() + 50ms));

  manager_.Compress({waiting->ID}, Options());
  OpenGate();
  EXPECT_TRUE(manager_.Stop(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(running->IsCompressed);
  EXPECT_FALSE(waiting->IsCompressed);
  EXPECT_EQ(Started(), 1);
}

TEST_F(ManagerTest, FailuresReachTheFailureHookAndTheWorkerGoesOn) {
  bin_.Stub("cjpeg-mod", "echo broken >&2\nexit 1");
  auto bad = AddImage("bad.jpg", MakeJPEG(8, 8));
  auto bmp = AddImage("really-a-bmp.png", MakeBMP(4, 4));
  manager_.Start();
  manager_.Compress({bad->ID, bmp->ID}, Options());
  manager_.WaitIdle();
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (Event{bad->ID, "start", 0}));
  EXPECT_EQ(events[1].id, bad->ID);
  EXPECT_NE(events[1].what.find("broken"), std::string::npos) << events[1].what;
  EXPECT_EQ(events[3], (Event{bmp->ID, "FORMAT_NOT_SUPPORTED", 0}));
  // A failed run leaves the image as it was.
  EXPECT_FALSE(bad->IsCompressed);
  EXPECT_EQ(ReadAll(bad->Path), MakeJPEG(8, 8));
}

TEST_F(ManagerTest, TargetPixelSizeTooLargeFailsBeforeTheBackup) {
  StubCjpeg(MakeJPEG(4, 4));
  const Bytes original = MakeJPEG(32, 32);
  auto image = AddImage("photo.jpg", original);
  CompressOptions options;
  options.set_targetsize(1000);
  options.set_targetwidth(268435456);
  options.set_targetheight(1);
  manager_.Start();
  manager_.Compress({image->ID}, Parsed(options));
  manager_.WaitIdle();
  EXPECT_EQ(Events().back(), (Event{image->ID, "target size 268435456x1 is too large", 0}));
  EXPECT_FALSE(stdfs::exists(Backup(*image)));
  EXPECT_EQ(ReadAll(image->Path), original);
}

TEST_F(ManagerTest, RemoveDuringACompressionDeletesTheBackupOnlyAfterIt) {
  Bytes original = MakeJPEG(8, 8);
  StubCjpeg(MakeJPEG(200, 200), /*gated=*/true);  // larger: the backup must come back
  auto image = AddImage("busy.jpg", original);
  manager_.Start();
  manager_.Compress({image->ID}, Options());
  WaitStarted(1);
  ASSERT_TRUE(stdfs::exists(Backup(*image)));

  auto before = std::chrono::steady_clock::now();
  manager_.Remove({image->ID});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // did not wait for the encoder
  EXPECT_EQ(manager_.GetImage(image->ID), nullptr);
  EXPECT_TRUE(stdfs::exists(Backup(*image)));  // still needed by the running compression

  OpenGate();
  manager_.WaitIdle();
  EXPECT_EQ(Events().back(), (Event{image->ID, "COMPRESS_LARGER", 0}));
  EXPECT_EQ(ReadAll(image->Path), original);
  EXPECT_FALSE(stdfs::exists(Backup(*image)));
}

TEST_F(ManagerTest, RemoveOfACompressedImageKeepsTheResultAndDeletesBackupAndThumbnail) {
  StubCjpeg(MakeJPEG(4, 4));
  auto image = AddImage("photo.jpg", MakeJPEG(64, 48));
  manager_.Start();
  manager_.Compress({}, Options());
  manager_.WaitIdle();
  ASSERT_TRUE(image->IsCompressed);
  std::string thumbnail = cache_.File("thumb");
  WriteFile(thumbnail, ToBytes("png"));
  image->SetThumbnailPath(thumbnail);

  manager_.Remove({image->ID});
  EXPECT_FALSE(stdfs::exists(Backup(*image)));
  EXPECT_FALSE(stdfs::exists(thumbnail));
  EXPECT_EQ(ReadAll(image->Path), MakeJPEG(4, 4));  // the image file is never touched
  EXPECT_EQ(image->BackupPath(), "");
}

// No thread to be had: a limit of 0 processes for the user (root would pass it, so a root run
// becomes an unprivileged user first) in a child process, where the manager runs alone. The
// dispatcher's start, each worker's and a record discarder's fail with a clear text instead of
// ending the process, and a record that got no worker gives its slot back.
TEST_F(ManagerTest, NoThreadForAWorkerFailsThatRecordAndFreesItsSlot) {
  auto first = AddImage("first.jpg", MakeJPEG(8, 8));
  auto second = AddImage("second.jpg", MakeJPEG(8, 8));
  auto busy = AddImage("busy.jpg", MakeJPEG(8, 8));
  test_support::ChildRun run = test_support::RunInChild([&] {
    ::alarm(30);  // a worker slot never given back would hang WaitIdle
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    const rlimit none{0, limit.rlim_max};
    std::string out;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(4);
    out += "start: " + std::string(manager_.Start().Text()) + "\n";
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(5);
    if (Error error = manager_.Start()) ::_exit(6);
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(7);
    manager_.Compress({first->ID, second->ID}, Options());
    manager_.WaitIdle();
    for (const Event& e : Events()) out += std::to_string(e.id) + " " + e.what + "\n";
    {
      app::base::MutexLock hold(busy->Mutex());  // busy: the removal needs a discarder thread
      manager_.Remove({busy->ID});
    }
    out += "removed: " + std::to_string(manager_.GetImage(busy->ID) == nullptr) + "\n";
    return out;
  });
  const int status = run.status;
  const std::string& got = run.output;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no unprivileged user";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << got;
  const std::string noThread = "Resource temporarily unavailable";
  EXPECT_EQ(got, "start: cannot start the compression dispatcher: " + noThread + "\n" +
                     std::to_string(first->ID) + " cannot start a worker thread: " + noThread +
                     "\n" + std::to_string(second->ID) +
                     " cannot start a worker thread: " + noThread + "\nremoved: 1\n");
}

class TwoSlotManagerTest : public ManagerTest {
 protected:
  TwoSlotManagerTest() : ManagerTest(2) {}
};

TEST_F(TwoSlotManagerTest, AtMostTwoRunAndTheNextWaitsOffTheQueue) {
  StubCjpeg(MakeJPEG(4, 4), /*gated=*/true);
  std::vector<std::uint64_t> ids;
  for (auto name : {"1.jpg", "2.jpg", "3.jpg"}) ids.push_back(AddImage(name, MakeJPEG(32, 32))->ID);
  manager_.Start();
  manager_.Compress(ids, Options());
  WaitStarted(2);
  std::this_thread::sleep_for(300ms);  // three dispatcher periods: the third must not start
  EXPECT_EQ(Started(), 2);
  EXPECT_EQ(manager_.WaitingQueue().Length(), 0u);  // held by the dispatcher, off the queue
  OpenGate();
  manager_.WaitIdle();
  std::vector<Event> events = Events();
  EXPECT_EQ(events.size(), 6u);
  // The first two (started together, their hooks in either order), then the third.
  std::vector<std::uint64_t> starts;
  for (const Event& e : events) {
    if (e.what == "start") starts.push_back(e.id);
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(std::set<std::uint64_t>(starts.begin(), starts.begin() + 2),
            std::set<std::uint64_t>(ids.begin(), ids.begin() + 2));
  EXPECT_EQ(starts[2], ids[2]);
}

}  // namespace
}  // namespace app::task
