/*
 * Rows cross between two threads through a fixed ring tracked by two counters. Row fills a batch
 * without the lock and Publish raises published_; Drain feeds that batch to the sink, also
 * unlocked, then raises taken_. The mutex guards just the counters and the two end flags, which
 * Close and Stop set before joining.
 */
#include "app/image/codec/piped_rows.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace app::image::codec {
namespace {

std::size_t BatchRows(std::size_t stride) {
  // A 1,000-pixel row takes 4,000 bytes, so a batch holds 16 rows; a row above 64 KiB still gets a
  // batch of one.
  return std::max<std::size_t>(1, kPipedBatchBytes / stride);
}

}  // namespace

std::uint64_t PipedRowsBytes(int width) {
  const std::size_t stride = std::size_t(std::max(width, 1)) * 4;
  if (stride > kPipedMaxRowBytes) return 0;
  return std::uint64_t{kPipedBatches} * BatchRows(stride) * stride;
}

PipedRows::~PipedRows() { Stop(); }

void PipedRows::Begin(int width, int height) {
  sink_.Begin(width, height);
  if (width < 1 || height < 1 || thread_.joinable()) return;
  if (std::size_t(width) * 4 > kPipedMaxRowBytes) return;
  stride_ = std::size_t(width) * 4;
  batch_rows_ = std::min(BatchRows(stride_), std::size_t(height));
  ring_.resize(kPipedBatches);
  for (Batch& batch : ring_) batch.bytes.resize(batch_rows_ * stride_);
  try {
    thread_ = std::thread([this] { Drain(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    ring_.clear();  // no thread: every row goes straight to the sink
  }
}

void PipedRows::Row(const std::uint8_t* rgba) {
  if (!thread_.joinable()) {
    sink_.Row(rgba);
    return;
  }
  if (filling_ == nullptr) {
    base::MutexLock lock(mutex_);
    // With published_ at 5 and taken_ at 1 all four slots are in use; once taken_ is 2, slot 5 % 4
    // = 1 is free.
    lock.Wait(room_, [this]() REQUIRES(mutex_) { return published_ - taken_ < ring_.size(); });
    // Not the sink's: it has taken this batch, or never had it.
    filling_ = &ring_[published_ % ring_.size()];
    filling_->rows = 0;
  }
  std::memcpy(filling_->bytes.data() + filling_->rows * stride_, rgba, stride_);
  if (++filling_->rows == batch_rows_) Publish();
}

void PipedRows::Publish() {
  {
    const base::MutexLock lock(mutex_);
    ++published_;
  }
  filling_ = nullptr;
  filled_.notify_one();
}

void PipedRows::Close() {
  if (!thread_.joinable()) return;
  // The last batch may be partial: 100 rows in batches of 16 leave 4 to hand over here.
  if (filling_ != nullptr && filling_->rows > 0) Publish();
  {
    const base::MutexLock lock(mutex_);
    closed_ = true;
  }
  filled_.notify_one();
  thread_.join();
  filling_ = nullptr;
}

void PipedRows::Stop() {
  if (!thread_.joinable()) return;
  {
    const base::MutexLock lock(mutex_);
    dropped_ = true;
  }
  filled_.notify_one();
  thread_.join();
}

void PipedRows::Drain() {
  for (;;) {
    const Batch* batch = nullptr;
    {
      base::MutexLock lock(mutex_);
      lock.Wait(filled_,
                [this]() REQUIRES(mutex_) { return dropped_ || closed_ || taken_ < published_; });
      // After Close the queued batches are still drained; dropped_ abandons them.
      if (dropped_ || taken_ == published_) return;
      batch = &ring_[taken_ % ring_.size()];
    }
    for (std::size_t row = 0; row < batch->rows; ++row) {
      sink_.Row(batch->bytes.data() + row * stride_);
    }
    {
      const base::MutexLock lock(mutex_);
      // Raised only after the rows are read, because Row may then overwrite the batch.
      ++taken_;
    }
    room_.notify_one();
  }
}

}  // namespace app::image::codec
