/*
 * Tests that Commands turns element ids into changes of shell state, calls on the window, requests
 * to the hosting loop and background tasks. The fixture wires a real HostingLoop to FakeHosts, and
 * a real Tasks to FakeServices, which serves as both the account and the update service. A
 * RecordingWindow captures what the window is asked to do. Run builds a fresh Commands for every
 * id, so anything that lasts between presses has to live in shell_, the loop, the tasks, the
 * window or config_.
 */
#include "desktop/model/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_hosts.h"
#include "fake_services.h"

namespace qv::desktop {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records what the commands ask of the window.
class RecordingWindow : public WindowOps {
 public:
  void Minimise() override { calls.push_back("minimise"); }
  void ToggleMaximised() override { calls.push_back("maximise"); }
  void Close() override { calls.push_back("close"); }
  void CopyText(const std::string& text) override { calls.push_back("copy " + text); }
  // Open records the target and then fails; the config-dir test relies on this to show that a
  // failed open is neither warned about nor reported as unhandled.
  Result<void> Open(const std::string& target) override {
    calls.push_back("open " + target);
    return Fail("no file manager");
  }
  void Warn(const std::string& text) override { calls.push_back("warn " + text); }
  // Uses operator[], so an id that was never set reads as an empty string and is added to the map.
  std::string EditText(unsigned id) override { return edits[id]; }
  void SetEditText(unsigned id, const std::string& text) override { edits[id] = text; }
  void Focus(unsigned id) override { calls.push_back("focus " + std::to_string(id)); }
  // Refreshes are counted rather than recorded, so they never appear in the order checks on calls.
  void Refresh() override { ++refreshes; }

  std::vector<std::string> calls;
  std::map<unsigned, std::string> edits;
  int refreshes = 0;
};

class CommandsTest : public ::testing::Test {
 protected:
  // The loop starts its first host during construction, which is why tests wait for WaitFor(1, 1)
  // before they drive that host's callbacks.
  CommandsTest() {
    host::RelayOptions o;
    o.server_url = "http://127.0.0.1:1";
    loop_ = std::make_unique<HostingLoop>(app_.first, o, hosts_.Runner(), [] {});
    tasks_ = std::make_unique<Tasks>(shell_, app_.first, services_, services_, [] {});
    config_.config_dir = "/home/u/.config/quvela";
  }
  // The app context is cancelled first so that fake hosts blocked in their context's Wait can
  // return before tasks_ and loop_ are destroyed.
  ~CommandsTest() override {
    app_.second();
    tasks_.reset();
    loop_.reset();
  }
  // Run returns false for ids Commands does not handle: unknown numbers, and ids such as kConnect
  // that the window handles itself.
  bool Run(unsigned id) { return Commands(shell_, *loop_, *tasks_, window_, config_).Run(id); }

  // Members are constructed in this order and destroyed in reverse, so loop_, whose runner
  // captures hosts_, goes before hosts_, and tasks_ goes before services_.
  std::pair<Context, Context::CancelFunc> app_ = Context::WithCancel(Context::Background());
  FakeHosts hosts_;
  std::unique_ptr<HostingLoop> loop_;
  FakeServices services_;
  std::unique_ptr<Tasks> tasks_;
  // The "111222333" entry is what device row 1 later copies into the target id field.
  Shell shell_{{}, {"111222333"}, true, ShellInfo{.version = "1.2.1"}};
  RecordingWindow window_;
  Config config_;
};

// Every navigation case starts with the menu open, to show that going to a page also closes it;
// kDevicesSignIn leads to the account page.
TEST_F(CommandsTest, NavigationAndWindowButtons) {
  namespace e = element;
  struct Case {
    unsigned id;
    std::string page;
  };
  const Case cases[] = {{e::kNavDevices, "devices"},
                        {e::kNavSettings, "settings"},
                        {e::kNavAccount, "account"},
                        {e::kNavAssist, "assist"},
                        {e::kDevicesSignIn, "account"}};
  for (const auto& c : cases) {
    shell_.menu = true;
    EXPECT_TRUE(Run(c.id));
    EXPECT_EQ(shell_.page, c.page);
    EXPECT_FALSE(shell_.menu);
  }
  EXPECT_TRUE(Run(e::kMenu));
  EXPECT_TRUE(shell_.menu);
  EXPECT_TRUE(Run(e::kMinimise));
  EXPECT_TRUE(Run(e::kMaximise));
  EXPECT_TRUE(Run(e::kClose));
  EXPECT_TRUE(Run(e::kOpenConfigDir));  // its failure is not shown
  EXPECT_THAT(window_.calls, ElementsAre("minimise", "maximise", "close", "open /home/u/.config/quvela"));
  EXPECT_FALSE(Run(e::kConnect));  // the window's own
  EXPECT_FALSE(Run(999));
}

// Option buttons are the base id plus an index; kTheme + 2 selects "dark". Pressing kAutostart
// twice returns it to false. Nothing reaches save_settings before kSave.
TEST_F(CommandsTest, SettingsChangeInMemoryUntilSaved) {
  namespace e = element;
  std::vector<Settings> saved;
  config_.save_settings = [&](const Settings& s) -> Result<void> {
    saved.push_back(s);
    return {};
  };
  Run(e::kTheme + 2);
  EXPECT_EQ(shell_.settings.theme, "dark");
  EXPECT_EQ(shell_.palette, Colors("dark", true));
  EXPECT_TRUE(window_.calls.empty());
  Run(e::kMode);
  Run(e::kFps + 2);
  Run(e::kKbps + 3);
  Run(e::kPreferDirect);
  Run(e::kViewOnly);
  Run(e::kAutostart);
  Run(e::kAutostart);
  Run(e::kSyncClipboard);
  EXPECT_TRUE(saved.empty());
  const Settings want{.theme = "dark",
                      .mode = "detail",
                      .fps = 60,
                      .max_width = 1600,
                      .max_kbps = 10000,
                      .relay_only = true,
                      .view_only = true,
                      .autostart = false,
                      .clipboard = false};
  EXPECT_EQ(shell_.settings, want);

  // Saving passes the edited settings on unchanged, then applies them to the loop.
  Run(e::kSave);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], want);
  EXPECT_EQ(shell_.Shared().message, "设置已保存并应用");
  // Applying restarts the running host with the new values.
  ASSERT_TRUE(hosts_.WaitFor(2, 1));
  EXPECT_EQ(hosts_.Started(1).stream.fps, 60);
  EXPECT_TRUE(hosts_.Started(1).disable_p2p);
  EXPECT_FALSE(hosts_.Started(1).allow_input);
  EXPECT_FALSE(hosts_.Started(1).sync_clipboard);
}

// A failed save warns with the error text, sets no message and sends nothing to the loop; the
// barrier's count of 1 means only the initial host started.
TEST_F(CommandsTest, FailedSaveWarnsAndAppliesNothing) {
  config_.save_settings = [](const Settings&) -> Result<void> { return Fail("disk full"); };
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  Run(element::kFps + 1);
  Run(element::kSave);
  EXPECT_THAT(window_.calls, ElementsAre("warn disk full"));
  EXPECT_EQ(shell_.Shared().message, "");
  EXPECT_EQ(StartsBeforeBarrier(*loop_, hosts_), 1u);  // not restarted
}

TEST_F(CommandsTest, HostingSwitchCopyRevealAndDeviceRows) {
  namespace e = element;
  ASSERT_TRUE(hosts_.WaitFor(1, 1));
  // Registration supplies the id and password that the copy buttons read.
  hosts_.Started(0).on_registered("753755626", "secret12");
  Run(e::kCopyId);
  EXPECT_EQ(shell_.Shared().message, "设备 ID 已复制");
  Run(e::kCopyPassword);
  EXPECT_EQ(shell_.Shared().message, "访问密码已复制");
  EXPECT_THAT(window_.calls, ElementsAre("copy 753755626", "copy secret12"));
  Run(e::kReveal);
  EXPECT_TRUE(shell_.reveal);

  // Toggling hosting off stops the host; toggling it back on starts a new one that reuses the
  // registered id.
  Run(e::kHosting);
  EXPECT_FALSE(shell_.hosting);
  EXPECT_TRUE(hosts_.WaitFor(1, 0));
  Run(e::kHosting);
  ASSERT_TRUE(hosts_.WaitFor(2, 1));
  EXPECT_EQ(hosts_.Started(1).device_id, "753755626");

  // Row 0 is this computer, row 1 the recent device, row 2 nothing.
  window_.calls.clear();
  shell_.page = "devices";
  // Row 2 has no device, so the press is handled and the page stays the same.
  EXPECT_TRUE(Run(e::kDeviceRow + 2));
  EXPECT_EQ(shell_.page, "devices");
  // Row 1 switches to the assist page, fills the target field with the device id and focuses it.
  EXPECT_TRUE(Run(e::kDeviceRow + 1));
  EXPECT_EQ(shell_.page, "assist");
  EXPECT_EQ(window_.edits[e::kTargetId], "111222333");
  EXPECT_THAT(window_.calls, ElementsAre("focus 402"));
}

// The refuse_saving switch makes the trusted list's save callback fail on demand, so the test can
// check that a failed removal keeps the viewer.
TEST_F(CommandsTest, TheTrustedPageRemovesTheViewerOfItsRow) {
  namespace e = element;
  bool refuse_saving = false;
  auto trusted = std::make_shared<host::TrustedViewers>(std::vector<host::TrustedViewer>{},
                                                        [&](const std::vector<host::TrustedViewer>&) -> Result<void> {
                                                          if (refuse_saving) return Fail("disk full");
                                                          return {};
                                                        });
  ASSERT_TRUE(trusted->Add("办公室电脑"));
  ASSERT_TRUE(trusted->Add("家里的笔记本"));
  host::RelayOptions o;
  o.server_url = "http://127.0.0.1:1";
  o.trusted = trusted;
  // This uses its own loop on a child context, because the fixture's loop_ was built without a
  // trusted list.
  auto [ctx, cancel] = Context::WithCancel(app_.first);
  HostingLoop loop(ctx, o, hosts_.Runner(), [] {});
  // Destroyed first: the loop's host runs until its context ends.
  std::shared_ptr<void> end_host(nullptr, [cancel = cancel](void*) { cancel(); });
  auto run = [&](unsigned id) { return Commands(shell_, loop, *tasks_, window_, config_).Run(id); };
  // Rows are drawn from the shared state and not from the trusted list directly, so the list is
  // copied in before the page is shown.
  auto show = [&] {
    shell_.Update([&](SharedState& s) {
      s.trusted.clear();
      for (const auto& v : trusted->List()) s.trusted.push_back({.id = v.id, .name = v.name});
    });
  };
  show();

  EXPECT_TRUE(run(e::kTrustedDevices));
  EXPECT_EQ(shell_.page, "trusted");
  const auto* second = shell_.Find(e::kTrustedRow + 1);
  EXPECT_TRUE(shell_.IsVisible(*second, ""));
  EXPECT_FALSE(shell_.IsVisible(*shell_.Find(e::kTrustedRow + 2), ""));

  refuse_saving = true;
  // Row 1 holds the second viewer added; its removal fails, a warning carries the save error, and
  // both entries remain.
  EXPECT_TRUE(run(e::kTrustedRow + 1));
  EXPECT_THAT(window_.calls, ElementsAre("warn 移除失败：disk full"));
  EXPECT_EQ(trusted->List().size(), 2u);
  refuse_saving = false;

  EXPECT_TRUE(run(e::kTrustedRow + 1));
  EXPECT_TRUE(run(e::kTrustedRow + 4));  // no such row: nothing happens
  ASSERT_EQ(trusted->List().size(), 1u);
  EXPECT_EQ(trusted->List()[0].name, "办公室电脑");
}

// Runs account and update commands through Tasks and checks the order of service calls; waiting
// between steps keeps that order fixed.
TEST_F(CommandsTest, AccountAndUpdateButtonsRunTasks) {
  namespace e = element;
  // The padded phone number shows up trimmed in the login call, and the user id 9 comes from
  // FakeServices::user.
  window_.edits[e::kPhone] = " 13800000000 ";
  window_.edits[e::kCode] = "246810";
  EXPECT_TRUE(Run(e::kSignIn));
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_EQ(shell_.Shared().user.id, 9);
  EXPECT_TRUE(Run(e::kNavDevices));  // opening the device page fetches the list
  EXPECT_TRUE(Run(e::kRefreshDevices));
  ASSERT_TRUE(tasks_->Wait(10s));  // device lists run beside other tasks: keep the order fixed
  shell_.menu = true;
  EXPECT_TRUE(Run(e::kMenuCheckUpdate));
  EXPECT_EQ(shell_.page, "update");
  EXPECT_FALSE(shell_.menu);
  ASSERT_TRUE(tasks_->Wait(10s));
  // The first kDownload fetches the checked release, 1.3.0; later presses install the downloaded
  // file.
  EXPECT_TRUE(Run(e::kDownload));
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_THAT(services_.Calls(),
              ElementsAre("login 13800000000 246810", "devices", "devices", "check", "download 1.3.0"));

  // Install: a failure warns and keeps the program; success closes it.
  services_.install = Fail("update file changed");
  // A failed install warns with the error and leaves the window open; a successful one closes it.
  EXPECT_TRUE(Run(e::kDownload));
  EXPECT_THAT(window_.calls, ElementsAre("warn update file changed"));
  services_.install = {};
  EXPECT_TRUE(Run(e::kDownload));
  EXPECT_THAT(window_.calls, ElementsAre("warn update file changed", "close"));
  EXPECT_EQ(services_.Calls().back(), "install /tmp/updates/qvagent 1.3.0");
}

}  // namespace
}  // namespace qv::desktop
