/*
 * Carries out one viewer's input events through the injector and remembers what is held down.
 * ApplyJSON decodes a message and hands it to Apply, which dispatches on the event type and calls
 * Track only after the injection succeeded, so Release lets go of exactly what was pressed. Wheel
 * keeps a per-axis remainder from the injector between calls. Text converts to UTF-16, types runs
 * of characters and turns each line feed into an Enter press and release.
 */
#include "host/held_input.h"

#include <algorithm>
#include <vector>

#include "base/overloaded.h"
#include "base/text.h"

namespace qv::host {
namespace {

constexpr uint16_t kVkReturn = 13;

int32_t ToAbsolute(double fraction) {
  // NaN fails both comparisons of clamp; treat it as the origin.
  if (!(fraction >= 0)) return 0;
  // A negative fraction gives 0, and anything above 1.0 is capped, so 2.0 gives kAbsoluteMax;
  // values in between are scaled and truncated toward zero.
  return static_cast<int32_t>(std::min(fraction, 1.0) * input::kAbsoluteMax);
}

// The text as UTF-16 code units, with each invalid UTF-8 byte read as U+FFFD;
// `runes` receives the number of code points.
std::u16string ToUtf16(std::string_view text, size_t& runes) {
  std::u16string out;
  runes = 0;
  while (!text.empty()) {
    char32_t r = 0;
    int n = DecodeRune(text, r);
    // An invalid byte still advances by one, so the loop always makes progress and each bad byte
    // becomes one U+FFFD. runes counts code points, so a character needing two UTF-16 units counts
    // once.
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    text.remove_prefix(static_cast<size_t>(n));
    ++runes;
    AppendUtf16(out, r);
  }
  return out;
}

}  // namespace

Result<void> HeldInput::ApplyJSON(std::string_view message) {
  auto ev = protocol::DecodeEvent(message);
  if (!ev) return Fail(ev.error());
  return Apply(*ev);
}

Result<void> HeldInput::Apply(const protocol::Event& ev, std::stop_token stop) {
  auto applied = std::visit(Overloaded{
                                [](const protocol::NoEvent&) -> Result<void> { return {}; },
                                [&](const protocol::MoveEvent& e) { return MoveMouse(e.x, e.y); },
                                [&](const protocol::ButtonEvent& e) { return MouseButton(e.button, e.down); },
                                [&](const protocol::WheelEvent& e) { return Wheel(e.delta, e.horizontal); },
                                [&](const protocol::KeyEvent& e) { return Key(e.vk, e.down, e.extended); },
                                [&](const protocol::TextEvent& e) { return Text(e.text, stop); },
                            },
                            ev);
  // On failure Track is skipped, so a key whose press failed is never released later.
  if (!applied) return applied;
  Track(ev);
  return {};
}

void HeldInput::Track(const protocol::Event& ev) {
  if (const auto* b = std::get_if<protocol::ButtonEvent>(&ev)) {
    if (b->down) {
      // The map is used as a set: a repeated press keeps one entry, and releasing a button that is
      // not held erases nothing.
      buttons_[b->button] = true;
    } else {
      buttons_.erase(b->button);
    }
  } else if (const auto* k = std::get_if<protocol::KeyEvent>(&ev)) {
    if (k->down) {
      // The extended flag is kept so Release sends the key up with the same flag it went down
      // with.
      keys_[k->vk] = k->extended;
    } else {
      keys_.erase(k->vk);
    }
  }
}

Result<void> HeldInput::Release() {
  std::vector<Error> failures;
  // Key and MouseButton do not touch the maps, so iterating them here is sound, and one failed
  // release does not stop the rest.
  for (const auto& [vk, ext] : keys_) {
    if (auto r = Key(vk, false, ext); !r) failures.push_back(r.error());
  }
  for (const auto& [name, held] : buttons_) {
    if (auto r = MouseButton(name, false); !r) failures.push_back(r.error());
  }
  keys_.clear();
  buttons_.clear();
  wheel_carry_[0] = wheel_carry_[1] = 0;
  if (failures.empty()) return {};
  return Fail(Error::Join(std::move(failures)));
}

Result<void> HeldInput::MoveMouse(double x, double y) {
  return injector_->Move(ToAbsolute(x), ToAbsolute(y));
}

Result<void> HeldInput::MouseButton(std::string_view name, bool down) {
  input::Button button;
  if (name == "left") {
    button = input::Button::kLeft;
  } else if (name == "middle") {
    button = input::Button::kMiddle;
  } else if (name == "right") {
    button = input::Button::kRight;
  } else {
    return Fail(Error::Format("unknown mouse button {}", Quote(name)));
  }
  return injector_->MouseButton(button, down);
}

Result<void> HeldInput::Wheel(int32_t amount, bool horizontal) {
  int32_t& carry = wheel_carry_[horizontal ? 1 : 0];
  // Summed in 64 bits and clamped, so a carry of INT32_MAX plus 1 stays at INT32_MAX instead of
  // overflowing.
  int64_t total = std::clamp<int64_t>(static_cast<int64_t>(carry) + amount, INT32_MIN, INT32_MAX);
  auto left = injector_->Wheel(static_cast<int32_t>(total), horizontal);
  if (!left) return Fail(left.error());
  // The injector returns what it could not express yet; it is added to the next amount on the same
  // axis.
  carry = *left;
  return {};
}

Result<void> HeldInput::Key(uint16_t vk, bool down, bool extended) {
  auto code = injector_->KeyCode(vk, extended);
  if (!code) return Fail(code.error());
  return injector_->Key(vk, *code, down, extended);
}

Result<void> HeldInput::Text(std::string_view text, std::stop_token stop) {
  size_t runes = 0;
  std::u16string units = ToUtf16(text, runes);
  // Checked on the whole text before anything is typed, so an oversized text types nothing.
  if (runes > kMaxTextRunes) {
    return Fail(Error::Format("text exceeds {} characters", kMaxTextRunes));
  }
  // Runs of characters are typed as runs; a line feed is the Enter key.
  std::u16string_view left(units);
  while (!left.empty()) {
    // For "ab\r\ncd": "ab" is typed, the carriage return is skipped without a key, the line feed
    // presses Enter, then "cd" is typed with end equal to the remaining size.
    const size_t end = std::min(left.find_first_of(u"\r\n"), left.size());
    if (end > 0) {
      if (auto r = injector_->TypeText(left.substr(0, end), stop); !r) return r;
    }
    if (end < left.size() && left[end] == u'\n') {
      // TypeText watches `stop` itself, but Key does not, so it is checked here before each Enter.
      if (stop.stop_requested()) return Fail(input::kTypingStopped);
      if (auto r = Key(kVkReturn, true, false); !r) return r;
      if (auto r = Key(kVkReturn, false, false); !r) return r;
    }
    // end + 1 drops the separator; the min keeps the final run, which has none, from overrunning.
    left.remove_prefix(std::min(end + 1, left.size()));
  }
  return {};
}

}  // namespace qv::host
