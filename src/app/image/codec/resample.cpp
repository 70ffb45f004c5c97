#include "app/image/codec/resample.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/image/codec/piped_rows.h"

namespace app::image::codec {
namespace {

// Sources of fewer pixels are resampled on the decoding thread: for them a thread of its own
// costs about as much as the overlap saves.
constexpr std::uint64_t kPipedMinPixels = std::uint64_t{1} << 18;

bool FitsResize(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxResizeSide && height <= kMaxResizeSide && width * height <= kMaxImagePixels;
}

bool ValidSize(int width, int height) {
  return width >= 1 && height >= 1 && FitsResize(std::uint64_t(width), std::uint64_t(height));
}

std::unexpected<Error> InvalidSize(int width, int height) {
  return std::unexpected(Error::New(fmt::format("resize: invalid size {}x{}", width, height)));
}

// ---- the filter ----

// One RGBA pixel of the working rows: colours premultiplied by alpha, all four on the 0..255
// scale. GCC/Clang vector extension, so that one pixel is one SIMD register.
using Pixel = float __attribute__((vector_size(16)));

// Fully transparent pixels count with this tiny alpha, so that where every pixel under the filter
// is transparent the colours are still their plain weighted mean, while next to any visible pixel
// their weight vanishes below float precision.
constexpr float kAlphaEpsilon = 0x1p-64f;

// Mitchell-Netravali cubic, B = C = 1/3; support [-2, 2].
double Mitchell(double x) {
  x = std::fabs(x);
  if (x < 1) return (16 + x * x * (21 * x - 36)) / 18;
  if (x < 2) return (32 + x * (-60 + x * (36 - 7 * x))) / 18;
  return 0;
}

// The filter along one axis: for every output index the contiguous run of input indices that
// contribute and their weights (summing to 1). Input positions past either edge take the edge
// pixel's value, so their weight is added to the edge's.
struct Axis {
  std::vector<int> first;          // per output index: first input index
  std::vector<int> count;          // per output index: number of taps
  std::vector<std::size_t> start;  // per output index: offset of its first weight in `weights`
  std::vector<float> weights;

  int last(int out) const { return first[out] + count[out] - 1; }
  const float* weights_of(int out) const { return weights.data() + start[out]; }
};

// Output index j is centred on input position (j + 0.5) / scale; input pixel i on i + 0.5. When
// shrinking the filter is stretched by 1 / scale, so it spans 4 / scale input pixels.
Axis MakeAxis(int in_size, int out_size) {
  const double scale = double(out_size) / in_size;
  const double squeeze = std::min(scale, 1.0);
  const double radius = 2 / squeeze;
  Axis axis;
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  axis.start.resize(out_size);
  std::vector<double> taps;
  for (int j = 0; j < out_size; ++j) {
    const double centre = (j + 0.5) / scale;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
    const int first = static_cast<int>(std::clamp<std::int64_t>(lo, 0, in_size - 1));
    const int last = static_cast<int>(std::clamp<std::int64_t>(hi, 0, in_size - 1));
    taps.assign(std::size_t(last - first + 1), 0.0);
    double total = 0;
    for (std::int64_t i = lo; i <= hi; ++i) {
      const double w = Mitchell((i + 0.5 - centre) * squeeze);
      const auto at = std::clamp<std::int64_t>(i, 0, in_size - 1) - first;
      taps[std::size_t(at)] += w;
      total += w;
    }
    // Zero weights at either end (the filter's own zeros at ±2) need no tap.
    std::size_t begin = 0;
    std::size_t end = taps.size();
    while (end - begin > 1 && taps[begin] == 0) ++begin;
    while (end - begin > 1 && taps[end - 1] == 0) --end;
    axis.first[j] = first + static_cast<int>(begin);
    axis.count[j] = static_cast<int>(end - begin);
    axis.start[j] = axis.weights.size();
    for (std::size_t t = begin; t < end; ++t) {
      axis.weights.push_back(static_cast<float>(taps[t] / total));
    }
  }
  return axis;
}

// Whether every pixel of the row is opaque.
bool RowOpaque(const std::uint8_t* rgba, int width) {
  int x = 0;
  bool opaque = true;
#if defined(__SSE2__)
  // Sixteen bytes (four pixels) at a time: every alpha byte of the row ANDed together.
  __m128i all = _mm_set1_epi8(-1);
  for (; x + 4 <= width; x += 4) {
    all = _mm_and_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * x)));
  }
  const int full = _mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_set1_epi8(-1)));
  opaque = (full & 0x8888) == 0x8888;
#endif
  for (; x < width; ++x) opaque &= rgba[4 * x + 3] == 255;
  return opaque;
}

// The row's pixels as working pixels, not premultiplied. Every byte value is exact as a float, so
// four at a time gives the same as one by one.
void ConvertRow(const std::uint8_t* rgba, int width, Pixel* out) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 4 <= width; x += 4) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * x));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    out[x] = Pixel(_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
    out[x + 1] = Pixel(_mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
    out[x + 2] = Pixel(_mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
    out[x + 3] = Pixel(_mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
  }
#endif
  using Bytes4 = std::uint8_t __attribute__((vector_size(4)));
  for (; x < width; ++x) {
    Bytes4 p;
    std::memcpy(&p, rgba + 4 * x, 4);
    out[x] = __builtin_convertvector(p, Pixel);
  }
}

// Converts one source row to working pixels, premultiplying when it has any transparency.
void LoadRow(const std::uint8_t* rgba, int width, Pixel* out) {
  ConvertRow(rgba, width, out);
  if (RowOpaque(rgba, width)) return;
  for (int x = 0; x < width; ++x) {
    Pixel v = out[x];
    const float alpha = v[3] + kAlphaEpsilon;
    v *= alpha * (1.0f / 255);
    v[3] = alpha;
    out[x] = v;
  }
}

// Output pixels the horizontal filter works on side by side.
constexpr int kFilterLanes = 4;

// One row through the horizontal filter. A long filter (shrinking) is one long chain of additions
// per output pixel, bound by the adder's latency, so kFilterLanes neighbouring outputs are summed
// side by side; each still adds its taps in the same order, one at a time, so every sum is the
// same to the bit as summing one output after the other.
void FilterRow(const Pixel* in, const Axis& axis, Pixel* out) {
  const int width = static_cast<int>(axis.first.size());
  int x = 0;
  for (; x + kFilterLanes <= width; x += kFilterLanes) {
    const Pixel* p[kFilterLanes];
    const float* w[kFilterLanes];
    int n[kFilterLanes];
    Pixel acc[kFilterLanes];
    int common = axis.count[x];
    for (int k = 0; k < kFilterLanes; ++k) {
      p[k] = in + axis.first[x + k];
      w[k] = axis.weights_of(x + k);
      n[k] = axis.count[x + k];
      acc[k] = Pixel{0, 0, 0, 0};
      common = std::min(common, n[k]);
    }
    for (int t = 0; t < common; ++t) {
      for (int k = 0; k < kFilterLanes; ++k) acc[k] += p[k][t] * w[k][t];
    }
    for (int k = 0; k < kFilterLanes; ++k) {
      for (int t = common; t < n[k]; ++t) acc[k] += p[k][t] * w[k][t];
      out[x + k] = acc[k];
    }
  }
  for (; x < width; ++x) {
    const Pixel* p = in + axis.first[x];
    const float* w = axis.weights_of(x);
    const int n = axis.count[x];
    Pixel acc = {0, 0, 0, 0};
    for (int t = 0; t < n; ++t) acc += p[t] * w[t];
    out[x] = acc;
  }
}

// Working pixels back to 8-bit RGBA: colours divided by alpha again, everything clamped and
// rounded.
void StoreRow(const Pixel* in, int width, std::uint8_t* out) {
  // Written so that a NaN (0 * inf, after dividing by a vanishing alpha) becomes 0.
  const auto to_byte = [](float v) {
    v = v > 0 ? v : 0;
    v = v < 255 ? v : 255;
    return static_cast<std::uint8_t>(v + 0.5f);
  };
  for (int x = 0; x < width; ++x) {
    const Pixel v = in[x];
    const float alpha = v[3];
    const float unpremultiply = alpha != 0 ? 255 / alpha : 0;
    out[4 * x] = to_byte(v[0] * unpremultiply);
    out[4 * x + 1] = to_byte(v[1] * unpremultiply);
    out[4 * x + 2] = to_byte(v[2] * unpremultiply);
    out[4 * x + 3] = to_byte(alpha - kAlphaEpsilon);
  }
}

// Mitchell resampling of a stream of rows: each row is filtered horizontally as it arrives, then
// vertically. Shrinking vertically, each filtered row is added into the few output rows it
// contributes to, and an output row is written once its last input row is in; growing, the last
// few filtered rows are kept and each output row is computed from them once its last input row is
// in. Either way only a handful of rows of the output's width are held besides the output.
class Resampler final : public RowSink {
 public:
  // `width` x `height` must be valid (ValidSize).
  Resampler(int width, int height) : width_(width), height_(height) {}

  void Begin(int width, int height) override {
    source_width_ = width;
    source_height_ = height;
    if (width < 1 || height < 1) return;
    across_ = MakeAxis(width, width_);
    down_ = MakeAxis(height, height_);
    shrinking_ = height_ < height;
    // Shrinking: output rows j with first <= y <= last are open at input row y; both ends grow
    // with j, so the open ones are consecutive. Growing: the rows an output row reads.
    int slots = 1;
    if (shrinking_) {
      int lo = 0;
      for (int j = 0; j < height_; ++j) {
        while (down_.last(lo) < down_.first[j]) ++lo;
        slots = std::max(slots, j - lo + 1);
      }
    } else {
      for (int j = 0; j < height_; ++j) slots = std::max(slots, down_.count[j]);
    }
    slots_ = slots;
    loaded_.resize(std::size_t(width));
    rows_.assign(std::size_t(slots) * width_, Pixel{0, 0, 0, 0});
    filtered_.resize(std::size_t(width_));
    out_.width = width_;
    out_.height = height_;
    // Rows are appended as they are finished, so no zero-filling first.
    out_.pixels.reserve(std::size_t(width_) * height_ * 4);
  }

  void Row(const std::uint8_t* rgba) override {
    if (source_width_ < 1 || source_height_ < 1 || y_ >= source_height_) return;
    LoadRow(rgba, source_width_, loaded_.data());
    if (shrinking_) {
      Shrink();
    } else {
      Grow();
    }
    ++y_;
  }

  // The result once every row is in; an error for an empty source or missing rows.
  std::expected<Image, Error> Finish() {
    if (source_width_ < 1 || source_height_ < 1) {
      return std::unexpected(Error::New("resize: empty or inconsistent source image"));
    }
    if (y_ != source_height_ || next_ != height_) {
      return std::unexpected(Error::New("resize: incomplete source image"));
    }
    return std::move(out_);
  }

 private:
  Pixel* Slot(int index) { return rows_.data() + std::size_t(index % slots_) * width_; }

  // Writes output row `next_` from working pixels and moves on to the next.
  void Emit(const Pixel* row) {
    const std::size_t at = out_.pixels.size();
    out_.pixels.resize(at + std::size_t(width_) * 4);
    StoreRow(row, width_, out_.pixels.data() + at);
    ++next_;
  }

  void Shrink() {
    FilterRow(loaded_.data(), across_, filtered_.data());
    for (int j = next_; j < height_ && down_.first[j] <= y_; ++j) {
      const float w = down_.weights_of(j)[y_ - down_.first[j]];
      Pixel* acc = Slot(j);
      for (int x = 0; x < width_; ++x) acc[x] += filtered_[std::size_t(x)] * w;
    }
    while (next_ < height_ && down_.last(next_) == y_) {
      Pixel* acc = Slot(next_);
      Emit(acc);
      std::fill(acc, acc + width_, Pixel{0, 0, 0, 0});
    }
  }

  void Grow() {
    FilterRow(loaded_.data(), across_, Slot(y_));
    while (next_ < height_ && down_.last(next_) == y_) {
      const int first = down_.first[next_];
      const float* w = down_.weights_of(next_);
      const int n = down_.count[next_];
      Pixel* acc = filtered_.data();
      const Pixel* row = Slot(first);
      for (int x = 0; x < width_; ++x) acc[x] = row[x] * w[0];
      for (int t = 1; t < n; ++t) {
        row = Slot(first + t);
        for (int x = 0; x < width_; ++x) acc[x] += row[x] * w[t];
      }
      Emit(acc);
    }
  }

  const int width_;
  const int height_;
  int source_width_ = 0;
  int source_height_ = 0;
  Axis across_;
  Axis down_;
  bool shrinking_ = false;
  int slots_ = 1;
  int y_ = 0;     // next input row
  int next_ = 0;  // next output row to finish
  std::vector<Pixel> loaded_;
  std::vector<Pixel> filtered_;
  std::vector<Pixel> rows_;  // `slots_` rows of the output's width, used round-robin
  Image out_;
};

// What OpenResampled feeds the decoder: a resampler (for a large source, on a thread of its own
// behind a PipedRows), or the rows themselves when the image is kept at its size, or nothing when
// the size asked for is invalid (reported after decoding, so that a decoding error comes first).
class ResampleSink final : public RowSink {
 public:
  explicit ResampleSink(const SizeFor& size_for) : size_for_(size_for) {}

  void Begin(int width, int height) override {
    const std::optional<Dimensions> size = size_for_(Dimensions{width, height});
    if (!size) {
      keep_ = true;
      kept_.width = width;
      kept_.height = height;
      kept_.pixels.reserve(std::size_t(width) * height * 4);
      return;
    }
    size_ = *size;
    if (!ValidSize(size_.width, size_.height)) return;
    resampler_.emplace(size_.width, size_.height);
    if (std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0)) < kPipedMinPixels) {
      resampler_->Begin(width, height);
      return;
    }
    // The decoder inflates the next rows while the resampler filters the last ones.
    piped_.emplace(*resampler_);
    piped_->Begin(width, height);
  }

  void Row(const std::uint8_t* rgba) override {
    if (keep_) {
      kept_.pixels.insert(kept_.pixels.end(), rgba, rgba + std::size_t(kept_.width) * 4);
    } else if (piped_) {
      piped_->Row(rgba);
    } else if (resampler_) {
      resampler_->Row(rgba);
    }
  }

  // Once the decoder has given every row. When it failed instead, the sink is dropped unfinished,
  // which stops the resampler's thread without waiting for the rest.
  std::expected<Image, Error> Finish() {
    if (keep_) return std::move(kept_);
    if (!resampler_) return InvalidSize(size_.width, size_.height);
    if (piped_) piped_->Close();
    return resampler_->Finish();
  }

 private:
  const SizeFor& size_for_;
  bool keep_ = false;
  Image kept_;
  Dimensions size_;
  std::optional<Resampler> resampler_;
  std::optional<PipedRows> piped_;  // after resampler_: ends first, stopping its thread
};

}  // namespace

Error CheckResizeTarget(std::uint64_t width, std::uint64_t height) {
  // Both sides at most kMaxResizeSide (2^16 - 1) before they are multiplied: no overflow.
  if (width == 0 || height == 0 || FitsResize(width, height)) return {};
  return Error::New(fmt::format("target size {}x{} is too large", width, height));
}

std::expected<Image, Error> ResampleMitchell(const Image& image, int width, int height) {
  if (!ValidSize(width, height)) return InvalidSize(width, height);
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4) {
    return std::unexpected(Error::New("resize: empty or inconsistent source image"));
  }
  Resampler resampler(width, height);
  resampler.Begin(image.width, image.height);
  const std::size_t stride = std::size_t(image.width) * 4;
  for (int y = 0; y < image.height; ++y) resampler.Row(image.pixels.data() + stride * y);
  return resampler.Finish();
}

std::expected<Image, Error> OpenResampled(const std::string& input, const SizeFor& size_for) {
  ResampleSink sink(size_for);
  auto decoded = openImageRows(input, sink);
  if (!decoded) return std::unexpected(decoded.error());
  return sink.Finish();
}

std::expected<Image, Error> OpenResampled(base::fs::UniqueFd file, const std::string& path,
                                          const SizeFor& size_for) {
  ResampleSink sink(size_for);
  auto decoded = openImageRows(std::move(file), path, sink);
  if (!decoded) return std::unexpected(decoded.error());
  return sink.Finish();
}

}  // namespace app::image::codec
