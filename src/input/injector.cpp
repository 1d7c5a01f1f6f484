#include "input/injector.h"

namespace qv::input {

Result<void> Injector::TypeText(std::u16string_view units, std::stop_token stop) {
  for (char16_t unit : units) {
    if (stop.stop_requested()) return Fail(kTypingStopped);
    if (auto r = Unicode(unit, true); !r) return r;
    if (auto r = Unicode(unit, false); !r) return r;
  }
  return {};
}

}  // namespace qv::input
