/*
 * Checks the viewer's pure helpers and its input translator. FitImage places the picture below the
 * toolbar, MapPointer turns window pixels into 0..1 picture coordinates, and the status and
 * metrics formatters build display lines. ViewerInput takes a State holding an active flag and the
 * viewport, and turns presses, moves, wheels and keys into protocol events, which the fixture
 * captures as decoded JSON.
 */
#include "desktop/model/viewer_input.h"

#include <gtest/gtest.h>

#include <vector>
#include "base/json.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ViewerInputTest, FitImageKeepsAspectBelowToolbar) {
  struct Case {
    int client_w, client_h, image_w, image_h;
    Viewport want;
  };
  // In the first case the picture starts at y 108 and has 1280x692 of room. 1920x1080 scaled to
  // 692 high is 1230 wide, centred at x (1280-1230)/2 = 25. In the second case a 720-high picture
  // fits in 892, so y is 108 + (892-720)/2 = 194.
  const Case cases[] = {
      {1280, 800, 1920, 1080, {25, 108, 1230, 692}},  // limited by height
      {1280, 1000, 1920, 1080, {0, 194, 1280, 720}},  // limited by width
      {1280, 800, 0, 0, {}},                          // no picture yet
      {1280, 108, 1920, 1080, {}},                    // no room below the toolbar
      {0, 800, 1920, 1080, {}},
      {1, 800, 1920, 1, {}},  // would be less than a pixel high
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitImage(c.client_w, c.client_h, kViewerToolbar, c.image_w, c.image_h), c.want) << c.client_w;
}

TEST(ViewerInputTest, MapPointerEdgesAreZeroAndOne) {
  const Viewport v{10, 120, 1000, 500};
  using P = std::optional<std::pair<double, double>>;
  struct Case {
    int x, y;
    bool clamp;
    P want;
  };
  // x maps as (x-10)/999 and y as (y-120)/499, so the last pixel column, 1009, gives 1.0 and
  // column 509 gives 499/999. Points outside give nothing unless clamp pins them to 0 or 1.
  const Case cases[] = {
      {10, 120, false, P{{0.0, 0.0}}},
      {1009, 619, false, P{{1.0, 1.0}}},
      {9, 300, false, std::nullopt},
      {1010, 300, false, std::nullopt},
      {5, 700, true, P{{0.0, 1.0}}},
      {2000, 50, true, P{{1.0, 0.0}}},
      {509, 370, false, P{{499 / 999.0, 250 / 499.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(MapPointer(v, c.x, c.y, c.clamp), c.want) << c.x << "," << c.y;
  EXPECT_EQ(MapPointer({0, 0, 1, 1}, 0, 0, false), (P{{0.0, 0.0}}));  // one pixel: divisor 1
  // An empty viewport maps nothing, even with clamping.
  EXPECT_EQ(MapPointer({}, 0, 0, true), std::nullopt);
}

TEST(ViewerInputTest, StatusAndMetricsLines) {
  EXPECT_EQ(ViewerStatusLine("123456789", "连接失败：refused", 2), "设备 123456789 · 连接失败：refused · 当前连接数 2");
  viewer::Metrics m{.route = "direct",
                        .frames = 30,
                        .kbps = 2500,
                        .rtt_ms = 12,
                        .capture_ms = 3,
                        .encode_ms = 7,
                        .decode_ms = 4,
                        .width = 1920,
                        .height = 1080};
  EXPECT_EQ(FormatMetrics(m), "加密直连 · 30 fps · 2500 Kb/s · 1920x1080 · 往返 12 ms · 采集/编码/解码 3/7/4 ms");
  m.route = "relay";
  EXPECT_TRUE(FormatMetrics(m).starts_with("服务器中继 · "));
  m.route = "";
  EXPECT_TRUE(FormatMetrics(m).starts_with("正在建立连接 · "));
}

class ViewerInputEvents : public ::testing::Test {
 protected:
  // Each event as it goes on the wire.
  ViewerInput input_{[this](const protocol::Event& ev) { sent_.push_back(Json::parse(protocol::Encode(ev))); }};
  std::vector<Json> sent_;
  const ViewerInput::State active_{true, {10, 120, 1000, 500}};
  const ViewerInput::State watching_{false, {10, 120, 1000, 500}};
  const ViewerInput::Clock::time_point t0_ = ViewerInput::Clock::now();
};

TEST_F(ViewerInputEvents, DragOutOfPictureClampsAndReleases) {
  EXPECT_FALSE(input_.Press(active_, "left", 9, 300));  // outside: nothing, no button
  EXPECT_TRUE(sent_.empty());
  input_.Release(active_, "left", 9, 300);
  EXPECT_TRUE(sent_.empty());

  // A press inside first sends a move to its point, then the button down; while the button is
  // held, points outside are clamped instead of dropped.
  EXPECT_TRUE(input_.Press(active_, "left", 10, 120));
  input_.Move(active_, 2000, 50, t0_);
  input_.Release(active_, "left", -5, 900);
  const std::vector<Json> want = {
      {{"t", "m"}, {"x", 0.0}, {"y", 0.0}}, {{"t", "d"}, {"b", "left"}}, {{"t", "m"}, {"x", 1.0}, {"y", 0.0}},
      {{"t", "m"}, {"x", 0.0}, {"y", 1.0}}, {{"t", "u"}, {"b", "left"}},
  };
  EXPECT_EQ(sent_, want);
  sent_.clear();
  input_.Move(active_, 2000, 50, t0_ + 1s);  // no button: outside sends nothing
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ViewerInputEvents, MovesAreThrottledToSixtyPerSecond) {
  for (int i = 0; i <= 20; ++i) input_.Move(active_, 500, 300, t0_ + i * 5ms);  // 100 ms
  // 21 moves 5 ms apart; the limit lets one through every fourth step, 20 ms apart.
  EXPECT_EQ(sent_.size(), 6u);                                                  // at 0, 20, 40, 60, 80, 100 ms
  sent_.clear();
  input_.Press(active_, "right", 500, 300);  // presses are never throttled
  input_.Wheel(active_, 120, false, 500, 300);
  input_.Wheel(active_, -15, true, 500, 300);  // a high-resolution step
  // The press and each wheel are preceded by a move to the pointer, hence six events, with the
  // wheels at indexes 3 and 5.
  EXPECT_EQ(sent_.size(), 6u);
  EXPECT_EQ(sent_[3], (Json{{"t", "w"}, {"d", 120}, {"h", false}}));
  EXPECT_EQ(sent_[5], (Json{{"t", "w"}, {"d", -15}, {"h", true}}));
}

TEST_F(ViewerInputEvents, WatchingSendsNothing) {
  const KeyInput a{.native_scan_code = 38, .qt_key = 'A'};
  EXPECT_FALSE(input_.Press(watching_, "left", 500, 300));
  input_.Move(watching_, 500, 300, t0_);
  input_.Wheel(watching_, 120, false, 500, 300);
  input_.Key(false, a, true);
  input_.Text(false, "中文");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ViewerInputEvents, LosingTheKeyboardReleasesHeldKeysAndButtons) {
  const KeyInput right_ctrl{.native_scan_code = 105, .qt_key = 0x01000021};  // Qt::Key_Control
  const KeyInput a{.native_scan_code = 38, .qt_key = 'A'};
  input_.Key(true, right_ctrl, true);
  input_.Key(true, a, true);
  input_.Key(true, a, false);
  input_.Press(active_, "middle", 500, 300);
  sent_.clear();
  input_.ReleaseAll();
  // Only what is still held is released: right Ctrl, whose key went down but never up, and the
  // middle button; A was already released.
  const std::vector<Json> want = {{{"t", "k"}, {"vk", 0xA3}, {"down", false}, {"ext", true}},
                                  {{"t", "u"}, {"b", "middle"}}};
  EXPECT_EQ(sent_, want);
  sent_.clear();
  input_.ReleaseAll();  // nothing held any more
  EXPECT_TRUE(sent_.empty());
  // Text is still sent after ReleaseAll when the first argument is true.
  input_.Text(true, "中文");
  EXPECT_EQ(sent_, (std::vector<Json>{{{"t", "text"}, {"text", "中文"}}}));
}

}  // namespace
}  // namespace qv::desktop
