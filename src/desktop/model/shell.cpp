/*
 * Holds the shell's model: the element table, its placement in design units and pixels, the
 * palettes, and the Shell class that joins window-thread state with a lock-guarded SharedState.
 * Background work changes the shared part through Update; the window reads it through Shared() or
 * under the lock inside IsVisible and DisplayDevices. Refresh turns settings, page and a shared
 * snapshot into each element's caption, selection and enabled flag, so it must run after any of
 * them changes. The free helpers at the end check the connect edits, group IDs, format times and
 * keep the recent list.
 */
#include "desktop/model/shell.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "updater/updater.h"

namespace qv::desktop {
namespace {

// The index of each entry matches the offset of its segment element from kTheme, kMode, kFps or
// kKbps, in the same order as the captions in ElementTable.
constexpr std::array<const char*, 3> kThemes{"system", "light", "dark"};
constexpr std::array<const char*, 3> kModes{"detail", "balanced", "smooth"};
constexpr std::array<int, 3> kFpsChoices{15, 30, 60};
constexpr std::array<int, 4> kKbpsChoices{1500, 3000, 6000, 10000};

bool IsWindowButton(unsigned id) { return id >= element::kMenu && id <= element::kClose; }


// The position of `value` among `choices`, 0 when absent.
template <std::size_t N>
std::size_t IndexOf(const std::array<const char*, N>& choices, const std::string& value) {
  for (std::size_t i = 0; i < N; ++i)
    if (value == choices[i]) return i;
  return 0;
}

// Length of the white-space character at the start of `s`, or 0: ASCII
// blanks and the Unicode spaces an input method or a pasted text brings.
std::size_t SpaceLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  // Tab, line feed, vertical tab, form feed and carriage return lie in '\t'..'\r'.
  if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
  // U+0085 and U+00A0 are the two-byte spaces, encoded as C2 85 and C2 A0.
  if (s.size() >= 2 && byte(0) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // This decodes a three-byte sequence, and the lead-byte check below discards the result for
  // anything else. For E3 80 80 the value is (3 << 12) | 0 | 0 = 0x3000, the ideographic space, so
  // 3 is returned.
  uint32_t cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  if ((byte(0) & 0xF0) != 0xE0) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

}  // namespace

// IDs built in loops count up from their base. The row buttons at y = 190 + 58·i sit inside the
// painted row boxes at 184 + 58·i.
std::vector<Element> ElementTable() {
  using enum Kind;
  namespace e = element;
  std::vector<Element> t = {
      {e::kNavAssist, "", kNav, "远程协助", "", {16, 112, 136, 46}},
      {e::kNavDevices, "", kNav, "我的设备", "", {16, 168, 136, 46}},
      {e::kNavSettings, "", kNav, "偏好设置", "", {16, 510, 136, 46}},
      {e::kNavAccount, "", kNav, "账户登录", "", {16, 574, 136, 46}},
      {e::kMenu, "", kPlain, "≡", "", {864, 4, 40, 36}},
      {e::kMinimise, "", kPlain, "−", "", {908, 4, 40, 36}},
      {e::kMaximise, "", kPlain, "□", "", {950, 4, 40, 36}},
      {e::kClose, "", kPlain, "×", "", {992, 4, 40, 36}},
      {e::kHosting, "assist", kSwitch, "", "", {494, 196, 48, 26}},
      {e::kCopyId, "assist", kPlain, "复制", "", {494, 283, 44, 32}},
      {e::kReveal, "assist", kPlain, "显示", "", {446, 403, 44, 28}},
      {e::kCopyPassword, "assist", kPlain, "复制", "", {494, 403, 44, 28}},
      {e::kConnect, "assist", kPrimary, "连接远程设备  →", "", {618, 460, 352, 48}},
      {e::kTargetId, "assist", kEdit, "", "输入 9 位设备 ID", {634, 298, 320, 26}},
      {e::kTargetPassword, "assist", kPassword, "", "输入访问密码", {634, 393, 320, 26}},
      {e::kDisconnect, "assist", kSecondary, "断开当前远程访问", "", {230, 512, 312, 34}},
      {e::kSignIn, "account", kPrimary, "登录 / 注册", "", {422, 404, 360, 48}},
      {e::kSendCode, "account", kSecondary, "获取验证码", "", {664, 306, 118, 48}},
      {e::kGoogle, "account", kSecondary, "使用 Google 登录", "", {422, 466, 360, 44}},
      {e::kPhone, "account", kEdit, "", "请输入手机号", {438, 244, 328, 26}},
      {e::kCode, "account", kEdit, "", "验证码", {438, 318, 196, 26}},
      {e::kSignOut, "account", kSecondary, "退出登录", "", {422, 466, 360, 40}},
      {e::kCancelTask, "account", kSecondary, "取消登录", "", {422, 528, 360, 34}},
      {e::kDevicesSignIn, "devices", kPrimary, "登录账号", "", {776, 622, 218, 40}},
      {e::kRefreshDevices, "devices", kSecondary, "刷新设备", "", {850, 96, 144, 40}},
  };
  for (int i = 0; i < kDeviceRows; ++i)
    t.push_back({e::kDeviceRow + i, "devices", kSecondary, "连接", "", {862, 190 + 58 * i, 92, 34}});
  const char* themes[] = {"跟随系统", "亮色", "暗色"};
  for (int i = 0; i < 3; ++i)
    t.push_back({e::kTheme + i, "settings", kSegment, themes[i], "", {470 + 156 * i, 180, 154, 36}});
  const char* modes[] = {"清晰", "均衡", "流畅"};
  for (int i = 0; i < 3; ++i)
    t.push_back({e::kMode + i, "settings", kSegment, modes[i], "", {470 + 156 * i, 294, 154, 34}});
  const char* rates[] = {"15", "30", "60"};
  for (int i = 0; i < 3; ++i)
    t.push_back({e::kFps + i, "settings", kSegment, rates[i], "", {470 + 156 * i, 340, 154, 34}});
  const char* budgets[] = {"1.5M", "3M", "6M", "10M"};
  for (int i = 0; i < 4; ++i)
    t.push_back({e::kKbps + i, "settings", kSegment, budgets[i], "", {470 + 116 * i, 386, 114, 34}});
  // Switch i gets id kPreferDirect + i, so the order 540–543 must match the label order in
  // PaintSettings.
  for (int i = 0; i < 4; ++i)
    t.push_back({e::kPreferDirect + i, "settings", kSwitch, "", "", {894, 434 + 46 * i, 48, 26}});
  t.push_back({e::kSave, "settings", kPrimary, "保存并应用", "", {806, 622, 188, 40}});
  t.push_back({e::kOpenConfigDir, "settings", kSecondary, "打开配置目录", "", {592, 622, 188, 40}});
  t.push_back({e::kTrustedDevices, "settings", kSecondary, "受信任设备", "", {378, 622, 188, 40}});
  for (int i = 0; i < kTrustedRows; ++i)
    t.push_back({e::kTrustedRow + i, "trusted", kSecondary, "移除", "", {862, 190 + 58 * i, 92, 34}});
  t.push_back({e::kCheckUpdate, "update", kPrimary, "检查更新", "", {422, 358, 360, 44}});
  t.push_back({e::kDownload, "update", kSecondary, "下载新版", "", {422, 416, 360, 44}});
  t.push_back({e::kMenuCheckUpdate, "", kSecondary, "检查更新", "", {850, 46, 172, 40}});
  return t;
}

// The division truncates: 13 at 144 DPI gives 1872 / 96 = 19.
int Scale(int v, int dpi) { return v * dpi / 96; }

Rect Place(const Element& e, int w, int h) {
  Rect r = e.rect;
  // Only a positive offset is applied, so windows narrower than the design keep the content at its
  // design x.
  int offset = (w - kDesignWidth) / 2;
  if (e.kind != Kind::kNav && !IsWindowButton(e.id) && offset > 0) r.x += offset;
  // Settings and account, the ids above kNavDevices, move with the bottom edge. With h = 790,
  // settings goes from y 510 to 610.
  if (e.kind == Kind::kNav && e.id > element::kNavDevices) r.y += h - kDesignHeight;
  if (IsWindowButton(e.id)) r.x += w - kDesignWidth;
  return r;
}

Rect PlacePixels(const Element& e, int width_px, int height_px, int dpi) {
  // The pixel size is first turned into design units, so a 2080-pixel width at 192 DPI lays out
  // like 1040 units. The result is scaled back, and width and height are kept at least 1 pixel.
  Rect r = Place(e, width_px * 96 / dpi, height_px * 96 / dpi);
  return {Scale(r.x, dpi), Scale(r.y, dpi), std::max(1, Scale(r.w, dpi)), std::max(1, Scale(r.h, dpi))};
}

bool InDragBand(int x, int y, int width_px, int dpi) {
  // The band is the top 38 units, between the 168-unit rail and the last 170 units that hold the
  // window buttons. At 144 DPI that is y < 57 and 252 < x < width − 255.
  return y >= 0 && y < Scale(38, dpi) && x > Scale(168, dpi) && x < width_px - Scale(170, dpi);
}

Palette Colors(std::string_view theme, bool system_prefers_light) {
  static constexpr Palette kLight{{243, 245, 249}, {233, 238, 246}, {241, 244, 249}, {255, 255, 255}, {24, 36, 59},
                                  {104, 118, 140}, {224, 230, 239}, {39, 100, 231},  {224, 233, 251}};
  static constexpr Palette kDark{{16, 18, 19},    {23, 25, 27}, {26, 28, 35},  {35, 38, 39}, {227, 231, 237},
                                 {123, 128, 138}, {41, 45, 50}, {0, 120, 255}, {39, 43, 50}};
  // "dark", an unknown value and "system" with a dark desktop all give the dark palette.
  if (theme == "light" || (theme == "system" && system_prefers_light)) return kLight;
  return kDark;
}

Shell::Shell(Settings s, std::vector<std::string> recent, bool prefers_light, ShellInfo shell_info)
    : settings(std::move(s)),
      system_prefers_light(prefers_light),
      elements(ElementTable()),
      info(std::move(shell_info)) {
  // The defaults are filled in before the palette is chosen, so an empty theme paints as "light".
  if (settings.theme.empty()) settings.theme = "light";
  if (settings.mode.empty()) settings.mode = "balanced";
  if (settings.fps <= 0) settings.fps = 15;
  if (settings.max_width <= 0) settings.max_width = 1600;
  if (settings.max_kbps <= 0) settings.max_kbps = 3000;
  palette = Colors(settings.theme, system_prefers_light);
  shared_.recent = std::move(recent);
}

SharedState Shell::Shared() const {
  std::lock_guard lock(mu_);
  return shared_;
}

void Shell::Refresh(const HostingView& host) {
  namespace e = element;
  // One snapshot keeps every element consistent within a single pass.
  const SharedState s = Shared();
  const bool signed_in = s.user.id != 0;
  const auto devices = DisplayDevices(host.device_id);
  // A download is offered only when no task runs and the server version is newer than the running
  // one.
  const bool update_offered = !s.busy && s.release && updater::Newer(s.release->version, info.version);
  const char* nav_pages[] = {"assist", "devices", "settings", "account"};
  for (auto& el : elements) {
    // Selection is cleared first and set again only by the cases below; everything else keeps its
    // last caption and enabled flag.
    el.selected = false;
    const unsigned id = el.id;
    if (id == e::kDisconnect) el.enabled = host.session.has_value();
    // IDs 301–304 index nav_pages as 0–3.
    if (id >= e::kNavAssist && id <= e::kNavAccount) el.selected = page == nav_pages[id - e::kNavAssist];
    if (id == e::kNavAccount) el.text = signed_in ? "我的账户" : "账户登录";
    if (id == e::kHosting) el.selected = hosting;
    if (id == e::kReveal) el.text = reveal ? "隐藏" : "显示";
    if (id == e::kSignIn || id == e::kSendCode) el.enabled = !s.busy;
    if (id == e::kGoogle) el.enabled = !s.busy && s.auth_config.google;
    if (id == e::kSignOut) el.enabled = !s.busy && signed_in;
    if (id == e::kDownload) {
      el.enabled = update_offered;
      el.text = s.download.empty() ? "下载新版" : "退出并更新";
    }
    if (id >= e::kTheme && id < e::kTheme + 3) el.selected = id - e::kTheme == IndexOf(kThemes, settings.theme);
    if (id >= e::kMode && id < e::kMode + 3) el.selected = id - e::kMode == IndexOf(kModes, settings.mode);
    // Only an exact match is selected, so an fps of 24 leaves all three segments unselected; 30
    // selects kFps + 1.
    if (id >= e::kFps && id < e::kFps + 3) el.selected = kFpsChoices[id - e::kFps] == settings.fps;
    if (id >= e::kKbps && id < e::kKbps + 4) el.selected = kKbpsChoices[id - e::kKbps] == settings.max_kbps;
    if (id == e::kPreferDirect) el.selected = !settings.relay_only;
    if (id == e::kViewOnly) el.selected = settings.view_only;
    if (id == e::kSyncClipboard) el.selected = settings.clipboard;
    if (id == e::kAutostart) el.selected = settings.autostart;
    if (id >= e::kDeviceRow && id < e::kDeviceRow + kDeviceRows) {
      std::size_t row = id - e::kDeviceRow;
      // Rows past the list are disabled, and so is this computer's own row, which DisplayDevices
      // marks "本设备".
      el.enabled = row < devices.size() && devices[row].source != "本设备";
    }
  }
}

bool Shell::IsVisible(const Element& el, const std::string& own_id) const {
  namespace e = element;
  // The page filter applies first, so a page-bound element is hidden on other pages whatever its
  // state.
  if (!el.page.empty() && el.page != page) return false;
  if (el.id == e::kMenuCheckUpdate) return menu;
  switch (el.id) {
    case e::kSignIn:
    case e::kSendCode:
    case e::kGoogle:
    case e::kDevicesSignIn:
    case e::kPhone:
    case e::kCode: {
      std::lock_guard lock(mu_);
      return shared_.user.id == 0;
    }
    case e::kSignOut: {
      std::lock_guard lock(mu_);
      return shared_.user.id != 0 && !shared_.busy;
    }
    case e::kCancelTask: {
      std::lock_guard lock(mu_);
      return shared_.busy;
    }
    default:
      break;
  }
  // DisplayDevices takes the lock itself, and std::mutex is not recursive, so this branch runs
  // outside any lock.
  if (el.id >= e::kDeviceRow && el.id < e::kDeviceRow + kDeviceRows)
    return DisplayDevices(own_id).size() > el.id - e::kDeviceRow;
  if (el.id >= e::kTrustedRow && el.id < e::kTrustedRow + kTrustedRows) {
    std::lock_guard lock(mu_);
    return shared_.trusted.size() > el.id - e::kTrustedRow;
  }
  return true;
}

// The two lists are copied under the lock and merged outside it. add keeps the first entry for
// each ID: with own ID 123, account devices 123 and 456, and recent 456 and 789, the result is 123
// (this computer), 456 (account) and 789 (recent).
std::vector<account::Device> Shell::DisplayDevices(const std::string& own_id) const {
  std::vector<account::Device> devices, listed;
  std::vector<std::string> recent;
  {
    std::lock_guard lock(mu_);
    devices = shared_.devices;
    recent = shared_.recent;
  }
  auto add = [&](account::Device d) {
    if (std::none_of(listed.begin(), listed.end(), [&](const account::Device& x) { return x.id == d.id; }))
      listed.push_back(std::move(d));
  };
  if (!own_id.empty()) add({.id = own_id, .name = info.host_name, .online = true, .source = "本设备"});
  for (auto& d : devices) add({.id = d.id, .name = d.name, .online = d.online, .source = ""});
  for (auto& id : recent) add({.id = id, .name = "远程设备", .online = false, .source = "最近连接"});
  return listed;
}

bool Shell::Navigate(const std::string& new_page, const HostingView& host) {
  page = new_page;
  menu = false;
  // The notice is cleared under the lock, and Refresh then updates nav selection for the new page.
  Update([](SharedState& s) { s.message.clear(); });
  Refresh(host);
  return page == "devices";
}

// Selection of the theme segments changes only on the next Refresh.
void Shell::SetTheme(const std::string& theme, bool prefers_light) {
  settings.theme = theme;
  system_prefers_light = prefers_light;
  palette = Colors(theme, prefers_light);
}

Element* Shell::Find(unsigned id) {
  auto it = std::find_if(elements.begin(), elements.end(), [&](const Element& el) { return el.id == id; });
  return it == elements.end() ? nullptr : &*it;
}

// The non-const Find changes nothing, so the const_cast only reuses its search.
const Element* Shell::Find(unsigned id) const { return const_cast<Shell*>(this)->Find(id); }

std::string GroupDeviceId(std::string_view id) {
  // Sizes are in bytes, so "123456789" becomes "123 456 789" while any other length comes back as
  // it was.
  if (id.size() != 9) return std::string(id);
  return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " + std::string(id.substr(6));
}

std::variant<ConnectRequest, std::string> ValidateConnect(std::string_view id_text, std::string_view password,
                                                          std::string_view own_id,
                                                          const std::set<std::string>& paired) {
  std::string target;
  for (std::size_t i = 0; i < id_text.size();) {
    if (std::size_t n = SpaceLength(id_text.substr(i)); n > 0) {
      i += n;
      continue;
    }
    target += id_text[i++];
  }
  // The empty check comes before the own-ID check, so an empty field always gets the first
  // warning. A target in `paired` needs no password.
  if (target.empty() || (password.empty() && !paired.contains(target))) {
    return std::string("请输入对方的设备 ID 和访问密码。");
  }
  if (target == own_id) return std::string("请填写另一台电脑的设备 ID。");
  return ConnectRequest{std::move(target), std::string(password)};
}

std::string FormatLocalTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // If the time cannot be converted, the result is an empty string.
  if (localtime_r(&t, &local) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::vector<std::string> UpdateRecent(const std::vector<std::string>& recent, const std::string& target) {
  // The target moves to the front and its older copies are dropped. Recent [A, B, C] with target B
  // gives [B, A, C], capped at kRecentLimit entries.
  std::vector<std::string> out{target};
  for (const auto& id : recent)
    if (id != target && out.size() < kRecentLimit) out.push_back(id);
  return out;
}

}  // namespace qv::desktop
