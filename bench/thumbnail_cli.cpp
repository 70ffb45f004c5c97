// Command-line front of the thumbnail maker, for timing it against other tools:
//   bench_thumbnail <image> <cache dir>
// makes the first thumbnail of a fresh record for <image> (header, EXIF or scaled decode or
// resampling, PNG encoding, atomic write into <cache dir>/thumbnail) and prints its path.
// Exits 1 with the error on standard error when no thumbnail can be made.
#include <cstdio>
#include <string>

#include "app/base/settings.h"
#include "app/task/task_image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image> <cache dir>\n", argv[0]);
    return 2;
  }
  app::base::CacheDir = argv[2];
  auto record = app::task::TaskImage::NewTaskImage(argv[1], 0);
  const auto path = record->ThumbnailImagePath();
  if (!path) {
    const auto text = path.error().Text();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
  }
  std::printf("%s\n", path->c_str());
  return 0;
}
