/*
 * Tests the desktop shell model and its painting without opening any window. Covered: the element
 * table and where it places elements for several window sizes and DPIs, visibility and selection
 * driven by Shell state, connect validation, the recent-ID list, palettes, and what PaintShell and
 * PaintElement draw. Shells come from MakeShell with a fixed ShellInfo. Tests change SharedState
 * through Update, call Refresh or Navigate with a HostingView, and then read the elements. Drawing
 * is observed through RecordingPainter, which logs every Box and Text call in order, so tests can
 * check both draw order and positions.
 */
#include "desktop/model/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "desktop/model/paint.h"

namespace qv::desktop {
namespace {

using ::testing::ElementsAre;

// The version "1.2.1" is the baseline that a release of "1.3.0" beats and "1.2.1" does not, and it
// is drawn as "v1.2.1". The test code "246810" reappears in the account page's test-mode hint.
const ShellInfo kInfo{.version = "1.2.1", .platform = "Linux · amd64", .host_name = "desk", .test_code = "246810"};

// System preference is fixed at light, so results that depend on the "system" theme do not vary
// with the machine running the tests.
Shell MakeShell(Settings s = {}, std::vector<std::string> recent = {}) {
  return Shell(std::move(s), std::move(recent), /*system_prefers_light=*/true, kInfo);
}

// The default ID matches Visible's own_id and the grouped "753 755 626" the paint test looks for.
// The password lets paint tests check masking. Passing a SendRoute such as kRelay enables
// Disconnect and the relay banner.
HostingView Host(std::string id = "753755626", std::optional<host::SendRoute> session = std::nullopt) {
  return {.device_id = std::move(id), .password = "12345678", .phase = HostingPhase::kOnline, .session = session};
}

// Reads the selected flags as they are stored, so it only reflects settings after a Refresh or
// Navigate has run.
std::set<unsigned> Selected(const Shell& shell) {
  std::set<unsigned> ids;
  for (const auto& e : shell.elements)
    if (e.selected) ids.insert(e.id);
  return ids;
}

// An empty own_id stands for an ID not yet known, which hides the this-computer device row.
std::set<unsigned> Visible(const Shell& shell, const std::string& own_id = "753755626") {
  std::set<unsigned> ids;
  for (const auto& e : shell.elements)
    if (shell.IsVisible(e, own_id)) ids.insert(e.id);
  return ids;
}

// Device row IDs must be contiguous: kDeviceRow through kDeviceRow + kDeviceRows - 1 are all
// present, and the next one is not.
TEST(ShellTest, ElementTableIdsAreUniqueAndLoopsCountUp) {
  auto table = ElementTable();
  std::set<unsigned> ids;
  for (const auto& e : table) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
  for (int i = 0; i < kDeviceRows; ++i) EXPECT_TRUE(ids.contains(element::kDeviceRow + i)) << i;
  EXPECT_FALSE(ids.contains(element::kDeviceRow + kDeviceRows));
  // Creation order is the Tab order: the assist page's edits come before
  // the disconnect button, after the connect button.
  auto pos = [&](unsigned id) {
    // Gives the element's index in creation order, which the Tab-order checks below compare.
    return std::find_if(table.begin(), table.end(), [&](const Element& e) { return e.id == id; }) - table.begin();
  };
  EXPECT_LT(pos(element::kConnect), pos(element::kTargetId));
  EXPECT_LT(pos(element::kTargetId), pos(element::kTargetPassword));
  EXPECT_LT(pos(element::kTargetPassword), pos(element::kDisconnect));
  // kKbps + 3 is the fourth bitrate segment.
  EXPECT_EQ(table[pos(element::kKbps + 3)].text, "10M");
  EXPECT_EQ(table[pos(element::kTargetId)].hint, "输入 9 位设备 ID");
  EXPECT_EQ(table[pos(element::kConnect)].text, "连接远程设备  →");
}

// At 1240x800 there are 200 extra columns, and centred content shifts by half of that: Connect
// moves from 618 to 718. At 900 wide nothing shifts left. At 144 DPI every design value is
// multiplied by 1.5: 618→927, 460→690, 352→528, 48→72. Right-anchored buttons keep their distance
// from the edge: Close sits at width - 48, so 1192 or 852.
TEST(ShellTest, LayoutFollowsWindowSizeAndDpi) {
  auto table = ElementTable();
  auto find = [&](unsigned id) {
    return *std::find_if(table.begin(), table.end(), [&](auto& e) { return e.id == id; });
  };
  struct Case {
    unsigned id;
    int width, height, dpi;
    Rect pixels;
  };
  const Case cases[] = {
      {element::kConnect, 1240, 800, 96, {718, 460, 352, 48}},  // centred: offset 100
      {element::kMenu, 1240, 800, 96, {1064, 4, 40, 36}},       // window buttons follow the right edge
      {element::kMinimise, 1240, 800, 96, {1108, 4, 40, 36}},
      {element::kMaximise, 1240, 800, 96, {1150, 4, 40, 36}},
      {element::kClose, 1240, 800, 96, {1192, 4, 40, 36}},
      {element::kNavSettings, 1240, 800, 96, {16, 620, 136, 46}},  // lower nav follows the bottom edge
      {element::kNavAccount, 1240, 800, 96, {16, 684, 136, 46}},
      {element::kNavDevices, 1240, 800, 96, {16, 168, 136, 46}},  // upper nav stays
      {element::kConnect, 1560, 1035, 144, {927, 690, 528, 72}},
      {element::kConnect, 900, 600, 96, {618, 460, 352, 48}},  // narrower: not rearranged
      {element::kClose, 900, 600, 96, {852, 4, 40, 36}},
  };
  // PlacePixels takes an element, the window width and height, and the DPI, and returns device
  // pixels.
  for (const auto& c : cases)
    EXPECT_EQ(PlacePixels(find(c.id), c.width, c.height, c.dpi), c.pixels) << c.id << " at " << c.width;
}

// Touching the right or bottom edge still counts as inside, because the comparison uses <=.
bool Inside(const Rect& r, int width, int height) {
  return r.x >= 0 && r.y >= 0 && r.x + r.w <= width && r.y + r.h <= height;
}

// Windows checked: the design size at 96 DPI, the same size scaled for 144 DPI (1560x1035), and an
// enlarged 1240x800.
TEST(ShellTest, LoopsFormAlignedRowsAndColumnsInsideTheWindow) {
  namespace e = element;
  const auto table = ElementTable();
  struct Window {
    int width, height, dpi;
  } const windows[] = {
      {kDesignWidth, kDesignHeight, 96},
      {Scale(kDesignWidth, 144), Scale(kDesignHeight, 144), 144},
      {1240, 800, 96},
  };
  struct Loop {
    unsigned base;
    int count;
  };
  // The settings page's choices, one row each, stacked in this order.
  const Loop rows[] = {{e::kTheme, 3}, {e::kMode, 3}, {e::kFps, 3}, {e::kKbps, 4}};
  // Columns are kDeviceRows device rows and four settings switches starting at kPreferDirect. Each
  // is stacked with equal x and width and no vertical overlap.
  const Loop columns[] = {{e::kDeviceRow, kDeviceRows}, {e::kPreferDirect, 4}};
  for (const auto& w : windows) {
    const std::string at = std::to_string(w.width) + "x" + std::to_string(w.height) + " at " + std::to_string(w.dpi);
    for (const auto& el : table)
      EXPECT_TRUE(Inside(PlacePixels(el, w.width, w.height, w.dpi), w.width, w.height)) << el.id << ", " << at;
    // Looks up base + i for each index. A missing ID records a failure but is skipped, so the
    // remaining cells are still checked.
    auto placed = [&](const Loop& loop) {
      std::vector<Rect> rects;
      for (int i = 0; i < loop.count; ++i) {
        auto it = std::find_if(table.begin(), table.end(), [&](const Element& el) { return el.id == loop.base + i; });
        if (it == table.end()) {
          ADD_FAILURE() << "no element " << loop.base + i;
          continue;
        }
        rects.push_back(PlacePixels(*it, w.width, w.height, w.dpi));
      }
      return rects;
    };
    // Only the first cell of the previous row is kept, because only left alignment and vertical
    // order between rows are checked.
    std::optional<Rect> row_above;
    for (const auto& loop : rows) {
      const auto cells = placed(loop);
      ASSERT_FALSE(cells.empty());
      for (size_t i = 1; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i].y, cells[0].y) << loop.base + i << ", " << at;
        EXPECT_EQ(cells[i].h, cells[0].h) << loop.base + i << ", " << at;
        EXPECT_GE(cells[i].x, cells[i - 1].x + cells[i - 1].w) << loop.base + i << ", " << at;
      }
      if (row_above) {
        EXPECT_EQ(cells[0].x, row_above->x) << loop.base << ", " << at;
        EXPECT_GE(cells[0].y, row_above->y + row_above->h) << loop.base << ", " << at;
      }
      row_above = cells[0];
    }
    for (const auto& loop : columns) {
      const auto cells = placed(loop);
      for (size_t i = 1; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i].x, cells[0].x) << loop.base + i << ", " << at;
        EXPECT_EQ(cells[i].w, cells[0].w) << loop.base + i << ", " << at;
        EXPECT_GE(cells[i].y, cells[i - 1].y + cells[i - 1].h) << loop.base + i << ", " << at;
      }
    }
  }
}

// Scale multiplies by dpi/96 and truncates: 1040*144/96 = 1560, and 7*120/96 = 8.75 becomes 8. The
// drag band covers y from 0 to 37 at 96 DPI; at 144 DPI it covers y up to 56, since Scale(38, 144)
// = 57. At width 1040 it also needs x between 169 and 869 inclusive.
TEST(ShellTest, ScaleAndDragBand) {
  EXPECT_EQ(Scale(1040, 144), 1560);
  EXPECT_EQ(Scale(690, 144), 1035);
  EXPECT_EQ(Scale(7, 120), 8);  // truncates
  struct Case {
    int x, y, width, dpi;
    bool drags;
  };
  const Case cases[] = {
      {500, 37, 1040, 96, true},  {500, 38, 1040, 96, false},  {500, 0, 1040, 96, true},
      {500, -1, 1040, 96, false}, {168, 10, 1040, 96, false},  {169, 10, 1040, 96, true},
      {869, 10, 1040, 96, true},  {870, 10, 1040, 96, false},  // window buttons
      {500, 56, 1560, 144, true}, {500, 57, 1560, 144, false},
  };
  for (const auto& c : cases) EXPECT_EQ(InDragBand(c.x, c.y, c.width, c.dpi), c.drags) << c.x << "," << c.y;
}

// Signed out, the account page shows the sign-in controls. A user swaps them for Sign out, and
// busy swaps Sign out for Cancel. Navigation shows on every page, while menu items show only while
// shell.menu is set.
TEST(ShellTest, VisibilityByPageAndAccountState) {
  namespace e = element;
  auto shell = MakeShell();
  shell.page = "account";
  auto account = Visible(shell);
  for (unsigned id : {e::kSignIn, e::kSendCode, e::kGoogle, e::kPhone, e::kCode}) EXPECT_TRUE(account.contains(id));
  EXPECT_FALSE(account.contains(e::kSignOut));
  EXPECT_FALSE(account.contains(e::kCancelTask));
  EXPECT_FALSE(account.contains(e::kConnect));  // another page's
  EXPECT_TRUE(account.contains(e::kNavAssist));
  EXPECT_FALSE(account.contains(e::kMenuCheckUpdate));

  shell.Update([](SharedState& s) { s.user = {.id = 7, .phone = "13800000000"}; });
  account = Visible(shell);
  for (unsigned id : {e::kSignIn, e::kSendCode, e::kGoogle, e::kPhone, e::kCode}) EXPECT_FALSE(account.contains(id));
  EXPECT_TRUE(account.contains(e::kSignOut));
  shell.Update([](SharedState& s) { s.busy = true; });
  account = Visible(shell);
  EXPECT_FALSE(account.contains(e::kSignOut));
  EXPECT_TRUE(account.contains(e::kCancelTask));

  shell.menu = true;
  EXPECT_TRUE(Visible(shell).contains(e::kMenuCheckUpdate));

  // Device rows: this computer only, then two recent IDs more.
  shell.page = "devices";
  EXPECT_TRUE(Visible(shell).contains(e::kDeviceRow));
  EXPECT_FALSE(Visible(shell).contains(e::kDeviceRow + 1));
  EXPECT_FALSE(Visible(shell, "").contains(e::kDeviceRow));
  shell.Update([](SharedState& s) { s.recent = {"111111111", "222222222"}; });
  EXPECT_TRUE(Visible(shell).contains(e::kDeviceRow + 2));
  EXPECT_FALSE(Visible(shell).contains(e::kDeviceRow + 3));
  EXPECT_FALSE(Visible(shell).contains(e::kDevicesSignIn));  // signed in
}

// The index picked follows the setting: dark is kTheme + 2, light kTheme + 1; smooth is kMode + 2,
// balanced kMode + 1. FPS 30 is kFps + 1, 15 is kFps. Bitrate 6000 is kKbps + 2, 3000 kKbps + 1.
// kPreferDirect is selected unless relay_only is set, and kSyncClipboard only while the clipboard
// setting is on.
TEST(ShellTest, RefreshSelectsSettingsChoices) {
  namespace e = element;
  struct Case {
    Settings settings;
    std::set<unsigned> selected;  // among the settings page's elements
  };
  const Case cases[] = {
      {{.theme = "dark", .mode = "smooth", .fps = 30, .max_kbps = 6000, .clipboard = false},
       {e::kTheme + 2, e::kMode + 2, e::kFps + 1, e::kKbps + 2, e::kPreferDirect}},
      // Unknown choices select the first segment; an FPS outside the choices none.
      {{.theme = "sepia", .mode = "fast", .fps = 24, .max_kbps = 1234, .relay_only = true, .clipboard = false},
       {e::kTheme, e::kMode}},
      // Defaults: light, balanced, 15, 3000, the clipboard followed.
      {{.view_only = true, .autostart = true},
       {e::kTheme + 1, e::kMode + 1, e::kFps, e::kKbps + 1, e::kPreferDirect, e::kViewOnly, e::kAutostart,
        e::kSyncClipboard}},
  };
  for (const auto& c : cases) {
    auto shell = MakeShell(c.settings);
    shell.page = "settings";
    shell.Refresh(Host());
    auto selected = Selected(shell);
    // The nav entry and the hosting switch are selected from the page and the hosting flag, not
    // from Settings, so they are dropped before comparing.
    selected.erase(e::kNavSettings);
    selected.erase(e::kHosting);
    EXPECT_EQ(selected, c.selected) << c.settings.theme;
  }
}

TEST(ShellTest, RefreshTextsAndEnabledStates) {
  namespace e = element;
  auto shell = MakeShell();
  // Both helpers dereference Find's result, so every ID they are given must exist in the shell.
  auto text = [&](unsigned id) { return shell.Find(id)->text; };
  auto enabled = [&](unsigned id) { return shell.Find(id)->enabled; };

  // Starting state: signed out, no session (so Disconnect is off), Google sign-in not offered, and
  // no release (so Download is off).
  shell.Refresh(Host());
  EXPECT_EQ(text(e::kNavAccount), "账户登录");
  EXPECT_EQ(text(e::kReveal), "显示");
  EXPECT_FALSE(enabled(e::kDisconnect));
  EXPECT_FALSE(enabled(e::kGoogle));  // the service offers no Google sign-in
  EXPECT_FALSE(enabled(e::kDownload));
  EXPECT_EQ(Selected(shell), (std::set<unsigned>{e::kNavAssist, e::kHosting, e::kTheme + 1, e::kMode + 1, e::kFps,
                                                 e::kKbps + 1, e::kPreferDirect, e::kSyncClipboard}));

  // The reveal and hosting flags are set directly. Refresh then turns them into the Reveal label
  // and the Hosting switch's selection.
  shell.reveal = true;
  shell.hosting = false;
  shell.Update([](SharedState& s) {
    s.user.id = 3;
    s.auth_config.google = true;
    s.release = protocol::Release{.version = "1.3.0"};
  });
  shell.Refresh(Host("753755626", host::SendRoute::kRelay));
  EXPECT_EQ(text(e::kNavAccount), "我的账户");
  EXPECT_EQ(text(e::kReveal), "隐藏");
  EXPECT_TRUE(enabled(e::kDisconnect));
  EXPECT_TRUE(enabled(e::kGoogle));
  EXPECT_TRUE(enabled(e::kSignOut));
  EXPECT_TRUE(enabled(e::kDownload));
  EXPECT_EQ(text(e::kDownload), "下载新版");
  EXPECT_FALSE(shell.Find(e::kHosting)->selected);

  // While busy, sign-in, sign-out and download actions are disabled. A downloaded file changes the
  // Download label to quit-and-update.
  shell.Update([](SharedState& s) {
    s.busy = true;
    s.download = "/tmp/qvagent";
  });
  shell.Refresh(Host());
  for (unsigned id : {e::kSignIn, e::kSendCode, e::kGoogle, e::kSignOut, e::kDownload}) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_EQ(text(e::kDownload), "退出并更新");

  // A release that is not newer is not offered.
  shell.Update([](SharedState& s) {
    s.busy = false;
    s.release = protocol::Release{.version = "1.2.1"};
  });
  shell.Refresh(Host());
  EXPECT_FALSE(enabled(e::kDownload));
}

// Expected order: this computer first, labelled "本设备" and named from the account list. Next come
// the other account devices in account order, with an empty source. Last come recent IDs that are
// not in the account, with a placeholder name. 200000002 is both recent and in the account, so it
// appears once, for 4 entries in all.
TEST(ShellTest, DisplayDevicesMergesThisComputerAccountAndRecent) {
  auto shell = MakeShell({}, {"200000002", "300000003"});
  shell.Update([](SharedState& s) {
    s.devices = {{.id = "753755626", .name = "desk", .online = true},
                 {.id = "200000002", .name = "laptop", .online = false},
                 {.id = "400000004", .name = "office", .online = true}};
  });
  auto list = shell.DisplayDevices("753755626");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].source, "本设备");
  EXPECT_EQ(list[0].name, "desk");
  EXPECT_EQ(list[1].id, "200000002");
  EXPECT_EQ(list[1].source, "");
  EXPECT_EQ(list[2].id, "400000004");
  EXPECT_EQ(list[3].id, "300000003");
  EXPECT_EQ(list[3].name, "远程设备");
  EXPECT_EQ(list[3].source, "最近连接");

  shell.page = "devices";
  shell.Refresh(Host());
  // Row 0, this computer, is disabled; row 3 has an entry and is enabled; row 4 has no entry and
  // is disabled.
  EXPECT_FALSE(shell.Find(element::kDeviceRow)->enabled);  // this computer
  EXPECT_TRUE(shell.Find(element::kDeviceRow + 3)->enabled);
  EXPECT_FALSE(shell.Find(element::kDeviceRow + 4)->enabled);  // no entry
  // With no own ID, 753755626 is still listed from the account, but as an ordinary device with no
  // "本设备" source.
  auto unknown = shell.DisplayDevices("");                     // this computer's ID not known yet
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(unknown[0].source, "");
}

// Navigate switches the page, closes the menu and clears the shared message. Its result is false
// for settings and true for devices.
TEST(ShellTest, NavigateClosesMenuAndClearsNotice) {
  auto shell = MakeShell();
  shell.menu = true;
  shell.Update([](SharedState& s) { s.message = "设备 ID 已复制"; });
  EXPECT_FALSE(shell.Navigate("settings", Host()));
  EXPECT_EQ(shell.page, "settings");
  EXPECT_FALSE(shell.menu);
  EXPECT_EQ(shell.Shared().message, "");
  EXPECT_TRUE(shell.Find(element::kNavSettings)->selected);
  EXPECT_TRUE(shell.Navigate("devices", Host()));
}

// ValidateConnect returns either a request or the message to show. It drops ASCII spaces, tabs,
// U+3000 and U+00A0 from the ID, and rejects this computer's own ID. An empty ID or password gives
// kEmpty, except that a paired ID may connect with an empty password.
TEST(ShellTest, ValidateConnect) {
  struct Case {
    std::string id, password, own;
    std::variant<ConnectRequest, std::string> want;
  };
  const std::string kEmpty = "请输入对方的设备 ID 和访问密码。";
  const Case cases[] = {
      {" 123 456\t789 ", "pw 1", "753755626", ConnectRequest{"123456789", "pw 1"}},
      {"123\u3000456\u00a0789", "x", "", ConnectRequest{"123456789", "x"}},  // ideographic and no-break spaces
      {"753 755 626", "x", "753755626", std::string("请填写另一台电脑的设备 ID。")},
      {"   ", "x", "753755626", kEmpty},
      {"123456789", "", "753755626", kEmpty},
      {"111 222 333", "", "753755626", ConnectRequest{"111222333", ""}},  // it trusts this computer
  };
  const std::set<std::string> paired{"111222333"};
  for (const auto& c : cases) EXPECT_EQ(ValidateConnect(c.id, c.password, c.own, paired), c.want) << c.id;
}

// The chosen ID moves to the front without duplicates, and the list holds at most 12. Adding M to
// a full list drops L, the last entry.
TEST(ShellTest, UpdateRecent) {
  std::vector<std::string> full{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"};
  EXPECT_THAT(UpdateRecent(full, "F"), ElementsAre("F", "A", "B", "C", "D", "E", "G", "H", "I", "J", "K", "L"));
  EXPECT_THAT(UpdateRecent(full, "M"), ElementsAre("M", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"));
  EXPECT_THAT(UpdateRecent({}, "A"), ElementsAre("A"));
  EXPECT_THAT(UpdateRecent({"A", "B"}, "A"), ElementsAre("A", "B"));
}

// Colors takes a theme and whether the system prefers light. "system" follows that flag, and an
// unknown theme with the flag true gives the dark palette. GroupDeviceId splits only nine-digit
// IDs into threes; other lengths pass through unchanged.
TEST(ShellTest, PalettesAndDeviceIdGroups) {
  EXPECT_EQ(Colors("light", false).background, (Rgb{243, 245, 249}));
  EXPECT_EQ(Colors("dark", true).background, (Rgb{16, 18, 19}));
  EXPECT_EQ(Colors("system", true), Colors("light", false));
  EXPECT_EQ(Colors("system", false), Colors("dark", true));
  EXPECT_EQ(Colors("unknown", true), Colors("dark", true));
  EXPECT_EQ(GroupDeviceId("753755626"), "753 755 626");
  EXPECT_EQ(GroupDeviceId("12345678"), "12345678");
  EXPECT_EQ(GroupDeviceId(""), "");
}

// Records what the pages draw.
class RecordingPainter : public Painter {
 public:
  // r_or_size holds the corner radius for a box and the font size for text.
  struct Op {
    bool box;
    std::string text;
    Rect rect;
    int r_or_size;
    Rgb colour;
  };
  void Box(int x, int y, int w, int h, int r, Rgb colour) override {
    ops.push_back({true, "", {x, y, w, h}, r, colour});
  }
  // The text format is not recorded; only the string, rectangle, size and colour are kept.
  void Text(std::string_view text, int x, int y, int w, int h, int size, Rgb colour, TextFormat) override {
    ops.push_back({false, std::string(text), {x, y, w, h}, size, colour});
  }
  // Returns the first matching text op, or nullptr when that string was never drawn.
  const Op* FindText(std::string_view text) const {
    for (const auto& op : ops)
      if (!op.box && op.text == text) return &op;
    return nullptr;
  }
  std::vector<Op> ops;
};

// At 1240x800 the first op fills the whole window and the second is the rail, still 168 wide. The
// message and the version sit near the bottom edge. The password is masked until reveal is set.
TEST(PaintTest, PagesFollowWindowSizeAndState) {
  auto shell = MakeShell();
  shell.Update([](SharedState& s) { s.message = "设置已保存并应用"; });
  shell.Refresh(Host());
  RecordingPainter p;
  PaintShell(p, shell, Host(), 1240, 800, false);
  ASSERT_GE(p.ops.size(), 3u);
  EXPECT_EQ(p.ops[0].rect, (Rect{0, 0, 1240, 800}));  // background
  EXPECT_EQ(p.ops[1].rect, (Rect{0, 0, 168, 800}));   // the rail keeps its width
  const auto* message = p.FindText("设置已保存并应用");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->rect.y, 774);
  EXPECT_NE(p.FindText("753 755 626"), nullptr);
  EXPECT_NE(p.FindText("••••••"), nullptr);
  EXPECT_EQ(p.FindText("12345678"), nullptr);
  const auto* v = p.FindText("v1.2.1");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->rect.y, 769);
  // The left card starts at 206 + 100.
  auto card = std::find_if(p.ops.begin(), p.ops.end(), [](auto& op) { return op.box && op.r_or_size == 16; });
  ASSERT_NE(card, p.ops.end());
  EXPECT_EQ(card->rect.x, 306);
  EXPECT_EQ(p.FindText("正在被远程控制（服务器中继）"), nullptr);

  shell.reveal = true;
  RecordingPainter revealed;
  PaintShell(revealed, shell, Host("753755626", host::SendRoute::kRelay), 1040, 690, false);
  EXPECT_NE(revealed.FindText("12345678"), nullptr);
  EXPECT_NE(revealed.FindText("正在被远程控制（服务器中继）"), nullptr);
}

// The hint carries kInfo's test code and is drawn only while auth_config.dev_code is set. Once
// signed in, the page shows the phone number instead of the phone field's label.
TEST(PaintTest, AccountPageShowsTestCodeHintOnlyInTestMode) {
  auto shell = MakeShell();
  shell.page = "account";
  for (bool dev_code : {false, true}) {
    shell.Update([&](SharedState& s) { s.auth_config.dev_code = dev_code; });
    RecordingPainter p;
    PaintShell(p, shell, Host(), 1040, 690, false);
    EXPECT_EQ(p.FindText("测试阶段 · 验证码 246810") != nullptr, dev_code);
  }
  shell.Update([](SharedState& s) { s.user = {.id = 1, .phone = "13800000000"}; });
  RecordingPainter p;
  PaintShell(p, shell, Host(), 1040, 690, false);
  EXPECT_NE(p.FindText("13800000000"), nullptr);
  EXPECT_EQ(p.FindText("手机号"), nullptr);
}

// Each element draws exactly two ops, a fill box followed by its text. Primary elements use blue
// on white when enabled and field with muted when disabled. Segments use blue when selected and
// field otherwise. Plain elements use the surface they sit on: card for Copy, background for
// Close.
TEST(PaintTest, ElementLooks) {
  const Palette c = Colors("light", true);
  struct Case {
    Element element;
    Rgb fill;
    Rgb ink;
  };
  const Case cases[] = {
      {{.id = element::kSignIn, .kind = Kind::kPrimary, .text = "登录 / 注册", .rect = {0, 0, 360, 48}},
       c.blue,
       kWhite},
      {{.id = element::kSignIn,
        .kind = Kind::kPrimary,
        .text = "登录 / 注册",
        .rect = {0, 0, 360, 48},
        .enabled = false},
       c.field,
       c.muted},
      {{.id = element::kTheme, .kind = Kind::kSegment, .text = "亮色", .rect = {0, 0, 154, 36}, .selected = true},
       c.blue,
       kWhite},
      {{.id = element::kTheme, .kind = Kind::kSegment, .text = "亮色", .rect = {0, 0, 154, 36}}, c.field, c.text},
      {{.id = element::kCopyId, .kind = Kind::kPlain, .text = "复制", .rect = {0, 0, 44, 32}}, c.card, c.muted},
      {{.id = element::kClose, .kind = Kind::kPlain, .text = "×", .rect = {0, 0, 40, 36}}, c.background, c.muted},
  };
  for (const auto& k : cases) {
    RecordingPainter p;
    PaintElement(p, c, k.element, 10, 20);
    ASSERT_EQ(p.ops.size(), 2u);
    EXPECT_EQ(p.ops[0].colour, k.fill) << k.element.id;
    // The box is drawn at the origin passed in, with the element's own width and height.
    EXPECT_EQ(p.ops[0].rect, (Rect{10, 20, k.element.rect.w, k.element.rect.h}));
    EXPECT_EQ(p.ops[1].colour, k.ink) << k.element.id;
    // Text is drawn at size 14, except the Close glyph at 21.
    EXPECT_EQ(p.ops[1].r_or_size, k.element.id == element::kClose ? 21 : 14);
  }
  // A switch looks the same enabled or not; its knob moves with the state.
  for (bool on : {false, true}) {
    RecordingPainter enabled, disabled;
    // In a 48-wide switch the knob sits at x 3 when off and 25 when on. The track is blue when on
    // and muted when off, and being disabled changes neither.
    Element sw{.id = element::kHosting, .kind = Kind::kSwitch, .rect = {0, 0, 48, 26}, .selected = on};
    PaintElement(enabled, c, sw, 0, 0);
    sw.enabled = false;
    PaintElement(disabled, c, sw, 0, 0);
    ASSERT_EQ(enabled.ops.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(enabled.ops[i].rect, disabled.ops[i].rect);
      EXPECT_EQ(enabled.ops[i].colour, disabled.ops[i].colour);
    }
    EXPECT_EQ(enabled.ops[0].colour, on ? c.blue : c.muted);
    EXPECT_EQ(enabled.ops[1].rect.x, on ? 25 : 3);
  }
}

}  // namespace
}  // namespace qv::desktop
