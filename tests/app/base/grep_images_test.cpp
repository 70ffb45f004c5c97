// The folder walk: which files count as images, byte order, depth-first descent, symbolic links,
// and how a failure ends only the root it happens under.
#include "app/base/grep_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/img_test_support.h"
#include "support/run_in_child.h"
#include "support/special_files.h"

namespace app::base {
namespace {

using test_support::ExpectReturnsWithoutWriter;
using test_support::MakeFifo;
using test_support::SocketAt;
using test_support::TempDir;
namespace stdfs = std::filesystem;

struct Walk {
  std::vector<std::string> paths;
  std::vector<std::string> names;
  std::vector<std::int64_t> sizes;
};

Walk WalkOver(const std::vector<std::string>& roots) {
  Walk walk;
  GrepImagesChan(
      [&](PathFileInfo found) {
        walk.paths.push_back(found.Path);
        walk.names.push_back(found.Info.name);
        walk.sizes.push_back(found.Info.size);
      },
      roots);
  return walk;
}

void Touch(const stdfs::path& path, std::string_view bytes = "x") {
  stdfs::create_directories(path.parent_path());
  test_support::WriteFile(path.string(), test_support::ToBytes(bytes));
}

TEST(HasImageExtensionTest, LowerCasedLastExtensionOnly) {
  struct Case {
    const char* path;
    bool image;
  } cases[] = {{"a.png", true},      {"a.PNG", true},    {"a.JpEg", true},  {"a.jpg", true},
               {"a.gif", true},      {".e.gif", true},   {"a.webp", false}, {"a.bmp", false},
               {"a.tiff", false},    {"png", false},     {".png", true},    {"a.png.txt", false},
               {"dir.png/a", false}, {"a.jpeg~", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(HasImageExtension(c.path), c.image) << c.path;
}

TEST(GrepImagesTest, SortedDepthFirstWithHiddenFiles) {
  TempDir tmp;
  for (auto name : {"a.PNG", "b.jpeg", "c.txt", "d.webp", ".e.gif", "sub/f.jpg", "B.png"}) {
    Touch(tmp.path() / name);
  }
  Touch(tmp.path() / "a.PNG.dir" / "inner.gif");
  Walk walk = WalkOver({tmp.path().string()});
  std::string root = tmp.path().string();
  EXPECT_EQ(walk.paths, (std::vector<std::string>{root + "/.e.gif", root + "/B.png",
                                                  root + "/a.PNG", root + "/a.PNG.dir/inner.gif",
                                                  root + "/b.jpeg", root + "/sub/f.jpg"}));
  EXPECT_EQ(walk.names,
            (std::vector<std::string>{".e.gif", "B.png", "a.PNG", "inner.gif", "b.jpeg", "f.jpg"}));
}

TEST(GrepImagesTest, RootsKeepTheirSpellingAndOrder) {
  TempDir tmp;
  Touch(tmp.path() / "one.jpg", "12345");
  Touch(tmp.path() / "dir/two.png");
  std::string file = tmp.path().string() + "//./one.jpg";  // a file root: exactly as given
  std::string folder = tmp.path().string() + "/./dir/";    // a folder root: joined and cleaned
  Walk walk = WalkOver({file, tmp.File("missing"), tmp.File("one.txt"), folder, file});
  EXPECT_EQ(walk.paths, (std::vector<std::string>{file, tmp.File("dir/two.png"), file}));
  EXPECT_EQ(walk.sizes[0], 5);
  EXPECT_EQ(walk.names[0], "one.jpg");
}

TEST(GrepImagesTest, SymbolicLinksAreTestedNeverDescended) {
  TempDir tmp;
  Touch(tmp.path() / "real/in.png");
  stdfs::create_directory(tmp.path() / "walk");
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "walk/folder-link");
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "walk/folder-link.png");
  stdfs::create_symlink(tmp.path() / "real/in.png", tmp.path() / "walk/x.jpg");
  stdfs::create_directory_symlink(tmp.path() / "walk", tmp.path() / "walk/loop");
  stdfs::create_directory(tmp.path() / "walk/folder.png");

  Walk walk = WalkOver({tmp.File("walk"), tmp.File("walk/folder-link")});
  // The link to an image is itself an entry (its own size is the target's name length); a link
  // to a folder named like an image is no file; the folder named x.png is walked but not an
  // image; no link is followed.
  EXPECT_EQ(walk.paths, (std::vector<std::string>{tmp.File("walk/x.jpg")}));
  EXPECT_EQ(walk.sizes[0], static_cast<std::int64_t>((tmp.path() / "real/in.png").string().size()));
}

TEST(GrepImagesTest, OnlyRegularFilesAndLinksToThemCount) {
  TempDir tmp;
  Touch(tmp.path() / "a.jpg");
  Touch(tmp.path() / "z.png");
  MakeFifo(tmp.File("fifo.jpg"));
  SocketAt socket(tmp.File("socket.png"));
  ASSERT_TRUE(socket.bound());
  stdfs::create_symlink(tmp.path() / "a.jpg", tmp.path() / "link.jpg");
  stdfs::create_symlink(tmp.path() / "fifo.jpg", tmp.path() / "link-to-fifo.gif");
  stdfs::create_symlink("/dev/null", tmp.path() / "device.png");
  stdfs::create_symlink(tmp.path() / "gone.jpg", tmp.path() / "dangling.jpg");

  const std::string root = tmp.path().string();
  // As a folder's entries and as roots of their own, in either case without waiting on the FIFO.
  ExpectReturnsWithoutWriter(tmp.File("fifo.jpg"), "the walk", [&] {
    Walk walk = WalkOver({root, tmp.File("fifo.jpg"), tmp.File("link-to-fifo.gif"),
                          tmp.File("device.png"), tmp.File("socket.png"), tmp.File("link.jpg")});
    EXPECT_EQ(walk.paths, (std::vector<std::string>{root + "/a.jpg", root + "/link.jpg",
                                                    root + "/z.png", root + "/link.jpg"}));
  });
}

// Root may read every folder, so the walk runs in a child process as an unprivileged user for
// whom one folder cannot be listed.
TEST(GrepImagesTest, UnlistableFolderEndsOnlyItsRoot) {
  TempDir tmp;
  for (auto name : {"one/a.png", "one/b-locked/c.png", "one/c/d.png", "one/e.png", "two/f.png"}) {
    Touch(tmp.path() / name);
  }
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp.path() / "one/b-locked").c_str(), 0), 0);
  test_support::ChildRun run = test_support::RunInChild([&] {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out;
    GrepImagesChan([&](PathFileInfo found) { out += found.Path + "\n"; },
                   {tmp.File("one"), tmp.File("two")});
    return out;
  });
  const int status = run.status;
  const std::string& got = run.output;
  ::chmod((tmp.path() / "one/b-locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, tmp.File("one/a.png") + "\n" + tmp.File("two/f.png") + "\n");
}

}  // namespace
}  // namespace app::base
