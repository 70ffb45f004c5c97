// A RowSink that hands the rows it gets to another RowSink running on a thread of its own, so that
// a decoder producing the next rows and a consumer (the resampler) working on the last ones run
// side by side: the time of the two falls towards the longer of them. Rows are copied into a
// small ring of batches (PipedRowsBytes), so the memory held is bounded whatever the image: the
// decoding thread waits while the ring is full, the sink's thread while it is empty. Each wait
// ends as soon as the other side moves, and both sides always move on: the sink's thread only
// computes, and the decoding side either hands on more rows, or Close, or the destructor.
// When no thread can be started the rows go to the sink directly, on the decoding thread.
// Thread-safety: Begin, Row, Close and the destructor are called on one thread (the decoder's).
// `sink` gets Begin on that thread, then its Rows on the pipe's thread, in order, never two at
// once; after Close returns (or the pipe is gone) it is not called again and may be read on the
// calling thread. Its Row must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "app/base/mutex.h"
#include "app/image/codec/decode.h"

namespace app::image::codec {

// The ring: this many batches of rows, each of about kPipedBatchBytes (at least one row, at most
// the image's height): few hand-overs per image, and a ring that stays in a core's cache for
// rows of a few thousand pixels.
inline constexpr std::size_t kPipedBatches = 4;
inline constexpr std::size_t kPipedBatchBytes = std::size_t{64} << 10;
// Rows longer than this (262,144 pixels) go straight to the sink, without a thread: a ring of
// such rows would hold several times what the sink itself does.
inline constexpr std::size_t kPipedMaxRowBytes = std::size_t{1} << 20;

// Bytes a PipedRows holds for rows of `width` RGBA pixels: its ring of batches (none for rows
// past kPipedMaxRowBytes).
std::uint64_t PipedRowsBytes(int width);

class PipedRows final : public RowSink {
 public:
  explicit PipedRows(RowSink& sink) : sink_(sink) {}
  // Stops the pipe's thread, dropping the rows not yet taken (a decode that failed part-way), and
  // joins it.
  ~PipedRows() override;
  PipedRows(const PipedRows&) = delete;
  PipedRows& operator=(const PipedRows&) = delete;

  // Begins the sink, then starts the pipe's thread.
  void Begin(int width, int height) override;
  // Copies the row into the ring (waiting for room), or passes it straight on without a thread.
  void Row(const std::uint8_t* rgba) override;
  // Hands over the rows still held and waits until the sink has taken every row; then joins the
  // pipe's thread. Rows after Close go straight to the sink.
  void Close();

  // Whether the rows go through the pipe's thread (false before Begin, for an empty image or rows
  // past kPipedMaxRowBytes, or when no thread could be started).
  bool threaded() const { return threaded_; }

 private:
  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::size_t rows = 0;
  };

  void Publish();  // hands the batch being filled to the sink's thread
  void Drain();    // the pipe's thread
  void Stop();

  RowSink& sink_;
  std::size_t stride_ = 0;
  std::size_t batch_rows_ = 0;
  std::vector<Batch> ring_;
  Batch* filling_ = nullptr;  // decoding thread only
  bool threaded_ = false;

  base::Mutex mutex_;
  std::condition_variable room_;                      // a batch was taken
  std::condition_variable filled_;                    // a batch was handed over, or the end
  std::uint64_t published_ GUARDED_BY(mutex_) = 0;  // batches handed over
  std::uint64_t taken_ GUARDED_BY(mutex_) = 0;      // batches the sink has taken
  bool closed_ GUARDED_BY(mutex_) = false;          // no more batches
  bool dropped_ GUARDED_BY(mutex_) = false;         // stop at once
  std::thread thread_;  // last: started once everything above is set
};

}  // namespace app::image::codec
