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

// Each width of UTF-8 and both forms of UTF-16, at their boundaries.
TEST(AppendRune, EncodesUtf8AndUtf16AsPublished) {
  struct Case {
    char32_t rune;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {U'a', "a", u"a"},
      {0x7F, "\x7F", u"\x7F"},
      {0x80, "\xC2\x80", u"\x80"},
      {0x7FF, "\xDF\xBF", u"\x7FF"},
      {0x800, "\xE0\xA0\x80", u"\x800"},
      {0x4E2D, "\xE4\xB8\xAD", u"\x4E2D"},
      {0xFFFF, "\xEF\xBF\xBF", u"\xFFFF"},
      {0x10000, "\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {0x1F600, "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
  };
  for (const auto& c : cases) {
    std::string utf8;
    AppendRune(utf8, c.rune);
    EXPECT_EQ(utf8, c.utf8) << std::hex << static_cast<uint32_t>(c.rune);
    char32_t back = 0;
    EXPECT_EQ(DecodeRune(utf8, back), static_cast<int>(utf8.size())) << std::hex << static_cast<uint32_t>(c.rune);
    EXPECT_EQ(static_cast<uint32_t>(back), static_cast<uint32_t>(c.rune));
    std::u16string utf16;
    AppendUtf16(utf16, c.rune);
    EXPECT_TRUE(utf16 == c.utf16) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

TEST(TrimSpace, CutsAsciiWhiteSpaceAtBothEnds) {
  const std::pair<const char*, const char*> cases[] = {
      {" \t 138 0013 8000\r\n", "138 0013 8000"}, {"", ""}, {" \f\v ", ""}, {"中文", "中文"}, {"\u3000x", "\u3000x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(CutRunes, CountsCharactersNotBytesAndRepairsBrokenText) {
  const struct {
    std::string_view in;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"远程协助电脑", 4, "远程协助"},  // three bytes each, never cut inside one
      {"a\xff\xfe" "b", 3, "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe8\xbf", 5, "\xef\xbf\xbd\xef\xbf\xbd"},  // cut short
      {"", 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutRunes(c.in, c.max), c.want) << Quote(c.in);
}

TEST(CleanLine, OneLineOfValidTextCutByBytes) {
  const struct {
    std::string_view in;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"  办公室电脑 ", 64, "办公室电脑"},
      {"a\nb\tc\x7f"
       "d\u2028e",
       64, "a b c d e"},
      {"\xc2\x85"
       "x",
       64, "x"},                   // C1 control at the start, trimmed away
      {"远程协助", 10, "远程协"},  // three bytes each, never cut inside one
      {"a\xff"
       "b",
       64, "a\uFFFDb"},
      {"\r\n", 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLine(c.in, c.max), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace qv
