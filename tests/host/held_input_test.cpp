/*
 * Tests HeldInput, which decodes viewer input JSON and feeds it to an injector while tracking held
 * keys and buttons, against RecordingInjector, which logs each call as a string and refuses the
 * call whose zero-based index is fail_at, leaving it out of the log. The tests pin the decoding
 * rules, how moves scale to 0..65535, how wheel deltas become notches with remainders, how Release
 * lets go of everything held, and how text is typed as UTF-16 units under a 2000 code point limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/held_input.h"
#include "support/recording_injector.h"

namespace qv::host {
namespace {

using test::RecordingInjector;

using Calls = std::vector<std::string>;

// Unknown fields such as extra and a null x are ignored, and fields not given decode as zero or
// false.
TEST(InputEvent, DecodesKeysAndLeavesMissingOnesZero) {
  auto ev = protocol::DecodeEvent(R"({"t":"k","vk":46,"down":true,"ext":true,"extra":[1,{}]})");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(*ev, protocol::Event(protocol::KeyEvent{.vk = 46, .down = true, .extended = true}));

  ev = protocol::DecodeEvent(R"({"t":"w","d":-120,"h":true,"x":null})");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(*ev, protocol::Event(protocol::WheelEvent{.delta = -120, .horizontal = true}));

  ev = protocol::DecodeEvent(R"({"t":"m","x":0.5,"y":1})");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(*ev, protocol::Event(protocol::MoveEvent{.x = 0.5, .y = 1}));
}

// Each fails on type or range: a string or array where a number or text goes, a fractional or
// negative vk, vk 65536 just past 16 bits, a wheel delta of 2^32, a non-object, cut-off JSON and
// the empty string; all errors share one prefix.
TEST(InputEvent, RejectsWrongTypesAndBadJson) {
  for (const char* bad : {R"({"t":1})", R"({"x":"0.5"})", R"({"down":1})", R"({"vk":65.5})",
                          R"({"vk":-1})", R"({"vk":65536})", R"({"d":4294967296})", R"({"text":[]})",
                          R"([1])", R"({"t":"m")", ""}) {
    auto ev = protocol::DecodeEvent(bad);
    ASSERT_FALSE(ev) << bad;
    EXPECT_TRUE(ev.error().message().starts_with("input: decode event: ")) << ev.error().message();
  }
}

TEST(HeldInput, CarriesOutEachKind) {
  struct Case {
    const char* json;
    Calls want;
  };
  // Move coordinates clamp to 0..1 and scale by 65535, dropping the fraction: 1.5 gives 65535,
  // -0.2 gives 0, 0.5 gives 32767. Wheel deltas count 120 per notch, so -240 is -2. A key without
  // down is a key-up, and an unknown type or empty object does nothing.
  const Case cases[] = {
      {R"({"t":"m","x":1.5,"y":-0.2})", {"move 65535 0"}},
      {R"({"t":"m","x":0.5,"y":0.5})", {"move 32767 32767"}},
      {R"({"t":"m","x":0,"y":1})", {"move 0 65535"}},
      {R"({"t":"d","b":"left"})", {"button left down"}},
      {R"({"t":"u","b":"middle"})", {"button middle up"}},
      {R"({"t":"d","b":"right"})", {"button right down"}},
      {R"({"t":"w","d":-240})", {"wheel -2 v"}},
      {R"({"t":"w","d":120,"h":true})", {"wheel 1 h"}},
      {R"({"t":"k","vk":46,"down":true,"ext":true})", {"key 46 code=1046 down ext"}},
      {R"({"t":"k","vk":13})", {"key 13 code=1013 up"}},
      {R"({"t":"latency-ping","x":3})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    RecordingInjector inj;
    HeldInput ctl(inj);
    auto r = ctl.ApplyJSON(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(inj.calls, c.want) << c.json;
  }
}

TEST(HeldInput, UnknownButtonIsRefusedAndNotRecorded) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  // A name other than left, middle or right is refused before any injection, and the error quotes
  // it with its quote escaped.
  auto r = ctl.ApplyJSON(R"({"t":"d","b":"x\"1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(unknown mouse button "x\"1")");
  EXPECT_TRUE(inj.calls.empty());
  EXPECT_TRUE(ctl.buttons().empty());
}

TEST(HeldInput, TracksHeldStateAndReleasesIt) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  // A held key maps to its extended flag, here false; its key-up removes it, leaving Release
  // nothing to send.
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"k","vk":65,"down":true})"));
  EXPECT_EQ(ctl.keys(), (std::map<uint16_t, bool>{{65, false}}));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"k","vk":65,"down":false})"));
  EXPECT_TRUE(ctl.keys().empty());
  inj.calls.clear();
  ASSERT_TRUE(ctl.Release());
  EXPECT_TRUE(inj.calls.empty());

  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"d","b":"left"})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"k","vk":17,"down":true,"ext":true})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"d","b":"right"})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"u","b":"right"})"));
  // Right was released, so only left is still held.
  EXPECT_EQ(ctl.buttons(), (std::map<std::string, bool>{{"left", true}}));
  inj.calls.clear();
  ASSERT_TRUE(ctl.Release());
  // Release sends key-ups before button-ups, keeping each key's extended flag, then empties both
  // maps.
  EXPECT_EQ(inj.calls, (Calls{"key 17 code=1017 up ext", "button left up"}));
  EXPECT_TRUE(ctl.keys().empty());
  EXPECT_TRUE(ctl.buttons().empty());
}

TEST(HeldInput, FailedInjectionLeavesHeldStateAlone) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  // Index 0 refuses the first call, so the key is not recorded as held.
  inj.fail_at = 0;
  auto r = ctl.ApplyJSON(R"({"t":"k","vk":65,"down":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input: refused key 65 code=1065 down");
  EXPECT_TRUE(ctl.keys().empty());

  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"d","b":"left"})"));
  // Index 1 is the left button's release; when it fails the button stays held.
  inj.fail_at = 1;
  EXPECT_FALSE(ctl.ApplyJSON(R"({"t":"u","b":"left"})"));
  EXPECT_EQ(ctl.buttons(), (std::map<std::string, bool>{{"left", true}}));
}

TEST(HeldInput, ReleaseGoesOnAfterAFailureAndForgets) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"k","vk":16,"down":true})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"k","vk":65,"down":true})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"d","b":"middle"})"));
  inj.fail_at = 3;  // the first release
  // Release goes on past the failed key-up of 16, sends the other two releases, reports the
  // failure and still empties both maps.
  auto r = ctl.Release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input: refused key 16 code=1016 up");
  EXPECT_EQ(inj.calls.size(), 5u);  // three presses, the two other releases
  EXPECT_TRUE(ctl.keys().empty());
  EXPECT_TRUE(ctl.buttons().empty());
}

TEST(HeldInput, ReleaseReportsEveryFailure) {
  // Held first through a working injector, then released through one that fails.
  class Switchable : public RecordingInjector {
   public:
    // Passes calls through until broken is set, then fails every key and button call with its own
    // message.
    bool broken = false;
    Result<void> MouseButton(input::Button b, bool down) override {
      if (broken) return Fail(Error::New("input: no mouse"));
      return RecordingInjector::MouseButton(b, down);
    }
    Result<void> Key(uint16_t vk, uint32_t code, bool down, bool ext) override {
      if (broken) return Fail(Error::Format("input: no key {}", vk));
      return RecordingInjector::Key(vk, code, down, ext);
    }
  } inj;
  HeldInput ctl(inj);
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"k","vk":65,"down":true})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"d","b":"left"})"));
  inj.broken = true;
  auto r = ctl.Release();
  ASSERT_FALSE(r);
  // Every failed release is reported, joined by newlines in release order, key first.
  EXPECT_EQ(r.error().message(), "input: no key 65\ninput: no mouse");
  EXPECT_TRUE(ctl.keys().empty());
  EXPECT_TRUE(ctl.buttons().empty());
}

TEST(HeldInput, WheelRemaindersCarryOver) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  // Deltas add up and each event makes one wheel call with the whole notches reached: 40 and 80
  // give 0, 120 gives 1, and so on. Horizontally, -50 gives 0, then -130 in all gives -1.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"w","d":40})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"w","d":-50,"h":true})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"w","d":-80,"h":true})"));
  EXPECT_EQ(inj.calls, (Calls{"wheel 0 v", "wheel 0 v", "wheel 1 v", "wheel 0 v", "wheel 0 v",
                              "wheel 1 v", "wheel 0 h", "wheel -1 h"}));

  // A failed turn keeps the remainder it had.
  inj.calls.clear();
  // 100 sends 0 and keeps 100; the next 100 fails, so the remainder stays 100, and 20 more makes
  // 120, one notch.
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"w","d":100})"));
  inj.fail_at = 1;
  EXPECT_FALSE(ctl.ApplyJSON(R"({"t":"w","d":100})"));
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"w","d":20})"));
  EXPECT_EQ(inj.calls, (Calls{"wheel 0 v", "wheel 1 v"}));
}

TEST(HeldInput, TypesTextUnitByUnit) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  // Each character is a unicode down and up; the CRLF pair becomes a single Enter press and
  // release with vk 13.
  ASSERT_TRUE(ctl.ApplyJSON(R"({"t":"text","text":"a\r\nb"})"));
  EXPECT_EQ(inj.calls, (Calls{"unicode 0x61 down", "unicode 0x61 up", "key 13 code=1013 down",
                              "key 13 code=1013 up", "unicode 0x62 down", "unicode 0x62 up"}));

  inj.calls.clear();
  // A character above U+FFFF goes as its two UTF-16 surrogates, each pressed and released.
  ASSERT_TRUE(ctl.Text("\xF0\x9F\x98\x80中"));  // U+1F600, U+4E2D
  EXPECT_EQ(inj.calls, (Calls{"unicode 0xd83d down", "unicode 0xd83d up", "unicode 0xde00 down",
                              "unicode 0xde00 up", "unicode 0x4e2d down", "unicode 0x4e2d up"}));

  inj.calls.clear();
  ASSERT_TRUE(ctl.Text("a\xFF"));  // an invalid byte types U+FFFD
  EXPECT_EQ(inj.calls, (Calls{"unicode 0x61 down", "unicode 0x61 up", "unicode 0xfffd down",
                              "unicode 0xfffd up"}));
  // Typing text leaves no key held.
  EXPECT_TRUE(ctl.keys().empty());
}

// Exactly 2000 four-byte characters are typed as 8000 calls, four per surrogate pair; one more
// code point is refused before anything is typed, so the limit counts code points, not bytes or
// UTF-16 units.
TEST(HeldInput, TextLimitCountsCodePoints) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  std::string emoji = "\xF0\x9F\x98\x80";
  std::string limit;
  for (int i = 0; i < 2000; ++i) limit += emoji;
  ASSERT_TRUE(ctl.Text(limit));
  EXPECT_EQ(inj.calls.size(), 8000u);

  inj.calls.clear();
  auto r = ctl.Text(limit + "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "text exceeds 2000 characters");
  EXPECT_TRUE(inj.calls.empty());
}

TEST(HeldInput, TextStopsAtTheFirstFailure) {
  RecordingInjector inj;
  HeldInput ctl(inj);
  // Typing halts at index 3, the up of b, and c is never sent.
  inj.fail_at = 3;
  EXPECT_FALSE(ctl.Text("abc"));
  EXPECT_EQ(inj.calls, (Calls{"unicode 0x61 down", "unicode 0x61 up", "unicode 0x62 down"}));
}

}  // namespace
}  // namespace qv::host
