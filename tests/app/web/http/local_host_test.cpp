/*
 * Checks which Host values and request targets count as this machine, so that requests naming
 * another host can be told apart.
 */
#include "app/web/http/local_host.h"

#include <gtest/gtest.h>

namespace app::web::http {
namespace {

TEST(LocalHostTest, OnlyLoopbackNamesWithAnyPortPass) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"localhost", true},
      {"LocalHost:9", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"", true},  // names nothing else
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"127.0.0.2", false},
      {"0.0.0.0", false},
      {"[::2]:80", false},
      {"::1", false},
      {"127.0.0.1:80x", false},
      {"[::1]x", false},
      {"localhost:8080:9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalHostHeader(c.host), c.local) << '"' << c.host << '"';
  }
}

// An absolute-form target carries its own authority, and it must be local too.
TEST(LocalHostTest, AbsoluteTargetsAreCheckedAsWell) {
  EXPECT_TRUE(NamesThisHost("/info", false, ""));
  EXPECT_TRUE(NamesThisHost("/info", true, "localhost:1"));
  EXPECT_FALSE(NamesThisHost("/info", true, "evil.example"));
  EXPECT_TRUE(NamesThisHost("http://127.0.0.1:80/info", true, "127.0.0.1"));
  EXPECT_FALSE(NamesThisHost("http://evil.example/info", true, "127.0.0.1"));
  // The scheme is recognised in upper case too; taken for a plain path, this target would pass
  // like the first one.
  EXPECT_FALSE(NamesThisHost("HTTP://evil.example:1/info?x", false, ""));
  // What stands before the @ is user information; the host is evil.example.
  EXPECT_FALSE(NamesThisHost("http://127.0.0.1@evil.example/", false, ""));
  // An empty authority is refused here, although an empty Host value passes.
  EXPECT_FALSE(NamesThisHost("http:///info", false, ""));
}

}  // namespace
}  // namespace app::web::http
