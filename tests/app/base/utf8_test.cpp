#include "app/base/utf8.h"

#include <gtest/gtest.h>

namespace app::base {
namespace {

TEST(MakeUtf8ValidTest, ReplacesEveryInvalidByteAndTheReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Привет.png", "Привет.png"},
      {"emoji \xF0\x9F\x98\x80 ok", "emoji \xF0\x9F\x98\x80 ok"},
      {"bad \xFF byte", "bad ? byte"},
      {"\x80\x80", "??"},            // stray continuation bytes
      {"cut \xD0", "cut ?"},         // truncated at the end
      {"\xE2\x82x", "??x"},          // truncated in the middle: each byte on its own
      {"\xC0\xAF", "??"},            // overlong "/"
      {"\xED\xA0\x80", "???"},       // surrogate U+D800
      {"\xF4\x90\x80\x80", "????"},  // above U+10FFFF
      {"a\xEF\xBF\xBD"
       "b",
       "a?b"},                           // U+FFFD already present
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE"},  // U+FFFE is a valid character
  };
  for (const auto& c : cases) EXPECT_EQ(MakeUtf8Valid(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace app::base
