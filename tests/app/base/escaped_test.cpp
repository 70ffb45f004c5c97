#include "app/base/escaped.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace app::base {
namespace {

// A system error reads as its reason alone, as libstdc++ words it; libc++ puts the failed call
// before the reason in what() ("thread constructor failed: ..."), which must not reach users.
TEST(ExceptionTextTest, SystemErrorsReadAsTheirReasonOthersAsWhat) {
  const std::string no_thread = std::error_code(EAGAIN, std::system_category()).message();
  EXPECT_EQ(
      ExceptionText(std::system_error(EAGAIN, std::system_category(), "thread constructor failed")),
      no_thread);
  EXPECT_EQ(ExceptionText(std::system_error(EAGAIN, std::system_category())), no_thread);
  EXPECT_EQ(ExceptionText(std::runtime_error("file does not exist")), "file does not exist");
}

}  // namespace
}  // namespace app::base
