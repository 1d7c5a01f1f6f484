#include "desktop/model/viewer_status.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

// The status line names the protection the session really has: end to end
// once both ends seal it, else that of the link in use.
TEST(ViewerStatusTest, TheRouteAndItsProtection) {
  using S = viewer::SessionStatus;
  const struct {
    S status;
    bool end_to_end;
    std::string text;
  } cases[] = {
      {S::kRelay, false, "中继连接 / WSS 加密"}, {S::kRelay, true, "中继连接 / 端到端加密"},
      {S::kDirect, false, "直连 / WebRTC 加密"}, {S::kDirect, true, "直连 / 端到端加密"},
      {S::kConnecting, true, "正在连接设备"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.status, c.end_to_end), c.text);
}

}  // namespace
}  // namespace qv::desktop
