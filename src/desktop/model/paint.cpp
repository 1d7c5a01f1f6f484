/*
 * Draws the shell window through the two Painter primitives. PaintShell paints the background, the
 * navigation rail and the current page's heading, then the page body, the bottom notice and, on
 * request, the visible elements. The page painters draw only labels and backing boxes at design
 * coordinates shifted by `x`, the centring offset. The clickable controls are separate Elements
 * placed by Place, so the boxes here must line up with the rects in ElementTable. Shared state is
 * read through one Shared() copy per frame, so a single paint never sees a half-changed state.
 */
#include "desktop/model/paint.h"

#include <string>

namespace qv::desktop {
namespace {

using enum TextFormat;

// `page` is compared with Shell::page, so it must match the page names that Navigate sets.
struct Heading {
  const char* page;
  const char* title;
  const char* subtitle;
};

// A page with no entry here is painted without title or subtitle.
constexpr Heading kHeadings[] = {
    {"assist", "让远程协作，更简单", "发起连接，或将本机信息分享给你信任的人。"},
    {"settings", "偏好设置", "调整外观和连接偏好，让每一次连接更顺手。"},
    {"trusted", "受信任设备", "这些电脑被本机记住，连接时无需输入访问密码。"},
    {"devices", "我的设备", "本机、账号设备和最近连接，都在这里。"},
    {"account", "你的 quvela 账户", "登录以查看账号设备；也可以直接通过设备 ID 连接。"},
    {"update", "保持最新", "查看当前版本，获取改进与修复。"},
};

// The field boxes are backings for the edit elements: the box at (618, 286, 352×50) holds
// kTargetId at (634, 298), inset 16 across and 12 down. Moving one means moving the other in
// ElementTable.
void PaintAssist(Painter& p, const Palette& c, const Shell& shell, const HostingView& host, int x) {
  p.Box(x + 206, 168, 360, 390, 16, c.card);
  p.Box(x + 594, 168, 400, 390, 16, c.card);
  p.Text("允许他人协助", x + 230, 192, 260, 32, 18, c.text, kWrap);
  p.Box(x + 230, 250, 312, 90, 16, c.field);
  p.Text("本机设备 ID", x + 250, 264, 240, 22, 12, c.muted, kWrap);
  p.Text(GroupDeviceId(host.device_id), x + 250, 290, 240, 40, 26, c.text, kWrap);
  p.Box(x + 230, 361, 312, 94, 16, c.field);
  p.Text("访问密码", x + 250, 374, 180, 22, 12, c.muted, kWrap);
  // The password stays masked until the kReveal element flips `shell.reveal`.
  p.Text(shell.reveal ? host.password : "••••••", x + 250, 400, 192, 38, 25, c.text, kWrap);
  p.Text(StatusText(host), x + 230, 474, 312, 24, 12, c.muted, kWrap);
  // The incoming-session line appears only while the hosting view reports a session, the same
  // condition that enables kDisconnect.
  if (host.session) p.Text(IncomingText(host), x + 230, 495, 312, 17, 11, c.blue, kWrap);
  p.Text("连接远程设备", x + 618, 192, 340, 32, 18, c.text, kWrap);
  p.Text("输入对方的设备信息开始协助", x + 618, 228, 340, 22, 12, c.muted, kWrap);
  p.Text("设备 ID", x + 618, 260, 340, 22, 12, c.muted, kWrap);
  p.Box(x + 618, 286, 352, 50, 16, c.field);
  p.Text("访问密码", x + 618, 355, 340, 22, 12, c.muted, kWrap);
  p.Box(x + 618, 381, 352, 50, 16, c.field);
  p.Text("直连优先 · 无法直连时自动中继", x + 618, 523, 352, 22, 12, c.muted, kWrap);
  p.Text("连接需获得对方授权。关闭客户端会停止接受远程连接。", x + 206, 595, 788, 28, 12, c.muted, kWrap);
}

// The server's version and release notes show only once a release has been fetched into the shared
// state.
void PaintUpdate(Painter& p, const Palette& c, const Shell& shell, const SharedState& s, int x) {
  p.Box(x + 318, 160, 570, 444, 16, c.card);
  p.Box(x + 566, 202, 72, 72, 16, c.blue);
  p.Text("qv", x + 566, 202, 72, 72, 32, kWhite, kCentredMiddle);
  p.Text("quvela " + shell.info.version, x + 382, 292, 440, 36, 24, c.text, kCentred);
  p.Text(shell.info.platform, x + 382, 329, 440, 22, 12, c.muted, kCentred);
  if (s.release) {
    p.Text("服务器版本：" + s.release->version, x + 422, 486, 360, 26, 14, c.blue, kWrap);
    std::string notes;
    // A separator goes in front of every line but the first, so {"a", "b"} becomes "a\nb" with no
    // leading newline; what exceeds the 74-unit box is clipped.
    for (const auto& line : s.release->notes) notes += (notes.empty() ? "" : "\n") + line;
    p.Text(notes, x + 422, 521, 360, 74, 12, c.muted, kWrap);
  }
  p.Text("校验更新文件并保留上一版程序，安装后自动重启。", x + 318, 625, 570, 26, 12, c.muted, kWrap);
}

// Being signed in means a non-zero user id, the same test IsVisible uses to swap the sign-in
// controls for the sign-out button.
void PaintAccount(Painter& p, const Palette& c, const Shell& shell, const SharedState& s, int x) {
  p.Box(x + 318, 160, 570, 440, 16, c.card);
  if (s.user.id != 0) {
    p.Box(x + 566, 220, 72, 72, 16, c.hover);
    p.Text("✓", x + 566, 220, 72, 72, 28, c.blue, kCentredMiddle);
    p.Text(s.user.Label(), x + 382, 322, 440, 40, 24, c.text, kCentred);
    p.Text("已登录，前往「我的设备」查看设备", x + 382, 380, 440, 30, 13, c.muted, kCentred);
  } else {
    p.Text("手机号", x + 422, 204, 360, 22, 12, c.muted, kWrap);
    p.Box(x + 422, 232, 360, 48, 16, c.field);
    p.Text("验证码", x + 422, 286, 360, 20, 12, c.muted, kWrap);
    p.Box(x + 422, 306, 230, 48, 16, c.field);
    // The test code is shown only while the account service reports dev_code.
    if (s.auth_config.dev_code)
      p.Text("测试阶段 · 验证码 " + shell.info.test_code, x + 422, 366, 360, 22, 12, c.muted, kWrap);
  }
  if (s.busy) p.Text("正在处理，请在浏览器中完成授权…", x + 422, 570, 360, 22, 12, c.blue, kWrap);
}

// The rows come from DisplayDevices and are capped at kDeviceRows, the number of kDeviceRow
// buttons. Row i's box sits at y = 184 + 58·i, so row 2 sits at 300, with its button 6 units
// lower.
void PaintDevices(Painter& p, const Palette& c, const Shell& shell, const HostingView& host, int x) {
  p.Box(x + 206, 160, 788, 444, 16, c.card);
  auto devices = shell.DisplayDevices(host.device_id);
  for (int i = 0; i < kDeviceRows && i < static_cast<int>(devices.size()); ++i) {
    const auto& d = devices[i];
    p.Box(x + 230, 184 + 58 * i, 740, 50, 16, c.field);
    p.Text(d.name.empty() ? "Linux 设备" : d.name, x + 250, 196 + 58 * i, 330, 28, 15, c.text, kWrap);
    // This parses as `!source.empty() ? source : (online ? … : …)`. Rows from DisplayDevices carry
    // "本设备" or "最近连接" as their source, and account devices have an empty source, so they show
    // their online state instead.
    std::string source = !d.source.empty() ? d.source : d.online ? "在线" : "离线";
    p.Text(source + " · " + d.id, x + 600, 199 + 58 * i, 250, 24, 12, c.muted, kWrap);
  }
  p.Text("最近连接只记录设备 ID，不保存对方密码。", x + 206, 634, 560, 24, 11, c.muted, kWrap);
}

// The rows use the same geometry and cap as the device page. The size comparison casts
// kTrustedRows to size_t, so it is made unsigned against size().
void PaintTrusted(Painter& p, const Palette& c, const SharedState& s, int x) {
  p.Box(x + 206, 160, 788, 444, 16, c.card);
  if (s.trusted.empty()) {
    p.Text("还没有受信任的设备。对方连接本机后选择「记住此设备」，就会出现在这里。", x + 250, 196, 700, 28, 13, c.muted,
           kWrap);
  }
  for (int i = 0; i < kTrustedRows && i < static_cast<int>(s.trusted.size()); ++i) {
    const auto& d = s.trusted[i];
    p.Box(x + 230, 184 + 58 * i, 740, 50, 16, c.field);
    p.Text(d.name.empty() ? "未命名设备" : d.name, x + 250, 196 + 58 * i, 290, 28, 15, c.text, kWrap);
    p.Text("首次 " + FormatLocalTime(d.first_used) + " · 最近 " + FormatLocalTime(d.last_used), x + 550, 199 + 58 * i,
           300, 24, 12, c.muted, kWrap);
  }
  // With 8 trusted devices and 6 rows, the last line reads "另有 2 台"; the subtraction runs only
  // when the size exceeds the cap, so it cannot wrap.
  if (s.trusted.size() > static_cast<std::size_t>(kTrustedRows)) {
    p.Text("另有 " + std::to_string(s.trusted.size() - kTrustedRows) + " 台，移除上面的设备后显示。", x + 250, 540, 700,
           24, 12, c.muted, kWrap);
  }
  p.Text("移除后，那台电脑需重新输入访问密码。更改访问密码不会移除这些设备。", x + 206, 634, 560, 24, 11, c.muted,
         kWrap);
}

// Only the labels are drawn here. The segment and switch elements sit to their right at the same y
// values, 300 + 46·i and 434 + 46·i, so the label order must follow the element id order.
void PaintSettings(Painter& p, const Palette& c, int x) {
  const int x0 = x + 232;
  p.Box(x + 206, 160, 788, 444, 16, c.card);
  p.Text("外观主题", x0, 186, 220, 30, 15, c.text, kWrap);
  p.Box(x0, 238, 736, 1, 0, c.line);
  p.Text("画面与连接", x0, 254, 710, 24, 12, c.muted, kWrap);
  const char* rows[] = {"默认连接画质", "本机帧率上限", "本机码率预算"};
  for (int i = 0; i < 3; ++i) p.Text(rows[i], x0, 300 + 46 * i, 225, 28, 15, c.text, kWrap);
  const char* switches[] = {"优先直连", "仅观看", "登录电脑时启动", "同步剪贴板"};
  for (int i = 0; i < 4; ++i) p.Text(switches[i], x0, 434 + 46 * i, 225, 28, 15, c.text, kWrap);
  p.Text("保存后本机服务会重新连接。", x + 206, 634, 370, 24, 11, c.muted, kWrap);
}

}  // namespace

// The heading, body and elements of a page all share one offset. With w = 1240 it is (1240 − 1040)
// / 2 = 100, and any w up to 1040 gives 0, which matches the shift Place applies.
void PaintShell(Painter& p, const Shell& shell, const HostingView& host, int w, int h, bool with_elements) {
  const Palette& c = shell.palette;
  const int x = w > kDesignWidth ? (w - kDesignWidth) / 2 : 0;
  // A single locked copy serves all the page painters, instead of a lock for every field they
  // read.
  const SharedState s = shell.Shared();

  p.Box(0, 0, w, h, 0, c.background);
  // The rail is 168 units wide, the left edge InDragBand leaves out.
  p.Box(0, 0, 168, h, 0, c.rail);
  p.Text("quvela", 24, 25, 136, 34, 27, c.blue, kLine);
  p.Text("远程连接工作台", 24, 67, 136, 22, 11, c.muted, kTop);
  p.Text("v" + shell.info.version, 24, h - 31, 136, 20, 11, c.muted, kTop);
  for (const auto& heading : kHeadings) {
    if (shell.page != heading.page) continue;
    p.Text(heading.title, x + 206, 65, 640, 40, 26, c.text, kWrap);
    p.Text(heading.subtitle, x + 206, 113, 640, 25, 13, c.muted, kWrap);
  }

  // The tests are independent, but `page` holds a single name, so at most one body is painted; an
  // unknown page gets none.
  if (shell.page == "assist") PaintAssist(p, c, shell, host, x);
  if (shell.page == "update") PaintUpdate(p, c, shell, s, x);
  if (shell.page == "account") PaintAccount(p, c, shell, s, x);
  if (shell.page == "devices") PaintDevices(p, c, shell, host, x);
  if (shell.page == "settings") PaintSettings(p, c, x);
  if (shell.page == "trusted") PaintTrusted(p, c, s, x);
  if (!s.message.empty()) p.Text(s.message, x + 206, h - 26, 788, 22, 12, c.blue, kWrap);

  // The window passes false because it draws its own child controls; previews pass true so that
  // the elements appear in the picture.
  if (!with_elements) return;
  for (const auto& e : shell.elements) {
    // IsVisible may take the shell's lock, which is not held here.
    if (!shell.IsVisible(e, host.device_id)) continue;
    Rect r = Place(e, w, h);
    // An edit shows only its placeholder, in the muted colour, at the placed rect.
    if (e.IsEdit())
      p.Text(e.hint, r.x, r.y, r.w, r.h, 15, c.muted, kMiddle);
    else
      PaintElement(p, c, e, r.x, r.y);
  }
}

// The size comes from e.rect and the position from the caller, so PaintShell hands in the position
// Place computed. Nav and switch elements return early; every other kind is drawn as a button.
void PaintElement(Painter& p, const Palette& c, const Element& e, int x, int y) {
  const int w = e.rect.w, h = e.rect.h;
  if (e.kind == Kind::kNav) {
    p.Box(x, y, w, h, 12, e.selected ? c.card : c.rail);
    // Each of the four nav ids has its own glyph; any other id gets the last one.
    const char* icon = e.id == element::kNavAssist     ? "▣"
                       : e.id == element::kNavDevices  ? "▱"
                       : e.id == element::kNavSettings ? "☷"
                       : e.id == element::kNavAccount  ? "○"
                                                       : "▧";
    Rgb ink = e.selected ? c.blue : c.muted;
    p.Text(icon, x + 14, y, 24, h, 20, ink, kCentredMiddle);
    p.Text(e.text, x + 46, y, w - 50, h, 14, ink, kMiddle);
    return;
  }
  if (e.kind == Kind::kSwitch) {
    p.Box(x, y, w, h, 13, e.selected ? c.blue : c.muted);
    // The knob is a square inset by 3 units. With the 48×26 switch it is 20 units wide and starts
    // at x + 25 when selected, or at x + 3 when not.
    p.Box(e.selected ? x + w - h + 3 : x + 3, y + 3, h - 6, h - 6, 10, kWhite);
    return;
  }
  const bool window_button = e.id >= element::kMenu && e.id <= element::kClose;
  Rgb fill, ink;
  // The first matching case wins. A disabled element is always grey, and only a selected segment
  // is filled blue. The id range kCopyId..kCopyPassword also takes in kReveal (322), so all three
  // assist buttons sit on the card colour. Window buttons and other plain elements fall through to
  // the background.
  if (!e.enabled) {
    fill = c.field, ink = c.muted;
  } else if (e.kind == Kind::kPrimary || (e.kind == Kind::kSegment && e.selected)) {
    fill = c.blue, ink = kWhite;
  } else if (e.kind == Kind::kSecondary || e.kind == Kind::kSegment) {
    fill = c.field, ink = c.text;
  } else if (e.id >= element::kCopyId && e.id <= element::kCopyPassword) {
    fill = c.card, ink = c.muted;
  } else {
    fill = c.background, ink = c.muted;
  }
  p.Box(x, y, w, h, 9, fill);
  // Window buttons draw their single glyph at size 21; every other button uses 14.
  p.Text(e.text, x + 2, y, w - 4, h, window_button ? 21 : 14, ink, kCentredMiddle);
}

}  // namespace qv::desktop
