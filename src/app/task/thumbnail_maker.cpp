/*
 * Carries a thumbnail job from request to answer through one future. Make queues the job on the
 * pool, where run opens the source, takes its share of the budget, decodes, encodes and stores,
 * and the first step that fails ends the job with its error. Thrown exceptions and a refused post
 * are turned into answers too.
 */
#include "app/task/thumbnail_maker.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "app/base/escaped.h"
#include "app/base/os/cpus.h"
#include "app/image/codec/png_encode.h"

namespace app::task {

const Error errorThumbnailsBusy = Error::New("too many thumbnails waiting");

ThumbnailMaker::Sizes ThumbnailMaker::ForThisMachine() {
  return Sizes{.threads = static_cast<std::size_t>(base::os::UsableCpus()),
               .memory = kThumbnailMemoryBudget,
               .queue = kThumbnailQueue};
}

ThumbnailMaker::ThumbnailMaker(Sizes sizes)
    : sizes_(sizes), memory_(sizes.memory), pool_("thumbnails", sizes.threads, sizes.queue) {}

ThumbnailMaker::Result ThumbnailMaker::run(const Job& job) {
  // Opened before any memory is taken, because the amount to reserve is computed from the opened
  // source.
  auto source = job.open();
  if (!source) return std::unexpected(source.error());
  // Held until the PNG is stored: the decode's memory is given back with it.
  const base::Budget::Hold memory = memory_.Acquire(image::thumbnail::ThumbnailMemory(*source));
  auto image = image::thumbnail::MakeThumbnail(*std::move(source));
  if (!image) return std::unexpected(image.error());
  auto png = image::codec::PNGImageToBytes(*image);
  if (!png) return std::unexpected(png.error());
  return job.store(*png);
}

std::shared_future<ThumbnailMaker::Result> ThumbnailMaker::Make(Job job) {
  // Shared between the queued callable and this function, which still needs it to answer when the
  // post is refused.
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> result = promise->get_future().share();
  const bool posted = pool_.Post([this, promise, job = std::move(job)] {
    // Whoever waits gets an answer on every way out, memory running out included.
    try {
      promise->set_value(run(job));
    } catch (...) {
      const Error failure = base::ErrorFromEscaped(std::current_exception());
      promise->set_value(std::unexpected(Error::New(fmt::format("thumbnail: {}", failure.Text()))));
    }
  });
  if (!posted) promise->set_value(std::unexpected(errorThumbnailsBusy));
  return result;
}

ThumbnailMaker& Thumbnails() {
  // Built on the first call; the language makes concurrent first calls wait for one construction.
  static ThumbnailMaker maker(ThumbnailMaker::ForThisMachine());
  return maker;
}

}  // namespace app::task
