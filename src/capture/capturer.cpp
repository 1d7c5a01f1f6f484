/*
 * Runs a body with a freshly made capturer and closes it afterwards, also before rethrowing an
 * exception.
 */
#include "capture/capturer.h"

namespace qv::capture {

Result<void> WithThread(const Body& fn) { return WithThread(Factory(&New), fn); }

Result<void> WithThread(const Factory& make, const Body& fn) {
  auto made = make();
  if (!made) return Fail(made.error());
  std::unique_ptr<Capturer> capturer = std::move(*made);

  Result<void> result;
  try {
    result = fn(*capturer);
  } catch (...) {
    (void)capturer->Close();
    throw;
  }
  auto closed = capturer->Close();
  // A failing body's error wins over a close error.
  if (!result) return result;
  return closed;
}

}  // namespace qv::capture
