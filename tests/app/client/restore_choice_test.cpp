/*
 * Checks how a typed answer becomes a list of table rows, or a reason for refusing it, always for
 * a table of five rows.
 */
#include "app/client/restore_choice.h"

#include <gtest/gtest.h>

namespace app::client {
namespace {

TEST(RestoreChoiceTest, AnswersThatChooseRows) {
  struct Case {
    const char* answer;
    std::vector<int> rows;
  };
  // Blanks around a word and its case do not matter. Rows come back sorted and without repeats, so
  // "5 1  1" gives 1 and 5.
  const Case cases[] = {
      {"", {}},
      {"n", {}},
      {" none\n", {}},
      {"N", {}},
      {"a", {1, 2, 3, 4, 5}},
      {"ALL", {1, 2, 3, 4, 5}},
      {"1", {1}},
      {"1 3-5", {1, 3, 4, 5}},
      {"2,4", {2, 4}},
      {"5 1  1", {1, 5}},
      {"2-2", {2}},
      {"3-5, 1", {1, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    auto rows = ParseRestoreChoice(c.answer, 5);
    ASSERT_TRUE(rows.has_value()) << c.answer << ": " << rows.error();
    EXPECT_EQ(*rows, c.rows) << c.answer;
  }
}

TEST(RestoreChoiceTest, AnswersThatAreRefusedWithAReason) {
  struct Case {
    const char* answer;
    const char* reason;
  };
  // Rows count from 1. "-3" is read as a range with an empty start, hence the complaint about "".
  // One bad item, as in "1 x", refuses the whole answer.
  const Case cases[] = {
      {"6", "there is no row 6"}, {"0", "there is no row 0"},   {"yes", "\"yes\" is not a number"},
      {"1-", "\"\" is not"},      {"4-2", "runs backwards"},    {"1 x", "\"x\" is not a number"},
      {"-3", "\"\" is not"},      {"2-9", "there is no row 9"},
  };
  for (const Case& c : cases) {
    auto rows = ParseRestoreChoice(c.answer, 5);
    ASSERT_FALSE(rows.has_value()) << c.answer;
    EXPECT_NE(rows.error().find(c.reason), std::string::npos) << c.answer << ": " << rows.error();
  }
}

}  // namespace
}  // namespace app::client
