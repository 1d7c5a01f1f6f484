#include "base/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheUsualShortForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1s, "1s"},           {15s, "15s"},         {250ms, "250ms"},
      {12500us, "12.5ms"},  {1500ms, "1.5s"},     {999ns, "999ns"},     {1500ns, "1.5µs"},
      {90s, "1m30s"},       {3601s, "1h0m1s"},    {-250ms, "-250ms"},   {1001ms, "1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"left", "\"left\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"中文", "\"中文\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace qv
