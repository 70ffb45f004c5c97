#include "app/image/codec/piped_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace app::image::codec {
namespace {

// Row `y` of a `width`-pixel test image: every byte depends on its row and place.
std::vector<std::uint8_t> TestRow(int width, int y) {
  std::vector<std::uint8_t> row(std::size_t(width) * 4);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 31 + y * 7);
  return row;
}

// Set when the thread that last touched it ends (its thread_local dies before join returns).
std::atomic<int> ended_threads{0};
struct EndMark {
  ~EndMark() { ended_threads.fetch_add(1); }
};
thread_local EndMark end_mark;

// Keeps the rows it is given and the threads they came on.
class KeepRows final : public RowSink {
 public:
  void Begin(int width, int height) override {
    ++begins;
    begin_thread = std::this_thread::get_id();
    this->width = width;
    this->height = height;
  }
  void Row(const std::uint8_t* rgba) override {
    (void)&end_mark;  // the thread's mark is made on its first row
    row_threads.push_back(std::this_thread::get_id());
    rows.emplace_back(rgba, rgba + std::size_t(width) * 4);
  }
  int begins = 0;
  int width = 0;
  int height = 0;
  std::thread::id begin_thread;
  std::vector<std::thread::id> row_threads;
  std::vector<std::vector<std::uint8_t>> rows;
};

// Every row arrives once, in order and intact, on the pipe's own thread, whether a batch holds
// one row (the ring fills and the decoding side waits), many, or the whole image with room to
// spare; the sink may be read as soon as Close returns.
TEST(PipedRowsTest, HandsOverEveryRowInOrderOnItsOwnThread) {
  const int one_row_per_batch = int(kPipedBatchBytes / 4);
  const struct {
    int width;
    int height;
  } cases[] = {
      {1, 1},      // one row in all
      {3, 1000},   // one batch holds the whole image
      {700, 257},  // batches of many rows, the last one part-filled
      {one_row_per_batch, 3 * int(kPipedBatches) + 1},  // the ring is full again and again
      {one_row_per_batch + 1, 9},                       // a row larger than a batch's bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    KeepRows sink;
    PipedRows pipe(sink);
    pipe.Begin(c.width, c.height);
    ASSERT_TRUE(pipe.threaded());
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.begin_thread, std::this_thread::get_id());
    for (int y = 0; y < c.height; ++y) {
      // The pipe copies: the decoder's buffer is reused for the next row at once.
      std::vector<std::uint8_t> row = TestRow(c.width, y);
      pipe.Row(row.data());
      std::fill(row.begin(), row.end(), 0xEE);
    }
    pipe.Close();
    ASSERT_EQ(sink.rows.size(), std::size_t(c.height));
    for (int y = 0; y < c.height; ++y) {
      ASSERT_EQ(sink.rows[std::size_t(y)], TestRow(c.width, y)) << "row " << y;
      ASSERT_NE(sink.row_threads[std::size_t(y)], std::this_thread::get_id()) << "row " << y;
    }
    EXPECT_LE(PipedRowsBytes(c.width),
              kPipedBatches * std::max<std::uint64_t>(kPipedBatchBytes, c.width * 4ull));
  }
}

// An image that ends short (the decoder stopped early) gives the sink just the rows there were,
// and Close still returns; rows after Close go to the sink directly.
TEST(PipedRowsTest, ShortImagesEndCleanly) {
  for (const int given : {0, 1, 5}) {
    SCOPED_TRACE(given);
    KeepRows sink;
    PipedRows pipe(sink);
    pipe.Begin(700, 200);
    for (int y = 0; y < given; ++y) pipe.Row(TestRow(700, y).data());
    pipe.Close();
    ASSERT_EQ(sink.rows.size(), std::size_t(given));
    for (int y = 0; y < given; ++y) EXPECT_EQ(sink.rows[std::size_t(y)], TestRow(700, y));
    pipe.Row(TestRow(700, 99).data());
    ASSERT_EQ(sink.rows.size(), std::size_t(given) + 1);
    EXPECT_EQ(sink.row_threads.back(), std::this_thread::get_id());
  }
  // An empty image, and rows too long to be worth a ring, start no thread; the rows still
  // arrive, on the caller's thread.
  const int too_wide = int(kPipedMaxRowBytes / 4) + 1;
  for (const auto& [width, height] : {std::pair{0, 10}, {too_wide, 2}}) {
    SCOPED_TRACE(width);
    KeepRows sink;
    PipedRows pipe(sink);
    pipe.Begin(width, height);
    EXPECT_FALSE(pipe.threaded());
    EXPECT_EQ(sink.begins, 1);
    if (width == 0) continue;
    EXPECT_EQ(PipedRowsBytes(width), 0u);
    for (int y = 0; y < height; ++y) pipe.Row(TestRow(width, y).data());
    pipe.Close();
    ASSERT_EQ(sink.rows.size(), std::size_t(height));
    EXPECT_EQ(sink.rows[1], TestRow(width, 1));
    EXPECT_EQ(sink.row_threads[1], std::this_thread::get_id());
  }
}

// A sink whose first row blocks until the test opens the gate.
class GatedRows final : public RowSink {
 public:
  void Begin(int width, int) override { width_ = width; }
  void Row(const std::uint8_t* rgba) override {
    (void)&end_mark;
    std::unique_lock lock(mutex_);
    rows.emplace_back(rgba, rgba + std::size_t(width_) * 4);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Whether the first row came within a minute.
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return entered_; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool opened() {
    const std::lock_guard lock(mutex_);
    return open_;
  }
  std::vector<std::vector<std::uint8_t>> rows;  // read once the pipe is gone

 private:
  int width_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A decode that fails part-way drops the pipe without Close: its destructor stops the thread and
// joins it, waiting for the row the sink is working on, and the sink has had no more than a
// prefix of the rows handed over (in order), nothing after the destructor returned.
TEST(PipedRowsTest, DroppedPartWayJoinsItsThread) {
  const int width = int(kPipedBatchBytes / 4);  // one row per batch
  const int ended_before = ended_threads.load();
  GatedRows sink;
  auto pipe = std::make_unique<PipedRows>(sink);
  pipe->Begin(width, 100);
  ASSERT_TRUE(pipe->threaded());
  pipe->Row(TestRow(width, 0).data());
  ASSERT_TRUE(sink.WaitEntered());
  // The ring has room for these while the sink holds the first.
  for (int y = 1; y < int(kPipedBatches); ++y) pipe->Row(TestRow(width, y).data());
  std::thread opener([&sink] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink.Open();
  });
  pipe.reset();
  // Only a joined thread could have let the destructor return: the gate was open by then, and the
  // pipe's thread has ended.
  EXPECT_TRUE(sink.opened());
  EXPECT_EQ(ended_threads.load(), ended_before + 1);
  opener.join();
  ASSERT_GE(sink.rows.size(), 1u);
  ASSERT_LE(sink.rows.size(), std::size_t(kPipedBatches));
  for (std::size_t y = 0; y < sink.rows.size(); ++y) {
    EXPECT_EQ(sink.rows[y], TestRow(width, int(y))) << "row " << y;
  }
}

}  // namespace
}  // namespace app::image::codec
