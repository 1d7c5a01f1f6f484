// The account client signs in to the real qvrelay by SMS code (the service's
// development mode) and finds the real headless qvagent it added.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "account/client.h"
#include "base/file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qv::account {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = 60s;

// The text after " = " in a line such as "relay: 设备 ID = 123456789".
std::string ValueOf(const std::string& line) {
  std::string value = line.substr(line.rfind(" = ") + 3);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

TEST(AccountEndToEnd, TheClientSignsInBySmsCodeAndListsTheHostItAdded) {
  test::TempDir dir;
  auto xvfb = test::Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  const std::string config = (dir.path() / "accounts.json").string();
  ASSERT_TRUE(WriteFileAtomic(config, R"({"secret": "an end-to-end secret, not a real one", "devCode": "135790"})",
                              ".a-", ".tmp"));
  auto relay = ChildProcess::Start(
      QVRELAY_PATH, {"-addr", "127.0.0.1:0", "-db", (dir.path() / "relay.db").string(), "-accounts", config});
  ASSERT_TRUE(relay) << relay.error().message();
  auto listening = (*relay)->WaitForLine("listening on ", kWait);
  ASSERT_TRUE(listening) << listening.error().message();
  std::string server = "http://127.0.0.1:" + listening->substr(listening->rfind(':') + 1);
  while (!isdigit(static_cast<unsigned char>(server.back()))) server.pop_back();

  // The host's environment: its own display, configuration and data.
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto agent = ChildProcess::Start(QVAGENT_PATH, {"-headless", "-server", server, "-password", "86420135", "-config",
                                                  (dir.path() / "config.json").string()});
  ASSERT_TRUE(agent) << agent.error().message();
  auto id_line = (*agent)->WaitForLine("设备 ID = ", kWait);
  ASSERT_TRUE(id_line) << id_line.error().message();
  const std::string device_id = ValueOf(*id_line);
  ASSERT_EQ(device_id.size(), 9u) << *id_line;

  std::string saved;
  Client client(server, "", [&saved](const std::string& token) -> Result<void> {
    saved = token;
    return {};
  });
  const Context ctx = Context::Background();
  auto config_answer = client.Config(ctx);
  ASSERT_TRUE(config_answer) << config_answer.error().message();
  EXPECT_TRUE(config_answer->dev_code);
  EXPECT_FALSE(config_answer->google);
  ASSERT_TRUE(client.SendCode(ctx, "+8613912345678"));
  auto wrong = client.Login(ctx, "+8613912345678", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "验证码错误");
  auto user = client.Login(ctx, "+8613912345678", "135790");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Label(), "+8613912345678");
  EXPECT_FALSE(saved.empty());

  // A device joins the account by its ID and current access password.
  auto none = client.Devices(ctx);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto added = client.AddDevice(ctx, device_id, "86420135");
  ASSERT_TRUE(added) << added.error().message();
  auto devices = client.Devices(ctx);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].id, device_id);
  EXPECT_TRUE((*devices)[0].online);

  // Offline once the host stops.
  (*agent)->Signal(SIGTERM);
  ASSERT_TRUE((*agent)->Wait(kWait));
  ASSERT_TRUE((*relay)->WaitForLine("host " + device_id + " went offline", kWait));
  devices = client.Devices(ctx);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_FALSE((*devices)[0].online);

  ASSERT_TRUE(client.Logout(ctx));
  EXPECT_EQ(saved, "");
  (*relay)->Signal(SIGTERM);
  ASSERT_TRUE((*relay)->Wait(kWait));
}

}  // namespace
}  // namespace qv::account
