#include <string>

#include "webassets/webassets.h"

namespace qv::web {

std::string_view RelayViewerPage() {
  // The same page without the local marking, so the script joins a device
  // through the service instead of streaming this computer.
  static const std::string page = [] {
    std::string p(ViewerPage());
    constexpr std::string_view kLocal = " data-local=\"1\"";
    if (auto at = p.find(kLocal); at != std::string::npos) p.erase(at, kLocal.size());
    return p;
  }();
  return page;
}

}  // namespace qv::web
