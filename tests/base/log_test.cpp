#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Log, LinesCarryDateTimeAndPrefix) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log::Printf("relay 模式，连接 {}", "https://relay.lan");
  log::SetOutput(stderr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d qvagent relay 模式，连接 https://relay.lan\n)")))
      << lines[0];
}

TEST(Log, FormatsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(log::FormatLine(1'700'000'000, "hi"), "2023/11/14 22:13:20 qvagent hi\n");
}

}  // namespace
}  // namespace qv
