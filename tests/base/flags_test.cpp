#include "base/flags.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Parsed {
  std::string server;
  int fps;
  bool headless;
  std::set<std::string> set;
};

Result<Parsed> ParseArgs(std::vector<std::string> args) {
  FlagSet fs("qvagent");
  Parsed p;
  fs.StringVar(&p.server, "server", "", "server URL");
  fs.IntVar(&p.fps, "fps", 15, "target frames per second");
  fs.BoolVar(&p.headless, "headless", false, "console mode");
  if (auto r = fs.Parse(args); !r) return Fail(r.error());
  p.set = fs.Explicit();
  return p;
}

TEST(FlagSet, AcceptsTheUsualSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int fps;
    bool headless;
    std::set<std::string> set;
  } cases[] = {
      {{}, "", 15, false, {}},
      {{"-server", "https://a"}, "https://a", 15, false, {"server"}},
      {{"--server=https://a"}, "https://a", 15, false, {"server"}},
      {{"-server="}, "", 15, false, {"server"}},
      {{"-fps", "15"}, "", 15, false, {"fps"}},
      {{"--fps=0x1e"}, "", 30, false, {"fps"}},
      {{"-fps=-3"}, "", -3, false, {"fps"}},
      {{"-headless"}, "", 15, true, {"headless"}},
      {{"--headless=false"}, "", 15, false, {"headless"}},
      {{"-headless", "-fps", "5", "rest"}, "", 5, true, {"headless", "fps"}},
      {{"--", "-fps", "5"}, "", 15, false, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->server, c.server);
    EXPECT_EQ(p->fps, c.fps);
    EXPECT_EQ(p->headless, c.headless);
    EXPECT_EQ(p->set, c.set);
  }
}

TEST(FlagSet, RejectsMalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-fps", "fast"}, "invalid value \"fast\" for flag -fps: parse error"},
      {{"-fps=99999999999"}, "invalid value \"99999999999\" for flag -fps: value out of range"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---fps=1"}, "bad flag syntax: ---fps=1"},
  };
  for (const auto& c : cases) {
    auto p = ParseArgs(c.args);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
  for (const char* help : {"-h", "--help"}) {
    auto p = ParseArgs({help});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(kErrHelp));
  }
}

TEST(FlagSet, UsageListsFlagsWithDefaults) {
  FlagSet fs("qvagent");
  std::string addr;
  int fps = 0;
  bool lan = false;
  fs.StringVar(&addr, "addr", "127.0.0.1:7900", "local listen address");
  fs.IntVar(&fps, "fps", 15, "target frames per second");
  fs.BoolVar(&lan, "lan", false, "use LAN mode");
  EXPECT_EQ(fs.Usage(),
            "Usage of qvagent:\n"
            "  -addr string\n    \tlocal listen address (default \"127.0.0.1:7900\")\n"
            "  -fps int\n    \ttarget frames per second (default 15)\n"
            "  -lan\n    \tuse LAN mode\n");
}

TEST(FlagSetDeathTest, MalformedExitsTwoAndHelpExitsZero) {
  auto run = [](std::vector<const char*> argv) {
    FlagSet fs("qvagent");
    int fps = 0;
    fs.IntVar(&fps, "fps", 15, "target frames per second");
    ParseOrExit(fs, static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    std::exit(42);
  };
  EXPECT_EXIT(run({"qvagent", "-bogus"}), testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus\nUsage of qvagent:");
  EXPECT_EXIT(run({"qvagent", "-h"}), testing::ExitedWithCode(0), "Usage of qvagent:");
  EXPECT_EXIT(run({"qvagent", "-fps", "3"}), testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace qv
