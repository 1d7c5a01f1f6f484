/*
 * Places the remote picture in the viewer window, maps window points to fractions of it, formats
 * the status lines, and turns mouse and keyboard input into protocol events passed to send_.
 * ViewerInput keeps the buttons it pressed and, through HeldKeys, the keys it holds, so a release
 * is sent only for a press it sent and ButtonsLost or ReleaseAll can send every missing up.
 * Pointer moves are throttled by last_move_.
 */
#include "desktop/model/viewer_input.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv::desktop {
namespace {

// One sixtieth of a second in nanoseconds.
constexpr auto kMoveInterval = std::chrono::nanoseconds(16'666'666);

}  // namespace

// Example: an 800-wide client with 600 px under the toolbar and a 1920x1080 image gives 800x450,
// which fits, so left 0 and top is toolbar+75. A 1080x1920 image would need 1422 rows, so height
// becomes 600 and width 600*1080/1920 = 337, left (800-337)/2 = 231. The 64-bit products keep
// large sizes from overflowing.
Viewport FitImage(int client_width, int client_height, int toolbar, int image_width, int image_height) {
  const int available = client_height - toolbar;
  if (client_width < 1 || available < 1 || image_width < 1 || image_height < 1) return {};
  int draw_width = client_width;
  int draw_height = static_cast<int>(static_cast<int64_t>(client_width) * image_height / image_width);
  if (available < draw_height) {
    draw_width = static_cast<int>(static_cast<int64_t>(available) * image_width / image_height);
    draw_height = available;
  }
  // Integer division can round a very thin side down to zero; such a picture is treated as
  // undrawable.
  if (draw_width < 1 || draw_height < 1) return {};
  return {(client_width - draw_width) / 2, toolbar + (available - draw_height) / 2, draw_width, draw_height};
}

std::optional<std::pair<double, double>> MapPointer(const Viewport& v, int x, int y, bool clamp) {
  if (v.width <= 0 || v.height <= 0) return std::nullopt;
  if (!clamp && (x < v.left || y < v.top || x >= v.left + v.width || y >= v.top + v.height)) return std::nullopt;
  const int dx = std::clamp(x - v.left, 0, v.width - 1);
  const int dy = std::clamp(y - v.top, 0, v.height - 1);
  // Dividing by width-1 makes the last pixel exactly 1.0: for width 800, left+799 maps to 799/799.
  // A one-pixel side divides by 1 and always maps to 0.
  const double w = std::max(1, v.width - 1), h = std::max(1, v.height - 1);
  return std::make_pair(dx / w, dy / h);
}

std::string FormatMetrics(const viewer::Metrics& m) {
  // Any route other than relay or direct is shown as still connecting.
  const char* route = m.route == "relay" ? "服务器中继" : m.route == "direct" ? "加密直连" : "正在建立连接";
  return fmt::format("{} · {} fps · {} Kb/s · {}x{} · 往返 {} ms · 采集/编码/解码 {}/{}/{} ms", route, m.frames, m.kbps,
                     m.width, m.height, m.rtt_ms, m.capture_ms, m.encode_ms, m.decode_ms);
}

std::string ViewerStatusLine(const std::string& device_id, const std::string& status, int connections) {
  return fmt::format("设备 {} · {} · 当前连接数 {}", device_id, status, connections);
}

bool ViewerInput::MovePointer(const State& s, int x, int y, bool clamp) {
  if (!s.active) return false;
  auto point = MapPointer(s.viewport, x, y, clamp);
  if (!point) return false;
  send_(protocol::MoveEvent{point->first, point->second});
  return true;
}

void ViewerInput::Move(const State& s, int x, int y, Clock::time_point now) {
  // A move within the interval is dropped, not delayed; last_move_ is updated even when the point
  // maps to nothing.
  if (last_move_ && now - *last_move_ < kMoveInterval) return;
  last_move_ = now;
  MovePointer(s, x, y, /*clamp=*/!buttons_.empty());
}

bool ViewerInput::Press(const State& s, const std::string& button, int x, int y) {
  // A press outside the picture, or while not active, sends nothing and is not recorded, so its
  // later release is ignored too.
  if (!MovePointer(s, x, y, /*clamp=*/false)) return false;
  buttons_[button] = true;
  send_(protocol::ButtonEvent{button, true});
  return true;
}

void ViewerInput::Release(const State& s, const std::string& button, int x, int y) {
  if (!buttons_.contains(button)) return;
  // The button up is sent even when this move is not (for example once the viewer is no longer
  // active), so the remote side is not left with a held button.
  MovePointer(s, x, y, /*clamp=*/true);
  send_(protocol::ButtonEvent{button, false});
  buttons_.erase(button);
}

void ViewerInput::Wheel(const State& s, int delta, bool horizontal, int x, int y) {
  if (delta == 0 || !MovePointer(s, x, y, /*clamp=*/false)) return;
  send_(protocol::WheelEvent{delta, horizontal});
}

void ViewerInput::Key(bool active, const KeyInput& key, bool down) {
  if (!active) return;
  VirtualKey vk = down ? keys_.Press(key) : keys_.Release(key);
  // A zero vk is a key HeldKeys gives no mapping for, and nothing is sent.
  if (vk.vk == 0) return;
  send_(protocol::KeyEvent{vk.vk, down, vk.extended});
}

void ViewerInput::Text(bool active, const std::string& text) {
  if (!active || text.empty()) return;
  send_(protocol::TextEvent{text});
}

void ViewerInput::ButtonsLost() {
  for (const auto& [name, held] : buttons_) send_(protocol::ButtonEvent{name, false});
  buttons_.clear();
}

void ViewerInput::ReleaseAll() {
  // Key ups go out before the button ups.
  for (VirtualKey vk : keys_.ReleaseAll())
    send_(protocol::KeyEvent{vk.vk, false, vk.extended});
  ButtonsLost();
}

}  // namespace qv::desktop
