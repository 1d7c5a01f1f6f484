/*
 * Drives Tasks against FakeServices and checks what each operation leaves in the shell's shared
 * state: the busy flag, the notice message, the user, devices and auth epoch. FakeServices can
 * hold calls, so a test can see a task while it is still running. Every test calls Settle or Wait
 * before reading results, so the task has finished first. The post callback counts or records each
 * notification Tasks makes.
 */
#include "desktop/model/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fake_services.h"

namespace qv::desktop {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class TasksTest : public ::testing::Test {
 protected:
  // The app context is cancelled before tasks_ is destroyed, so a task still waiting on the
  // services is asked to stop first.
  ~TasksTest() override {
    app_.second();
    tasks_.reset();
  }
  // Waits until no task runs.
  void Settle() { ASSERT_TRUE(tasks_->Wait(10s)); }
  SharedState Shared() { return shell_.Shared(); }

  // Declared before tasks_ because members are built in declaration order, and the Tasks
  // constructor takes shell_, app_.first and services_.
  std::pair<Context, Context::CancelFunc> app_ = Context::WithCancel(Context::Background());
  Shell shell_{{}, {}, true, ShellInfo{.version = "1.2.1", .test_code = "246810"}};
  FakeServices services_;
  std::atomic<int> posts_{0};
  std::unique_ptr<Tasks> tasks_ =
      std::make_unique<Tasks>(shell_, app_.first, services_, services_, [this] { ++posts_; });
};

TEST_F(TasksTest, OneTaskAtATime) {
  // Hold keeps the first call blocked, so the second SendCode and the SignOut arrive while it
  // runs; WaitForCalls(1) makes sure it has really started.
  services_.Hold();
  tasks_->SendCode(" 13800000000 ");
  ASSERT_TRUE(services_.WaitForCalls(1));
  EXPECT_TRUE(Shared().busy);
  tasks_->SendCode("13800000000");  // ignored while the first runs
  tasks_->SignOut();
  services_.Release();
  Settle();
  EXPECT_THAT(services_.Calls(), ElementsAre("send-code 13800000000"));
  EXPECT_FALSE(Shared().busy);
  EXPECT_EQ(Shared().message, "测试验证码为 246810");
  EXPECT_EQ(Shared().auth_epoch, 1u);  // the ignored sign-out click still counts
  EXPECT_GT(posts_, 0);
}

TEST_F(TasksTest, CancelEndsTheTaskWithNotice) {
  services_.Hold();
  tasks_->Google();
  ASSERT_TRUE(services_.WaitForCalls(1));
  tasks_->Cancel();
  Settle();
  EXPECT_FALSE(Shared().busy);
  EXPECT_EQ(Shared().message, "操作已取消");
  // The next task runs again.
  services_.Release();
  tasks_->SignIn(" 13800000000", "246810 ");
  Settle();
  EXPECT_EQ(services_.Calls().back(), "login 13800000000 246810");
  EXPECT_EQ(Shared().message, "登录成功");
  EXPECT_EQ(Shared().user.id, 9);
}

TEST_F(TasksTest, OutcomesAsNotices) {
  struct Case {
    std::function<void(FakeServices&)> script;
    std::function<void(Tasks&)> run;
    std::string message;
    int64_t user_id;
  };
  // Each case starts from user 5 and one device. A failed sign-out or sign-in keeps user 5, and a
  // successful sign-out clears it to 0 and empties the devices.
  const Case cases[] = {
      {[](FakeServices& f) { f.logout = Fail("服务暂时无法连接"); }, [](Tasks& t) { t.SignOut(); }, "服务暂时无法连接",
       5},
      {[](FakeServices&) {}, [](Tasks& t) { t.SignOut(); }, "已退出登录", 0},
      {[](FakeServices&) {}, [](Tasks& t) { t.Google(); }, "Google 登录成功", 9},
      {[](FakeServices& f) { f.user = Fail("验证码错误"); }, [](Tasks& t) { t.SignIn("1", "2"); }, "验证码错误", 5},
      {[](FakeServices&) {}, [](Tasks& t) { t.CheckUpdate(); }, "发现新版本 1.3.0", 5},
      {[](FakeServices& f) { f.release = protocol::Release{.version = "1.2.1"}; }, [](Tasks& t) { t.CheckUpdate(); },
       "当前已是最新版本", 5},
      {[](FakeServices& f) { f.release = Fail("更新服务暂时不可用"); }, [](Tasks& t) { t.CheckUpdate(); },
       "更新服务暂时不可用", 5},
  };
  for (const auto& c : cases) {
    shell_.Update([](SharedState& s) {
      s.user = {.id = 5};
      s.devices = {{.id = "1"}};
    });
    // A fresh FakeServices and Tasks per case, so one case's script cannot leak into the next.
    FakeServices services;
    c.script(services);
    Tasks tasks(shell_, app_.first, services, services, [] {});
    c.run(tasks);
    ASSERT_TRUE(tasks.Wait(10s));
    EXPECT_EQ(Shared().message, c.message);
    EXPECT_EQ(Shared().user.id, c.user_id) << c.message;
    if (c.message == "已退出登录") {
      EXPECT_TRUE(Shared().devices.empty());
    }
  }
}

TEST_F(TasksTest, DownloadReportsProgressThenOffersInstall) {
  std::vector<std::string> seen;
  tasks_ = std::make_unique<Tasks>(shell_, app_.first, services_, services_,
                                   [&] { seen.push_back(shell_.Shared().message); });
  tasks_->Download(protocol::Release{.version = "1.3.0"});
  Settle();
  // seen[1] to seen[101] are the 101 progress steps from 0% to 100%, so there are at least 102
  // posts in all.
  ASSERT_GE(seen.size(), 102u);
  EXPECT_EQ(seen[1], "正在下载更新 0%");
  EXPECT_EQ(seen[101], "正在下载更新 100%");
  EXPECT_EQ(Shared().message, "校验通过，点击“退出并更新”安装");
  EXPECT_EQ(Shared().download, "/tmp/updates/qvagent");
  // With the finished download and a newer release in state, Refresh turns the download element
  // into an enabled install button.
  shell_.Update([](SharedState& s) { s.release = protocol::Release{.version = "1.3.0"}; });
  shell_.Refresh({});
  EXPECT_EQ(shell_.Find(element::kDownload)->text, "退出并更新");
  EXPECT_TRUE(shell_.Find(element::kDownload)->enabled);
}

TEST_F(TasksTest, StartupFetchKeepsUserOnlyWithoutSignInMeanwhile) {
  tasks_->FetchAccount();
  Settle();
  EXPECT_TRUE(Shared().auth_config.dev_code);
  EXPECT_EQ(Shared().user.id, 9);

  shell_.Update([](SharedState& s) { s.user = {}; });
  services_.user = Fail("验证码错误");
  services_.Hold();
  tasks_->FetchAccount();
  // Calls are counted across the whole test, so a third call means the second fetch has reached
  // the held services.
  ASSERT_TRUE(services_.WaitForCalls(3));
  tasks_->SignIn("1", "2");  // a sign-in meanwhile makes the fetched user stale
  services_.Release();
  Settle();
  EXPECT_EQ(Shared().user.id, 0);
  EXPECT_EQ(Shared().message, "验证码错误");
}

TEST_F(TasksTest, DeviceListFailureKeepsTheOldList) {
  shell_.Update([](SharedState& s) { s.devices = {{.id = "111"}}; });
  services_.devices = Fail("offline");
  tasks_->LoadDevices();
  Settle();
  ASSERT_EQ(Shared().devices.size(), 1u);
  services_.devices = std::vector<account::Device>{{.id = "222"}, {.id = "333"}};
  tasks_->LoadDevices();
  Settle();
  EXPECT_EQ(Shared().devices.size(), 2u);
  // A successful load replaces the list and posts no notice.
  EXPECT_EQ(Shared().message, "");
}

}  // namespace
}  // namespace qv::desktop
