/*
 * Turns an image file into an exactly sized image in memory and, when an output path is given,
 * into a PNG file as well.
 */
#include "app/image/codec/resize_png.h"

#include "app/base/fs.h"
#include "app/image/codec/png_encode.h"
#include "app/image/codec/resample.h"

namespace app::image::codec {

std::expected<Image, Error> ResizePNG(const std::string& input, const std::string& output,
                                      int width, int height) {
  const SizeFor exactly = [width, height](Dimensions) { return Dimensions{width, height}; };
  auto resized = OpenResampled(input, exactly);
  if (!resized) return std::unexpected(resized.error());
  if (!output.empty()) {
    // Encoding finishes before the output is touched, so an encoder error leaves an existing file
    // as it was.
    auto png = PNGImageToBytes(*resized);
    if (!png) return std::unexpected(png.error());
    if (Error err = base::fs::WriteFile(output, *png)) return std::unexpected(err);
  }
  return resized;
}

}  // namespace app::image::codec
