#include "stream/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/log.h"
#include "stream/frame.h"
#include "support/fake_capturer.h"
#include "support/manual_clock.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;
using test::CaptureCounts;
using test::FakeCapturer;

constexpr std::chrono::nanoseconds kTick15 = std::chrono::nanoseconds(1s) / 15;
constexpr std::chrono::nanoseconds kTick60 = std::chrono::nanoseconds(1s) / 60;

// Flips one pixel per capture, so every capture is a change.
void FlipPixel(int n, Image& img) { img.data()[(n % 64) * 4] ^= 0xFF; }

struct Sent {
  std::chrono::nanoseconds at;  // since the run started
  std::optional<Header> header;  // nothing for a bare JPEG
  size_t size;
  std::string json;  // for text messages
};

class StreamLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override { log::SetOutput(stderr); }

  // Runs the loop until the horizon (or an error) and returns its result.
  Result<void> RunFor(std::chrono::nanoseconds horizon, Options opt = {}) {
    // Time moves only when the loop waits: straight to the next scheduled
    // event or to the end of the wait. The run ends at the horizon.
    clock_.emplace(test::ManualClock::Mode::kJump);
    auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Start() + horizon, *clock_);
    for (auto& [at, c] : scheduled_) Deliver(at, c);
    for (auto& [at, r] : unreported_) clock_->At(Start() + at, [this, r] { to_paint_.push_back(r); });
    for (auto& [at, r] : damage_) {
      clock_->At(Start() + at, [this, r] {
        to_paint_.push_back(r);
        capturer_->Damage(r);
      });
    }
    SendText send_text = [&](std::string_view text) -> Result<void> {
      sent_.push_back({Elapsed(), std::nullopt, 0, std::string(text)});
      return {};
    };
    SendFrame send_frame = [&](std::span<const uint8_t> bytes) -> Result<void> {
      if (frame_error_) return Fail(*frame_error_);
      auto header = ParseHeader(bytes);
      sent_.push_back({Elapsed(), header, bytes.size(), ""});
      if (header && ack_delay_) {
        // A viewer acknowledges in order.
        last_ack_ = std::max(last_ack_, Elapsed() + ack_delay_(header->seq));
        Deliver(last_ack_, Command{FrameAck{header->seq}});
      } else if (header && ack_after_) {
        Deliver(Elapsed() + *ack_after_, Command{FrameAck{header->seq}});
      }
      return {};
    };
    Environment env;
    env.clock = &*clock_;
    env.capturer = [this]() -> Result<std::unique_ptr<capture::Capturer>> {
      counts_.captures = 0;
      counts_.closes = 0;
      auto c = std::make_unique<FakeCapturer>(counts_, screen_width_, screen_height_);
      c->change = change_;
      c->fail = capture_fails_;
      c->fails_for_now = fails_for_now_;
      c->tracks_changes = tracking_;
      if (tracking_) {
        // Only what was reported changes.
        c->change = [this](int, Image& img) {
          for (const Rect& r : to_paint_) img.View().At(r.x, r.y)[0] ^= 0xFF;
          to_paint_.clear();
        };
      }
      capturer_ = c.get();
      return std::unique_ptr<capture::Capturer>(std::move(c));
    };
    auto result = stream::Run(ctx, queue_, opt, send_text, send_frame, env);
    // A run that failed before the horizon leaves it scheduled.
    cancel();
    return result;
  }

  static Clock::time_point Start() { return test::ManualClock::kStart; }
  std::chrono::nanoseconds Elapsed() const { return clock_->Now() - Start(); }
  // The viewer's command arrives at `at` after the start.
  void Deliver(std::chrono::nanoseconds at, Command c) {
    clock_->At(Start() + at, [this, c = std::move(c)] { ASSERT_TRUE(queue_.TryPush(c)); });
  }

  void At(std::chrono::nanoseconds at, Command c) { scheduled_.emplace_back(at, std::move(c)); }

  std::vector<Sent> Frames() const {
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (s.json.empty()) out.push_back(s);
    return out;
  }
  int CountLogs(std::string_view needle) const {
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }

  CommandQueue queue_{kCommandQueueSize};
  mutable std::optional<test::ManualClock> clock_;
  std::vector<std::pair<std::chrono::nanoseconds, Command>> scheduled_;
  std::vector<Sent> sent_;
  std::vector<std::string> logs_;
  std::function<void(int, Image&)> change_ = FlipPixel;
  std::optional<std::chrono::nanoseconds> ack_after_;
  std::function<std::chrono::nanoseconds(uint32_t seq)> ack_delay_;
  std::chrono::nanoseconds last_ack_{0};
  // A capturer that reports changes: only the scheduled damage changes the
  // screen (one pixel at each rectangle's corner).
  bool tracking_ = false;
  std::vector<std::pair<std::chrono::nanoseconds, Rect>> damage_;
  std::vector<std::pair<std::chrono::nanoseconds, Rect>> unreported_;  // a driver's missed damage
  std::vector<Rect> to_paint_;
  FakeCapturer* capturer_ = nullptr;
  std::optional<std::string> frame_error_;
  bool capture_fails_ = false;
  std::function<bool(int)> fails_for_now_;
  int screen_width_ = 64, screen_height_ = 64;
  CaptureCounts counts_;
};

TEST_F(StreamLoopTest, LegacyUntilStreamStartThenWholeDeltaFrame) {
  At(0s, Command{ViewerJoin{}});
  At(1s, Command{StreamStart{2, "balanced"}});
  ASSERT_TRUE(RunFor(1500ms));

  // Legacy: every frame is a bare JPEG right after its "meta" message.
  size_t i = 0;
  uint32_t legacy_frames = 0;
  for (; i < sent_.size() && sent_[i].at < 1s; i += 2) {
    ASSERT_EQ(sent_[i].json, R"({"h":64,"type":"meta","w":64})");
    ASSERT_TRUE(sent_[i + 1].json.empty());
    EXPECT_FALSE(sent_[i + 1].header);
    ++legacy_frames;
  }
  EXPECT_GE(legacy_frames, 10u);
  // Delta: the first frame is whole and continues the numbering; without an
  // acknowledgement nothing more is sent.
  ASSERT_EQ(sent_.size(), i + 1);
  ASSERT_TRUE(sent_[i].header);
  EXPECT_TRUE(sent_[i].header->Whole());
  EXPECT_EQ(sent_[i].header->seq, legacy_frames + 1);
  EXPECT_EQ(CountLogs("stream: viewer connected mode= protocol=0"), 1);
  EXPECT_EQ(CountLogs("stream: viewer connected mode=balanced protocol=2"), 1);
}

TEST_F(StreamLoopTest, AcknowledgedStreamSendsRectanglesAndKeepsNumbering) {
  ack_after_ = 20ms;
  At(0s, Command{StreamStart{2, "smooth"}});
  At(500ms, Command{StreamConfig{2, "detail"}});
  ASSERT_TRUE(RunFor(1s));
  auto frames = Frames();
  ASSERT_GE(frames.size(), 6u);
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_TRUE(frames[k].header);
    EXPECT_EQ(frames[k].header->seq, k + 1);
  }
  EXPECT_TRUE(frames[0].header->Whole());
  EXPECT_FALSE(frames[1].header->Whole());
  EXPECT_EQ(frames[1].header->rect(), (Rect{0, 0, 32, 32}));
  // The reconfiguration starts over with a whole frame.
  std::vector<std::chrono::nanoseconds> whole;
  for (const auto& f : frames)
    if (f.header->Whole()) whole.push_back(f.at);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_GE(whole[1], 500ms);
  EXPECT_EQ(CountLogs("mode=detail protocol=2"), 1);
}

TEST_F(StreamLoopTest, DeferredConfigWaitsForNothingInFlightAndLastOneWins) {
  At(0s, Command{StreamStart{2, "balanced"}});
  At(100ms, Command{StreamConfig{2, "smooth"}});
  At(200ms, Command{StreamConfig{2, "detail"}});
  At(700ms, Command{FrameAck{1}});
  ASSERT_TRUE(RunFor(1s));
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  // Applied on the first tick after the acknowledgement, not before.
  EXPECT_GE(frames[1].at, 700ms);
  EXPECT_LT(frames[1].at, 700ms + kTick15);
  EXPECT_TRUE(frames[1].header->Whole());
  EXPECT_EQ(frames[1].header->seq, 2u);
  EXPECT_EQ(CountLogs("mode=smooth"), 0);
  EXPECT_EQ(CountLogs("mode=detail protocol=2"), 1);
}

TEST_F(StreamLoopTest, ViewerGoneDropsDeferredConfigAndStops) {
  At(0s, Command{StreamStart{2, "balanced"}});
  At(100ms, Command{StreamConfig{2, "detail"}});
  At(200ms, Command{ViewerGone{}});
  At(300ms, Command{FrameAck{1}});
  // A stop with nothing streaming, as before every join, is no disconnection.
  At(400ms, Command{ViewerGone{}});
  ASSERT_TRUE(RunFor(1s));
  EXPECT_EQ(Frames().size(), 1u);
  EXPECT_EQ(CountLogs("mode=detail"), 0);
  EXPECT_EQ(CountLogs("stream: viewer disconnected"), 1);
}

TEST_F(StreamLoopTest, AppliedFiresForEveryCommandEvenWhenIgnored) {
  Command config{StreamConfig{2, "detail"}};
  config.applied = OneShot();
  Command unknown{FrameAck{7}};  // acknowledges nothing in flight
  unknown.applied = OneShot();
  At(100ms, config);
  At(200ms, unknown);
  ASSERT_TRUE(RunFor(500ms));
  EXPECT_TRUE(config.applied->Fired());
  EXPECT_TRUE(unknown.applied->Fired());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(CountLogs("stream: viewer connected"), 0);
}

TEST_F(StreamLoopTest, ModeTable) {
  Options configured = Normalize({.fps = 30, .jpeg_quality = 90, .max_width = 1920, .max_kbps = 20000});
  struct Case {
    std::string mode;
    int quality, width, kbps;
  } cases[] = {
      {"detail", 85, 16384, 6000},
      {"smooth", 50, 1280, 1500},
      {"balanced", 90, 1920, 20000},
      {"", 90, 1920, 20000},
      {"bogus", 90, 1920, 20000},
  };
  for (const auto& c : cases) {
    auto m = SettingsForMode(configured, c.mode);
    EXPECT_EQ(m.quality, c.quality) << c.mode;
    EXPECT_EQ(m.width, c.width) << c.mode;
    EXPECT_EQ(m.kbps, c.kbps) << c.mode;
  }
  auto low = SettingsForMode(Normalize({.jpeg_quality = 40, .max_width = 800, .max_kbps = 900}), "smooth");
  EXPECT_EQ(low.quality, 40);
  EXPECT_EQ(low.width, 800);
  EXPECT_EQ(low.kbps, 900);
}

TEST(PacingDelay, SpacesBytesAtTheCap) {
  struct Case {
    size_t bytes;
    int kbps;
    std::chrono::nanoseconds want;
  } cases[] = {
      {37'500, 3000, 100ms},
      {0, 3000, 0ns},
      {1, 1'000'000, 8ns},
      {4'194'304, 1, std::chrono::nanoseconds(33'554'432'000'000LL)},
  };
  for (const auto& c : cases) EXPECT_EQ(PacingDelay(c.bytes, c.kbps), c.want) << c.bytes << " @ " << c.kbps;
}

// The next capture waits bytes × 8 / cap after the send: a frame of n bytes
// at the detail cap of 6000 kbps holds the following frame back that long,
// even though the configured cap is far higher.
TEST_F(StreamLoopTest, PacingSpacesCapturesByTheModesCap) {
  // Noise compresses badly: frames of a few hundred kilobytes take longer
  // than a tick at the cap.
  screen_width_ = 400;
  screen_height_ = 300;
  change_ = [](int, Image& img) {
    for (size_t i = 0; i < img.size_bytes(); ++i) img.data()[i] = static_cast<uint8_t>(rand());
  };
  At(0s, Command{StreamStart{1, "detail"}});
  ASSERT_TRUE(RunFor(2s, {.fps = 60, .max_kbps = 1'000'000}));
  auto frames = Frames();
  ASSERT_GE(frames.size(), 3u);
  for (size_t k = 1; k < frames.size(); ++k) {
    ASSERT_GT(frames[k - 1].size, 10'000u);
    const auto pacing = PacingDelay(frames[k - 1].size, 6000);
    auto gap = frames[k].at - frames[k - 1].at;
    EXPECT_GE(gap, pacing);
    EXPECT_LT(gap, pacing + kTick60);
  }
  EXPECT_EQ(CountLogs("quality=85 maxWidth=16384"), 1);
}

TEST_F(StreamLoopTest, UnchangedScreenSendsNothingMore) {
  change_ = nullptr;
  ack_after_ = 10ms;
  At(0s, Command{StreamStart{2, "balanced"}});
  ASSERT_TRUE(RunFor(1s));
  EXPECT_EQ(Frames().size(), 1u);
  EXPECT_GE(counts_.captures, 10);
  EXPECT_EQ(CountLogs("stream: frames=1 bytes="), 1);
}

TEST_F(StreamLoopTest, StatisticsLineEveryTenSeconds) {
  ack_after_ = 10ms;
  At(0s, Command{StreamStart{2, ""}});
  ASSERT_TRUE(RunFor(25s, {.fps = 5}));
  std::vector<std::string> stats;
  for (const auto& l : logs_)
    if (l.find("stream: frames=") != std::string::npos) stats.push_back(l);
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_NE(stats[0].find("stream: frames=1 bytes="), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find(" capture=0s encode+diff=0ms quality=65 maxWidth=1600 window=1 inFlight=1\n"),
            std::string::npos)
      << stats[0];
  // The next line comes at the first frame more than ten seconds later.
  EXPECT_NE(stats[1].find("stream: frames=51 bytes="), std::string::npos) << stats[1];
}

TEST_F(StreamLoopTest, AcknowledgementTimeOutEndsTheLoop) {
  At(0s, Command{StreamStart{2, "balanced"}});
  auto r = RunFor(60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream: browser render acknowledgement timed out");
  // Ended on the first tick more than 12 s after the unacknowledged frame.
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_GT(Elapsed(), Frames()[0].at + 12s);
  EXPECT_LE(Elapsed(), Frames()[0].at + 12s + kTick15);
  EXPECT_EQ(counts_.closes, 1);
}

TEST_F(StreamLoopTest, ErrorsEndTheLoopAndReleaseTheCapturer) {
  At(0s, Command{ViewerJoin{}});
  frame_error_ = "websocket: close sent";
  auto r = RunFor(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: close sent");
  EXPECT_EQ(counts_.closes, 1);

  frame_error_.reset();
  capture_fails_ = true;
  r = RunFor(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "capture: BitBlt failed");
  EXPECT_EQ(counts_.closes, 1);
}

TEST_F(StreamLoopTest, ACaptureThatFailsForNowIsTriedAgainAtTheNextFrame) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking ? "tracking changes" : "polling");
    sent_.clear();
    logs_.clear();
    scheduled_.clear();
    tracking_ = tracking;
    if (tracking) damage_ = {{0ms, {0, 0, 8, 8}}};
    At(0s, Command{ViewerJoin{.protocol = 2}});
    // The first frame fails three times, then the screen is grabbed again.
    fails_for_now_ = [](int n) { return n <= 3; };
    ack_after_ = 10ms;
    ASSERT_TRUE(RunFor(2s));
    ASSERT_FALSE(Frames().empty());
    EXPECT_LT(Frames().front().at, 500ms);
    EXPECT_EQ(CountLogs("capture: grab refused; trying again"), 1);
  }
}

TEST_F(StreamLoopTest, CapturesThatKeepFailingForNowEndTheStream) {
  At(0s, Command{ViewerJoin{.protocol = 2}});
  fails_for_now_ = [](int) { return true; };
  auto r = RunFor(30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(capture::kErrCaptureTemporary));
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(counts_.closes, 1);
}

TEST_F(StreamLoopTest, DoneEndsWithoutErrorAndClosesTheCapturer) {
  At(0s, Command{ViewerJoin{}});
  ASSERT_TRUE(RunFor(300ms));
  EXPECT_EQ(counts_.closes, 1);
}

TEST(StreamLoop, RealClockStopsPromptlyWhenDoneEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  CommandQueue queue(kCommandQueueSize);
  int frames = 0;
  SendText send_text = [](std::string_view) -> Result<void> { return {}; };
  SendFrame send_frame = [&](std::span<const uint8_t>) -> Result<void> {
    if (++frames == 3) cancel();
    return {};
  };
  CaptureCounts counts;
  Environment env;
  env.capturer = [&counts]() -> Result<std::unique_ptr<capture::Capturer>> {
    auto c = std::make_unique<FakeCapturer>(counts);
    c->change = FlipPixel;
    return std::unique_ptr<capture::Capturer>(std::move(c));
  };
  queue.TryPush(Command{ViewerJoin{}});
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream::Run(ctx, queue, {.fps = 30}, send_text, send_frame, env));
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(counts.closes, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(StreamLoopTest, StillScreenIsSweptOneSliceASecond) {
  tracking_ = true;
  ack_after_ = 20ms;
  At(0s, Command{StreamStart{2, "balanced"}});
  ASSERT_TRUE(RunFor(5500ms));
  EXPECT_EQ(Frames().size(), 1u);
  EXPECT_EQ(counts_.captures, 6);
  // The 64 rows in sixteenths, from the top.
  const std::vector<Rect> want = {{0, 0, 64, 4},  {0, 4, 64, 4},  {0, 8, 64, 4},
                                  {0, 12, 64, 4}, {0, 16, 64, 4}, {0, 20, 64, 4}};
  EXPECT_EQ(counts_.Checked(), want);
}

TEST_F(StreamLoopTest, ChangeIsCapturedAtOnceWithinTheFrameRate) {
  tracking_ = true;
  ack_after_ = 5ms;
  At(0s, Command{StreamStart{2, "balanced"}});
  damage_ = {{500ms, {40, 8, 1, 1}}, {520ms, {3, 50, 1, 1}}, {900ms, {33, 33, 1, 1}}};
  ASSERT_TRUE(RunFor(1200ms));
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 4u);
  struct Want {
    std::chrono::nanoseconds at;
    Rect rect;
  };
  // The second change comes within a frame period of the first and waits
  // for the rest of it.
  const Want want[] = {{500ms, {32, 0, 32, 32}}, {500ms + kTick15, {0, 32, 32, 32}}, {900ms, {32, 32, 32, 32}}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i + 1].at, want[i].at);
    EXPECT_EQ(frames[i + 1].header->rect(), want[i].rect);
  }
  // The sweep's checks at 0 s and 1 s find nothing new.
  EXPECT_EQ(counts_.Checked().size(), 2u);
}

TEST_F(StreamLoopTest, ChangeMissingFromTheReportsIsFoundByTheSweep) {
  tracking_ = true;
  ack_after_ = 5ms;
  At(0s, Command{StreamStart{2, "balanced"}});
  // Painted at 300 ms without a report, on row 41. Changes are compared in
  // 32-row tiles, so the slice of rows 32–35, checked at 8 s, finds it.
  unreported_ = {{300ms, {40, 41, 1, 1}}};
  ASSERT_TRUE(RunFor(17s));
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].at, 8s);
  EXPECT_EQ(frames[1].header->rect(), (Rect{32, 32, 32, 32}));
  EXPECT_EQ(counts_.Checked().size(), 17u);
}

TEST_F(StreamLoopTest, StillScreenRestoresQualityAndWidthUnlessTheLinkIsSlow) {
  struct Case {
    const char* name;
    bool tracking;
    // The burst's frames are acknowledged slowly (seq 2 to 7); after it:
    std::chrono::nanoseconds later;
    bool recovers;
  };
  const Case cases[] = {
      {"ticks, fast again", false, 10ms, true},
      {"changes reported, fast again", true, 10ms, true},
      {"ticks, still slow", false, 300ms, false},
      {"changes reported, still slow", true, 300ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    logs_.clear();
    scheduled_.clear();
    last_ack_ = {};
    tracking_ = c.tracking;
    screen_width_ = 2000;
    screen_height_ = 8;
    // Quality is at its floor already, so slowness cuts the width.
    ack_delay_ = [&c](uint32_t seq) { return seq == 1 ? 10ms : seq <= 7 ? 300ms : c.later; };
    damage_.clear();
    if (c.tracking) {
      for (int i = 1; i <= 12; ++i) damage_.push_back({i * 100ms, {i * 100, 0, 1, 1}});
    } else {
      change_ = [](int n, Image& img) {
        if (n <= 20) img.data()[n * 400] ^= 0xFF;
      };
    }
    At(0s, Command{StreamStart{2, "balanced"}});
    ASSERT_TRUE(RunFor(5s, Options{.jpeg_quality = 30}));
    auto frames = Frames();
    ASSERT_GE(frames.size(), 9u);
    int narrowest = 1600;
    for (const auto& f : frames) narrowest = std::min<int>(narrowest, static_cast<int>(f.header->frame_width));
    EXPECT_LT(narrowest, 1600);
    const Sent& last = frames.back();
    const Sent& before = frames[frames.size() - 2];
    if (!c.recovers) {
      EXPECT_EQ(CountLogs("back to"), 0);
      EXPECT_LT(last.header->frame_width, 1600u);
      continue;
    }
    // The screen is still from the last change on; a second later, with
    // nothing in flight, one whole frame at the configured width.
    EXPECT_TRUE(last.header->Whole());
    EXPECT_EQ(last.header->frame_width, 1600u);
    EXPECT_GE(last.at, before.at + 1s);
    EXPECT_LT(last.at, before.at + 1s + kTick15);
    EXPECT_EQ(CountLogs("stream: screen still, back to quality=30 maxWidth=1600"), 1);
  }
}

TEST_F(StreamLoopTest, AcknowledgementTimeOutAlsoEndsAStillStream) {
  tracking_ = true;
  At(0s, Command{StreamStart{2, "balanced"}});
  auto r = RunFor(20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream: browser render acknowledgement timed out");
  EXPECT_GT(Elapsed(), 12s);
  EXPECT_LT(Elapsed(), 12s + 1ms);
}

}  // namespace
}  // namespace qv::stream
