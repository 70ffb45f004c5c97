// Command-line front of the in-process scalers, for timing them against other tools:
//   bench_resize jpeg <in.jpg> <out.jpg> <width> <height>   (epeg layer, quality 100)
//   bench_resize png  <in>     <out.png> <width> <height>   (decode, Mitchell filter, PNG)
// Exits 1 with the error on standard error when the scaler fails.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/image/codec/epeg.h"
#include "app/image/codec/resize_png.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s jpeg|png <in> <out> <width> <height>\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const int width = std::atoi(argv[4]);
  const int height = std::atoi(argv[5]);
  app::Error err;
  if (mode == "jpeg") {
    auto resized = app::image::codec::epeg::Resize(argv[2], argv[3], width, height);
    if (!resized) err = resized.error();
  } else if (mode == "png") {
    auto resized = app::image::codec::ResizePNG(argv[2], argv[3], width, height);
    if (!resized) err = resized.error();
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  if (err) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.Text().size()), err.Text().data());
    return 1;
  }
  return 0;
}
