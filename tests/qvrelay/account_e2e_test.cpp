// The account client signs in to the real qvrelay by SMS code (the service's
// development mode) and finds the real headless qvagent it added.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "account/client.h"
#include "base/file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "viewer/session.h"

namespace qv::account {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = 60s;
constexpr const char* kPassword = "86420135";
constexpr const char* kPhone = "+8613912345678";

// The text after " = " in a line such as "relay: 设备 ID = 123456789".
std::string ValueOf(const std::string& line) {
  std::string value = line.substr(line.rfind(" = ") + 3);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

// The real qvrelay with accounts in development mode, and real headless
// hosts on a private display, each with its own configuration.
class AccountEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = test::Xvfb::Start(640, 480);
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    const std::string config = (dir_.path() / "accounts.json").string();
    ASSERT_TRUE(WriteFileAtomic(config, R"({"secret": "an end-to-end secret, not a real one", "devCode": "135790"})",
                                ".a-", ".tmp"));
    auto relay = ChildProcess::Start(
        QVRELAY_PATH, {"-addr", "127.0.0.1:0", "-db", (dir_.path() / "relay.db").string(), "-accounts", config});
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    auto listening = relay_->WaitForLine("listening on ", kWait);
    ASSERT_TRUE(listening) << listening.error().message();
    server_ = "http://127.0.0.1:" + listening->substr(listening->rfind(':') + 1);
    while (!isdigit(static_cast<unsigned char>(server_.back()))) server_.pop_back();

    // The hosts' environment: their own display, configuration and data.
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
  }

  void TearDown() override {
    if (!relay_) return;
    relay_->Signal(SIGTERM);
    EXPECT_TRUE(relay_->Wait(kWait));
  }

  // Starts a host with `extra` flags; its device ID.
  std::string StartHost(std::unique_ptr<ChildProcess>& agent, std::vector<std::string> extra) {
    std::vector<std::string> args = {"-headless",
                                     "-server",
                                     server_,
                                     "-password",
                                     kPassword,
                                     "-config",
                                     (dir_.path() / ("config-" + std::to_string(++hosts_) + ".json")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = ChildProcess::Start(QVAGENT_PATH, args);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return "";
    agent = std::move(*started);
    auto id_line = agent->WaitForLine("设备 ID = ", kWait);
    EXPECT_TRUE(id_line) << id_line.error().message();
    return id_line ? ValueOf(*id_line) : "";
  }

  // The account lists `device_id` alone, online or not.
  static void ExpectOnly(Client& client, const std::string& device_id, bool online) {
    auto devices = client.Devices(Context::Background());
    ASSERT_TRUE(devices) << devices.error().message();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].id, device_id);
    EXPECT_EQ((*devices)[0].online, online);
  }

  // A client that keeps its session token in saved_.
  std::unique_ptr<Client> NewClient() {
    return std::make_unique<Client>(server_, "", [this](const std::string& token) -> Result<void> {
      saved_ = token;
      return {};
    });
  }

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<ChildProcess> relay_;
  std::string server_;
  std::string saved_;
  int hosts_ = 0;
};

TEST_F(AccountEndToEnd, TheClientSignsInBySmsCodeAndListsTheHostItAdded) {
  std::unique_ptr<ChildProcess> agent;
  const std::string device_id = StartHost(agent, {"-e2e=false"});
  ASSERT_EQ(device_id.size(), 9u);

  std::unique_ptr<Client> signing_in = NewClient();
  Client& client = *signing_in;
  const Context ctx = Context::Background();
  auto config_answer = client.Config(ctx);
  ASSERT_TRUE(config_answer) << config_answer.error().message();
  EXPECT_TRUE(config_answer->dev_code);
  EXPECT_FALSE(config_answer->google);
  ASSERT_TRUE(client.SendCode(ctx, kPhone));
  auto wrong = client.Login(ctx, kPhone, "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "验证码错误");
  auto user = client.Login(ctx, kPhone, "135790");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Label(), kPhone);
  EXPECT_FALSE(saved_.empty());

  // A device joins the account by its ID and current access password.
  auto none = client.Devices(ctx);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  auto added = client.AddDevice(ctx, device_id, kPassword);
  ASSERT_TRUE(added) << added.error().message();
  ExpectOnly(client, device_id, true);

  // Offline once the host stops.
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(kWait));
  ASSERT_TRUE(relay_->WaitForLine("host " + device_id + " went offline", kWait));
  ExpectOnly(client, device_id, false);

  ASSERT_TRUE(client.Logout(ctx));
  EXPECT_EQ(saved_, "");
}

// A host that checks its password end to end cannot be added by password:
// the service never sees it. The signed-in viewer proves the password to the
// host instead and hands it a claim from the service, sealed; the host
// presents the claim over its own connection, and the device is the
// account's.
TEST_F(AccountEndToEnd, AnEndToEndHostIsAddedThroughTheHostItself) {
  std::unique_ptr<ChildProcess> agent;
  const std::string device_id = StartHost(agent, {});
  ASSERT_EQ(device_id.size(), 9u);
  std::unique_ptr<Client> signing_in = NewClient();
  Client& client = *signing_in;
  const Context ctx = Context::Background();
  ASSERT_TRUE(client.SendCode(ctx, kPhone));
  ASSERT_TRUE(client.Login(ctx, kPhone, "135790"));
  auto by_password = client.AddDevice(ctx, device_id, kPassword);
  ASSERT_FALSE(by_password);
  EXPECT_EQ(by_password.error().message(), "此设备只接受加密连接：请连接它，在连接窗口中选择「添加到我的设备」");

  auto claim = client.OwnerClaim(ctx, device_id);
  ASSERT_TRUE(claim) << claim.error().message();
  std::mutex mu;
  std::condition_variable changed;
  bool connected = false;
  std::optional<protocol::AddOwnerResult> result;
  viewer::Session session(ctx, {.server_url = server_,
                                .device_id = device_id,
                                .password = kPassword,
                                .e2e = true,
                                .disable_p2p = true,
                                .on_status =
                                    [&](viewer::SessionStatus s) {
                                      std::lock_guard lock(mu);
                                      connected = connected || s == viewer::SessionStatus::kRelay;
                                      changed.notify_all();
                                    },
                                .on_add_owner =
                                    [&](const protocol::AddOwnerResult& r) {
                                      std::lock_guard lock(mu);
                                      result = r;
                                      changed.notify_all();
                                    }});
  Result<void> ran;
  std::thread running([&] { ran = session.Run(); });
  // Ends the session whichever way the test leaves.
  struct Stop {
    viewer::Session& session;
    std::thread& running;
    ~Stop() {
      session.Close();
      if (running.joinable()) running.join();
    }
  } stop{session, running};
  auto wait_for = [&](const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, ready);
  };
  ASSERT_TRUE(wait_for([&] { return connected; })) << "the session did not connect";
  session.Send(protocol::AddOwner{*claim});
  ASSERT_TRUE(wait_for([&] { return result.has_value(); })) << "no answer to the claim";
  EXPECT_TRUE(result->ok) << result->message;
  session.Close();
  running.join();
  EXPECT_TRUE(ran) << ran.error().message();

  ExpectOnly(client, device_id, true);
  ASSERT_TRUE(agent->WaitForLine("adding the viewer's account as an owner: done", kWait));
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(kWait));
}

}  // namespace
}  // namespace qv::account
