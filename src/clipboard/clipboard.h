#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace qv::clipboard {

// Clipboard content larger than this is neither taken nor offered.
inline constexpr std::size_t kMaxBytes = 16u << 20;

// The desktop's clipboard as UTF-8 text: what the desktop's programs copy is
// reported, and text from the far side is offered to them as the
// clipboard's content.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Makes `text` the clipboard's content; any thread. Larger than kMaxBytes
  // is refused.
  virtual Result<void> Set(std::string text) = 0;
};

struct Options {
  std::string display;  // X11: empty means DISPLAY
  // Text another program put on the clipboard; on the clipboard's thread,
  // which it must not hold up.
  std::function<void(std::string text)> on_copied;
  // A copy that was not taken (too large, or not text), for the log.
  std::function<void(const Error& why)> on_skipped;
};

// The CLIPBOARD selection of an X display, watched through XFixes (no
// polling) and served with the ICCCM's INCR transfers for large text.
Result<std::unique_ptr<Clipboard>> OpenX11(Options options);

// Content over kMaxBytes; the text is for the user.
inline const Error kErrTooLarge = Error::Sentinel("剪贴板内容超过 16 MiB，未同步");

}  // namespace qv::clipboard
