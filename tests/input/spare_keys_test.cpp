#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/x11_spare_keys.h"
#include "support/manual_clock.h"

namespace qv::input {
namespace {

using namespace std::chrono_literals;

constexpr auto kReuse = 50ms, kRestore = 200ms;

// Writes down what the mapper asks of the keyboard and the clock, in order,
// with the fake time at which it happened. A sync takes `sync_ms`: how far
// the server is behind.
struct Script : SpareKeyboard {
  Script() {
    clock.on_wait = [this](Clock::duration d) { log.push_back(fmt::format("{}: sleep until {}", ms(), ms(clock.Now() + d))); };
  }
  void Map(int first_code, std::span<const unsigned long> syms) override {
    log.push_back(fmt::format("{}: map {} {:x}", ms(), first_code, fmt::join(syms, " ")));
  }
  void Sync() override {
    log.push_back(fmt::format("{}: sync", ms()));
    clock.Advance(std::chrono::milliseconds(sync_ms));
  }
  long ms(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - test::ManualClock::kStart).count();
  }
  long ms() { return ms(clock.Now()); }

  // Time moves only when the mapper sleeps or syncs.
  test::ManualClock clock{test::ManualClock::Mode::kJump};
  int sync_ms = 0;
  std::vector<std::string> log;
};

// One step: optionally let time pass, then type a keysym (non-zero) as the
// injector does (code, presses, Typed) or, with sym 0, let the restorer look;
// then what the keyboard saw and what came back.
struct Step {
  int advance_ms;
  unsigned long sym;
  int want_code;  // for a keysym; for a restore look, 1 when it restored
  std::vector<std::string> want_log;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int sync_ms = 0;
};

TEST(SpareKeys, MapsReusesWaitsAndRestores) {
  const std::vector<int> codes = {8, 9, 10};
  const Case cases[] = {
      {"a new character maps the first free code; the same character maps nothing",
       {{0, 0xa1, 8, {"0: map 8 a1", "0: sync"}},
        {5, 0xa1, 8, {"5: sync"}},
        {5, 0xa2, 9, {"10: map 9 a2", "10: sync"}},
        {0, 0xa1, 8, {"10: sync"}}}},
      {"with every code taken the least recently used one is remapped",
       {{0, 0xa1, 8, {"0: map 8 a1", "0: sync"}},
        {0, 0xa2, 9, {"0: map 9 a2", "0: sync"}},
        {0, 0xa3, 10, {"0: map 10 a3", "0: sync"}},
        {60, 0xa2, 9, {"60: sync"}},
        {0, 0xa4, 8, {"60: map 8 a4", "60: sync"}},
        {0, 0xa5, 10, {"60: map 10 a5", "60: sync"}}}},
      {"reuse within 50 ms of the last use waits for the rest of it",
       {{0, 0xa1, 8, {"0: map 8 a1", "0: sync"}},
        {0, 0xa2, 9, {"0: map 9 a2", "0: sync"}},
        {0, 0xa3, 10, {"0: map 10 a3", "0: sync"}},
        {20, 0xa1, 8, {"20: sync"}},
        {10, 0xa4, 9, {"30: sleep until 50", "50: map 9 a4", "50: sync"}},
        {0, 0xa5, 10, {"50: map 10 a5", "50: sync"}},
        {0, 0xa6, 8, {"50: sleep until 70", "70: map 8 a6", "70: sync"}}}},
      {"restore comes 200 ms after the last character, and only once",
       {{0, 0xa1, 8, {"0: map 8 a1", "0: sync"}},
        {100, 0xa2, 9, {"100: map 9 a2", "100: sync"}},
        {199, 0, 0, {}},
        {1, 0, 1, {"300: map 8 0 0", "300: sync"}},
        {500, 0, 0, {}},
        {0, 0xa2, 10, {"800: map 10 a2", "800: sync"}}}},
      // Sent at 0, the press reaches a server 40 ms behind at 40: restoring
      // at 200 would give a client 160 ms instead of 200.
      {"with a server that is behind, restore counts from when the presses reached it",
       {{0, 0xa1, 8, {"0: map 8 a1", "0: sync"}}, {199, 0, 0, {}}, {1, 0, 1, {"240: map 8 0", "240: sync"}}},
       40},
      {"nothing mapped, nothing restored", {{1000, 0, 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.sync_ms = c.sync_ms;
    SpareKeys keys(script, script.clock, codes, kReuse, kRestore);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(fmt::format("step {}", i));
      script.clock.Advance(std::chrono::milliseconds(s.advance_ms));
      script.log.clear();
      if (s.sym != 0) {
        EXPECT_EQ(keys.CodeFor(s.sym), s.want_code);
        keys.Typed();
      } else {
        EXPECT_EQ(keys.RestoreIfDue() ? 1 : 0, s.want_code);
      }
      EXPECT_EQ(script.log, s.want_log);
    }
  }
}

// A batch maps everything it needs before typing, one change per run of
// consecutive codes, and waits at most once.
TEST(SpareKeys, BatchesMapOnceAndStopWhereTheSparesRunOut) {
  struct BatchStep {
    int advance_ms;
    std::vector<unsigned long> syms;
    std::vector<int> want_codes;
    std::vector<std::string> want_log;
  };
  const struct {
    const char* name;
    std::vector<int> codes;
    std::vector<BatchStep> steps;
    int sync_ms = 0;
  } cases[] = {
      {"distinct characters on consecutive codes: one change",
       {8, 9, 10, 20},
       {{0, {0xa1, 0xa2, 0xa3}, {8, 9, 10}, {"0: map 8 a1 a2 a3", "0: sync"}}}},
      {"a gap in the codes splits the change",
       {8, 9, 20, 21},
       {{0, {0xa1, 0xa2, 0xa3, 0xa4}, {8, 9, 20, 21}, {"0: map 8 a1 a2", "0: map 20 a3 a4", "0: sync"}}}},
      {"a repeated character keeps its code; the batch ends where the spares run out",
       {8, 9},
       {{0, {0xa1, 0xa1, 0xa2, 0xa1, 0xa3, 0xa4}, {8, 8, 9, 8}, {"0: map 8 a1 a2", "0: sync"}},
        {10, {0xa3, 0xa4}, {9, 8}, {"10: sleep until 50", "50: map 8 a4 a3", "50: sync"}}}},
      // Sent at 0, the press reaches a server 40 ms behind at 40; its code
      // is taken back 50 ms after that, not 10.
      {"with a server that is behind, reuse counts from when the presses reached it",
       {8},
       {{0, {0xa1}, {8}, {"0: map 8 a1", "0: sync"}}, {0, {0xa2}, {8}, {"40: sleep until 90", "90: map 8 a2", "90: sync"}}},
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.sync_ms = c.sync_ms;
    SpareKeys keys(script, script.clock, c.codes, kReuse, kRestore);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const BatchStep& s = c.steps[i];
      SCOPED_TRACE(fmt::format("step {}", i));
      script.clock.Advance(std::chrono::milliseconds(s.advance_ms));
      script.log.clear();
      EXPECT_EQ(keys.CodesFor(s.syms), s.want_codes);
      keys.Typed();
      EXPECT_EQ(script.log, s.want_log);
    }
  }
}

TEST(SpareKeys, RestoreDueFollowsTheLastCharacter) {
  Script script;
  SpareKeys keys(script, script.clock, {8}, kReuse, kRestore);
  EXPECT_FALSE(keys.RestoreDue());
  keys.CodeFor(0xa1);
  keys.Typed();
  script.clock.Advance(30ms);
  keys.CodeFor(0xa1);
  keys.Typed();
  ASSERT_TRUE(keys.RestoreDue());
  EXPECT_EQ(script.ms(*keys.RestoreDue()), 230);
  keys.RestoreAll();
  EXPECT_FALSE(keys.RestoreDue());
}

}  // namespace
}  // namespace qv::input
