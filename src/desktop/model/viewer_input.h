#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "desktop/model/keymap.h"
#include "protocol/input_event.h"
#include "viewer/session.h"

// The remote viewer window's rules as plain data: where the picture goes,
// how the local pointer maps onto it, the status lines, and which input
// events the window's mouse and keyboard produce.
namespace qv::desktop {

// Where the remote picture is drawn in the window, in pixels.
struct Viewport {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Viewport&) const = default;
};

// The toolbar band above the picture, in 96-DPI units.
inline constexpr int kViewerToolbar = 108;

// The largest rectangle with the image's aspect that fits below the
// toolbar, centred; empty when nothing can be drawn.
Viewport FitImage(int client_width, int client_height, int toolbar, int image_width, int image_height);

// A window point as a fraction of the picture, the edges being exactly 0
// and 1. Outside the picture: nothing, unless `clamp` pulls it to the edge.
std::optional<std::pair<double, double>> MapPointer(const Viewport& v, int x, int y, bool clamp);

// "服务器中继 · 30 fps · …": the figures line under the status.
std::string FormatMetrics(const viewer::Metrics& m);
// "设备 … · <status> · 当前连接数 n".
std::string ViewerStatusLine(const std::string& device_id, const std::string& status, int connections);

// Turns the window's mouse and keyboard into input events while this
// viewer controls the remote computer, remembering what is held so that
// everything can be released when the window loses the keyboard or closes.
// Window thread only.
class ViewerInput {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<void(protocol::Event event)>;

  // What the window knows at the time of an event.
  struct State {
    bool active = false;  // this viewer controls the remote computer
    Viewport viewport;
  };

  explicit ViewerInput(Send send) : send_(std::move(send)) {}

  // At most one move per sixtieth of a second; while a button is held the
  // point is clamped to the picture's edge.
  void Move(const State& s, int x, int y, Clock::time_point now);
  // A press on the picture; true when it was sent (the window then takes
  // the focus and the mouse).
  bool Press(const State& s, const std::string& button, int x, int y);
  // The release of a button pressed here, wherever it happens.
  void Release(const State& s, const std::string& button, int x, int y);
  // `delta`: 120 per notch, positive away from the user or to the right.
  void Wheel(const State& s, int delta, bool horizontal, int x, int y);
  void Key(bool active, const KeyInput& key, bool down);
  // Text typed through the input method or the text box.
  void Text(bool active, const std::string& text);
  // The window lost the mouse: every held button goes up.
  void ButtonsLost();
  // The window lost the keyboard or closes: every held key and button goes up.
  void ReleaseAll();

  bool AnyButtonHeld() const { return !buttons_.empty(); }

 private:
  bool MovePointer(const State& s, int x, int y, bool clamp);

  Send send_;
  std::map<std::string, bool> buttons_;
  HeldKeys keys_;
  std::optional<Clock::time_point> last_move_;
};

}  // namespace qv::desktop
