/*
 * Checks the path functions as pure text rules: one table gives each input its four expected
 * answers, and Join is checked apart.
 */
#include "app/base/path.h"

#include <gtest/gtest.h>

namespace app::base::path {
namespace {

TEST(PathTest, CleanJoinDirBaseExt) {
  struct Case {
    std::string in, clean, dir, base, ext;
  };
  const Case cases[] = {
      {"", ".", ".", ".", ""},
      {"a.png", "a.png", ".", "a.png", ".png"},
      {"/x//y/./z.tar.gz", "/x/y/z.tar.gz", "/x/y", "z.tar.gz", ".gz"},
      {"/x/y/", "/x/y", "/x/y", "y", ""},
      {"../a/../b", "../b", "..", "b", ""},
      {"/../a", "/a", "/", "a", ""},
      {"/", "/", "/", "/", ""},
      {"dir.d/file", "dir.d/file", "dir.d", "file", ""},
      {".hidden", ".hidden", ".", ".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  // Join skips empty elements and cleans the rest, so "out/../a.png" becomes "a.png"; with nothing
  // left it gives "", not ".".
  EXPECT_EQ(Join({"", "a.png"}), "a.png");
  EXPECT_EQ(Join({"/out/", "a.png"}), "/out/a.png");
  EXPECT_EQ(Join({"out", "../a.png"}), "a.png");
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace app::base::path
