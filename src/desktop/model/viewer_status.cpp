/*
 * Turns the viewer session's state into its status text: the route and the sealing in use while it
 * runs, and at the end either a plain disconnect or the failure with its error message.
 */
#include "desktop/model/viewer_status.h"

namespace qv::desktop {

std::string StatusText(viewer::SessionStatus status, bool end_to_end) {
  switch (status) {
    case viewer::SessionStatus::kConnecting:
      return "正在连接设备";
    case viewer::SessionStatus::kRelay:
      return end_to_end ? "中继连接 / 端到端加密" : "中继连接 / WSS 加密";
    case viewer::SessionStatus::kTryingDirect:
      return "正在尝试直连，失败将自动中继";
    case viewer::SessionStatus::kDirect:
      return end_to_end ? "直连 / 端到端加密" : "直连 / WebRTC 加密";
    case viewer::SessionStatus::kBusy:
      return "其他设备控制中，可点击“中断其他设备”接管";
    case viewer::SessionStatus::kInputFailed:
      return "远程输入失败，请检查权限";
  }
  // Reached only for a status value not listed above.
  return "";
}

std::string EndedText(const Result<void>& result) {
  return result ? "连接已断开" : "连接失败：" + result.error().message();
}

}  // namespace qv::desktop
