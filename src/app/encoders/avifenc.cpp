#include "app/encoders/avifenc.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/base/fs.h"
#include "app/base/seekable_reader.h"
#include "app/encoders/core_share.h"
#include "app/encoders/execute.h"
#include "app/encoders/no_output.h"
#include "app/image/codec/decode.h"
#include "app/image/codec/png_encode.h"
#include "app/image/meta/exif_orientation.h"

namespace app::encoders {
namespace {

using image::codec::ImageFormat;

const Error& UnsupportedForAvif() {
  static const Error error = Error::New("unsupported format for avif compressions");
  return error;
}

// The AVIF transforms that show the image as EXIF orientation `orientation` asks: "--irot" turns
// anticlockwise by quarters, "--imir" mirrors (0: top to bottom, 1: left to right), applied in
// that order.
std::vector<std::string> OrientationArgs(int orientation) {
  switch (orientation) {
    case 2:
      return {"--imir", "1"};
    case 3:
      return {"--irot", "2"};
    case 4:
      return {"--imir", "0"};
    case 5:
      return {"--irot", "1", "--imir", "0"};
    case 6:
      return {"--irot", "3"};
    case 7:
      return {"--irot", "3", "--imir", "0"};
    case 8:
      return {"--irot", "1"};
    default:
      return {};
  }
}

int JpegOrientation(const std::string& path) {
  auto reader = base::FileReader::Open(path);
  return reader ? image::meta::ExifOrientation(**reader) : 1;
}

// The first frame of the GIF at `path` as a PNG file at `png`.
Error GifFrameToPng(const std::string& path, const std::string& png) {
  auto frame = image::codec::openImage(path);
  if (!frame) return frame.error();
  auto bytes = image::codec::PNGImageToBytes(*frame);
  if (!bytes) return bytes.error();
  return base::fs::WriteFile(png, *bytes);
}

Error Run(const std::string& binDir, std::vector<std::string> args, const std::string& input,
          const std::string& output, base::StopToken stop) {
  // Its share of the cores, as every encoder gets, but two threads at least: libaom threads by
  // rows only with two or more, and that changes the bytes a little, so with fewer a photo's AVIF
  // would depend on how busy the service was.
  const std::string quantizer = fmt::format("{}", kAvifQuantizer);
  std::vector<std::string> all = {
      "-j",    fmt::format("{}", std::max(2u, EncoderCores().ThreadsNow())),
      "-s",    fmt::format("{}", kAvifSpeed),
      "--min", quantizer,     "--max",       quantizer,
      "-a",    "enable-qm=1", "--ignore-xmp"};
  all.insert(all.end(), args.begin(), args.end());
  // "--" ends the options, so any path is read as a file name.
  all.insert(all.end(), {"--", input, output});
  auto run = Execute(binDir, "avifenc", all, {}, std::move(stop));
  if (!run) return run.error();
  return CheckOutputFile("avifenc", output);
}

}  // namespace

Error CompressAvif(const std::string& binDir, ImageFormat format, const std::string& inputPath,
                   const std::string& outputPath, base::StopToken stop) {
  switch (format) {
    case ImageFormat::kJpeg:
      // Chroma at half resolution, as a photo's JPEG almost always holds it.
      {
        std::vector<std::string> args = {"-y", "420"};
        for (std::string& arg : OrientationArgs(JpegOrientation(inputPath))) {
          args.push_back(std::move(arg));
        }
        return Run(binDir, std::move(args), inputPath, outputPath, std::move(stop));
      }
    case ImageFormat::kPng:
      return Run(binDir, {}, inputPath, outputPath, std::move(stop));
    case ImageFormat::kGif: {
      const std::string png = outputPath + ".png";
      Error error = GifFrameToPng(inputPath, png);
      if (!error) error = Run(binDir, {}, png, outputPath, std::move(stop));
      base::fs::Remove(png);
      return error;
    }
    case ImageFormat::kBmp:
    case ImageFormat::kUnknown:
      break;
  }
  return UnsupportedForAvif();
}

}  // namespace app::encoders
