/*
 * Turns an encoder run without a result into an error that can be recognised later. errorNoOutput
 * and CheckOutputFile hand out errors kept in one shared table, and NameImage compares against
 * that table to decide whether to add the image's name.
 */
#include "app/encoders/no_output.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include "app/base/fs.h"

namespace app::encoders {
namespace {

struct NoOutput {
  std::string_view name;
  Error error;
};

NoOutput Entry(std::string_view name) {
  return {name, Error::New(fmt::format("{} wrote no output", name))};
}

// Built once, on the first call, which the language makes thread-safe; later calls must see the
// same Error objects for NameImage to match them.
const std::array<NoOutput, 7>& Table() {
  static const std::array<NoOutput, 7> table = {
      Entry("pngquant-mod"), Entry("advpng"), Entry("advdef"),   Entry("cjpeg-mod"),
      Entry("gifsicle"),     Entry("cwebp"),  Entry("gif2webp"),
  };
  return table;
}

}  // namespace

Error errorNoOutput(std::string_view name) {
  for (const NoOutput& entry : Table()) {
    if (entry.name == name) return entry.error;
  }
  return Error::New(fmt::format("{} wrote no output", name));
}

Error CheckOutputFile(std::string_view name, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so no file can be there either.
    if (errno == ENOENT || errno == ENOTDIR) return errorNoOutput(name);
    return base::fs::ErrnoError("stat", path, errno);
  }
  return info.st_size > 0 ? Error() : errorNoOutput(name);
}

Error NameImage(const Error& error, std::string_view image) {
  for (const NoOutput& entry : Table()) {
    if (entry.error == error) return Error::New(fmt::format("{} for {}", error.Text(), image));
  }
  return error;
}

}  // namespace app::encoders
