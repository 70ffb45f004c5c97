// Opening a user's file for reading: only regular files (or links to them) are opened, at once,
// whatever else sits at the path; and every reader of users' files built on it refuses a FIFO
// without waiting for a writer.
#include "app/base/fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/base/copy_file.h"
#include "app/base/seekable_reader.h"
#include "support/img_test_support.h"
#include "support/special_files.h"

namespace app::base::fs {
namespace {

using namespace test_support;
namespace stdfs = std::filesystem;

// Builds one entry of several kinds (regular file, FIFO, bound socket, folder, links to the file
// and to the FIFO) in a temporary folder, then splits the paths into those that must open and
// those that must be refused with an exact error text.
TEST(OpenRegularForReadTest, OpensRegularFilesAndLinksToThemAndRefusesEverythingElse) {
  TempDir tmp;
  const std::string file = tmp.Put("photo.jpg", ToBytes("jpeg bytes"));
  const std::string fifo = tmp.File("fifo.jpg");
  MakeFifo(fifo);
  SocketAt socket(tmp.File("socket.png"));
  ASSERT_TRUE(socket.bound());
  stdfs::create_directory(tmp.path() / "folder.gif");
  stdfs::create_symlink(file, tmp.path() / "link.jpg");
  stdfs::create_symlink(fifo, tmp.path() / "link-to-fifo.jpg");

  for (const std::string& path : {file, tmp.File("link.jpg")}) {
    auto opened = OpenRegularForRead(path);
    ASSERT_TRUE(opened) << path << ": " << opened.error().Text();
    char buffer[32];
    // Blocking again, and reading the file's bytes.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << path;
    // Close-on-exec keeps the descriptor out of programs the process later executes.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << path;
    // "jpeg bytes" is 10 bytes long and the buffer holds 32, so a read of exactly 10 means the
    // whole file was there and nothing more.
    EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 10) << path;
  }

  // Each error names the path as it was passed in, so the link to the FIFO is reported under the
  // link's own name. Only the missing file gives the system's reason instead of "not a regular
  // file".
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {tmp.File("link-to-fifo.jpg"),
       "open " + tmp.File("link-to-fifo.jpg") + ": not a regular file"},
      {tmp.File("socket.png"), "open " + tmp.File("socket.png") + ": not a regular file"},
      {tmp.File("folder.gif"), "open " + tmp.File("folder.gif") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {tmp.File("missing.png"), "open " + tmp.File("missing.png") + ": no such file or directory"},
  };
  for (const auto& c : refused) {
    // A plain blocking open of a FIFO for reading waits until some writer opens it, so each
    // attempt runs under this helper. A failed ASSERT inside the lambda leaves only the lambda,
    // and the remaining rows still run.
    ExpectReturnsWithoutWriter(fifo, c.path, [&] {
      auto opened = OpenRegularForRead(c.path);
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error().Text(), c.error);
    });
  }
}

// Runs each reader against the same FIFO with no writer and expects the same error text from all
// of them, the one OpenRegularForRead gives.
TEST(OpenRegularForReadTest, ReadersOfUsersFilesRefuseAFifoAtOnceAndMakeNothing) {
  TempDir tmp;
  const std::string fifo = tmp.File("fifo.jpg");
  MakeFifo(fifo);
  // The folder "out" is not created beforehand, so its absence afterwards shows that the source
  // was refused before any folder was made for the copy.
  const std::string copy = tmp.File("out/copy.jpg");
  const struct {
    const char* what;
    std::function<Error()> call;
  } readers[] = {
      {"ReadFile",
       [&] {
         // ReadFile returns a value or an error, so success is mapped to an empty Error, whose
         // text cannot match the expected refusal.
         auto bytes = ReadFile(fifo);
         return bytes ? Error() : bytes.error();
       }},
      {"CopyContents", [&] { return CopyContents(fifo, tmp.File("copy.jpg"), 0644); }},
      {"CopyToNewFile", [&] { return CopyToNewFile(fifo, tmp.File("copy.jpg"), 0644); }},
      {"CopyFile", [&] { return CopyFile(fifo, copy); }},
      {"FileReader::Open",
       [&] {
         auto reader = FileReader::Open(fifo);
         return reader ? Error() : reader.error();
       }},
  };
  for (const auto& reader : readers) {
    ExpectReturnsWithoutWriter(fifo, reader.what, [&] {
      const Error error = reader.call();
      EXPECT_EQ(error.Text(), "open " + fifo + ": not a regular file") << reader.what;
    });
    // Nothing made: no copy, not even the copy's folder.
    EXPECT_FALSE(stdfs::exists(tmp.File("copy.jpg"))) << reader.what;
    EXPECT_FALSE(stdfs::exists(tmp.File("out"))) << reader.what;
  }
}

}  // namespace
}  // namespace app::base::fs
