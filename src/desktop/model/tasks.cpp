/*
 * Adapts the account client and the updater to the shell's service interfaces, and runs the
 * shell's background work on detached threads. Tasks counts live threads under mu_ so that Wait
 * and the destructor can block until none remain. Async lets only one user-visible task run at a
 * time by claiming SharedState::busy, keeps its cancel function for Cancel, and on finishing
 * clears busy and copies any error into the message. FetchAccount and LoadDevices go through Spawn
 * alone, so they run beside it without touching busy. Sign-in, Google sign-in and sign-out bump
 * auth_epoch so that a later start-up Me answer cannot overwrite their user.
 */
#include "desktop/model/tasks.h"

#include <unistd.h>

#include <filesystem>

#include "account/browser.h"
#include "base/text.h"
#include "updater/apply.h"
#include "updater/updater.h"

namespace qv::desktop {
namespace {


// Forwards every call to account::Client; the Google sign-in also hands the client
// account::OpenInBrowser to open the sign-in page.
class ProgramAccount : public AccountService {
 public:
  ProgramAccount(const std::string& server_url, std::string token, account::Client::SaveFunc save)
      : client_(server_url, std::move(token), std::move(save)) {}
  Result<account::AuthConfig> Config(const Context& ctx) override { return client_.Config(ctx); }
  Result<account::User> Me(const Context& ctx) override { return client_.Me(ctx); }
  Result<void> SendCode(const Context& ctx, const std::string& phone) override { return client_.SendCode(ctx, phone); }
  Result<account::User> Login(const Context& ctx, const std::string& phone, const std::string& code) override {
    return client_.Login(ctx, phone, code);
  }
  Result<account::User> Google(const Context& ctx) override { return client_.Google(ctx, account::OpenInBrowser); }
  Result<void> Logout(const Context& ctx) override { return client_.Logout(ctx); }
  Result<std::vector<account::Device>> Devices(const Context& ctx) override { return client_.Devices(ctx); }
  Result<std::string> OwnerClaim(const Context& ctx, const std::string& device_id) override {
    return client_.OwnerClaim(ctx, device_id);
  }

 private:
  account::Client client_;
};

// platform_ is fixed when the object is built, and its Key picks the release asset in Install.
class ProgramUpdates : public UpdateService {
 public:
  ProgramUpdates(std::string server_url, std::string download_dir, std::string running_version)
      : server_url_(std::move(server_url)),
        download_dir_(std::move(download_dir)),
        running_version_(std::move(running_version)) {}
  Result<protocol::Release> Check(const Context& ctx) override { return updater::Check(ctx, server_url_, platform_); }
  Result<std::string> Download(const Context& ctx, const protocol::Release& release,
                               const std::function<void(int)>& progress) override {
    return updater::Download(ctx, server_url_, platform_, download_dir_, release,
                             {.progress = progress, .running_version = running_version_});
  }
  // Resolves the running executable's path and the sha256 of this platform's asset, then launches
  // the installer with the current process id; it returns once the launch succeeds and does not
  // wait for it.
  Result<void> Install(const std::string& downloaded, const protocol::Release& release) override {
    auto self = updater::RunningExecutable();
    if (!self) return Fail(self.error());
    auto asset = release.assets.find(platform_.Key());
    if (asset == release.assets.end()) return Fail("the release has no executable for this computer");
    auto pid = updater::LaunchInstaller(downloaded, *self, asset->second.sha256, ::getpid());
    if (!pid) return Fail(pid.error());
    return {};
  }

 private:
  const std::string server_url_;
  const std::string download_dir_;
  const std::string running_version_;
  const protocol::Platform platform_ = protocol::Platform::Current();
};

}  // namespace

std::unique_ptr<AccountService> NewAccountService(const std::string& server_url, std::string token,
                                                  account::Client::SaveFunc save) {
  return std::make_unique<ProgramAccount>(server_url, std::move(token), std::move(save));
}

std::unique_ptr<UpdateService> NewUpdateService(const std::string& server_url, const std::string& download_dir,
                                                const std::string& running_version) {
  return std::make_unique<ProgramUpdates>(server_url, download_dir, running_version);
}

Tasks::Tasks(Shell& shell, const Context& app, AccountService& account, UpdateService& updates,
             std::function<void()> post)
    : shell_(shell), app_(app), account_(account), updates_(updates), post_(std::move(post)) {}

// Threads hold `this`, so returning before running_ reaches zero would leave them using a
// destroyed object; work that reads app_ ends sooner once the owner cancels it.
Tasks::~Tasks() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// The count is raised before the thread starts, so Wait or the destructor cannot see zero between
// this call and the thread's first step.
void Tasks::Spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Detached: the destructor waits for the count instead, and a thread
  // touches nothing of this object after it lowered the count.
  std::thread([this, work = std::move(work)] {
    work();
    // post_ runs before the count drops, so the object is still alive while it runs.
    post_();
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }).detach();
}

bool Tasks::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate is checked first, so an idle Tasks returns true at once; a zero limit only
  // checks.
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

void Tasks::Async(Task task) {
  // A child of app_, ended by Cancel, by app_ ending, or by the task itself on finishing.
  auto [ctx, cancel] = Context::WithCancel(app_);
  // Checking and setting busy in one Update keeps two quick calls from both starting; the second
  // returns without running its task.
  bool started = shell_.Update([&](SharedState& s) {
    if (s.busy) return false;
    s.busy = true;
    s.message.clear();
    return true;
  });
  if (!started) return;
  {
    std::lock_guard lock(mu_);
    // Stored before the thread starts, so a Cancel right after this call already finds it.
    task_cancel_ = cancel;
  }
  // Lets the window show busy before the task has done anything.
  post_();
  Spawn([this, ctx, cancel, task = std::move(task)] {
    Result<void> result = task(ctx);
    // A task whose context ended reports this cancellation text instead of its own result, even a
    // success.
    if (ctx.Done()) result = Fail("操作已取消");
    {
      std::lock_guard lock(mu_);
      // Cleared before busy drops, so a Cancel after this point finds nothing to cancel.
      task_cancel_ = nullptr;
    }
    shell_.Update([&](SharedState& s) {
      s.busy = false;
      if (!result) s.message = result.error().message();
    });
    // Ends the context once the task has finished with it.
    cancel();
  });
}

void Tasks::Cancel() {
  // Copied under mu_ and called after the lock is released, so mu_ is not held while the cancel
  // runs.
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = task_cancel_;
  }
  if (cancel) cancel();
}

// Uses app_ rather than a task context, so only the app ending cancels it, and it runs beside any
// Async task.
void Tasks::FetchAccount() {
  Spawn([this] {
    auto config = account_.Config(app_);
    auto me = account_.Me(app_);
    shell_.Update([&](SharedState& s) {
      // A failed config request resets auth_config to its default rather than keeping the old one.
      s.auth_config = config ? *config : account::AuthConfig{};
      // auth_epoch stays zero only while no sign-in, Google sign-in or sign-out has begun; after
      // one, this older Me answer is dropped.
      if (me && s.auth_epoch == 0) s.user = *me;
    });
  });
}

void Tasks::SignIn(const std::string& phone, const std::string& code) {
  // Bumped before Async runs, even when Async then finds a task running and does nothing.
  shell_.Update([](SharedState& s) { ++s.auth_epoch; });
  // The trimmed phone and code are copied into the task, which outlives the caller's references.
  Async([this, phone = std::string(TrimSpace(phone)), code = std::string(TrimSpace(code))](const Context& ctx) -> Result<void> {
    auto user = account_.Login(ctx, phone, code);
    if (!user) return Fail(user.error());
    shell_.Update([&](SharedState& s) {
      s.user = *user;
      s.message = "登录成功";
    });
    return {};
  });
}

void Tasks::SendCode(const std::string& phone) {
  Async([this, phone = std::string(TrimSpace(phone))](const Context& ctx) -> Result<void> {
    // A send failure is returned unchanged, so Async shows its message.
    if (auto r = account_.SendCode(ctx, phone); !r) return r;
    shell_.Update([&](SharedState& s) { s.message = "测试验证码为 " + shell_.info.test_code; });
    return {};
  });
}

void Tasks::Google() {
  shell_.Update([](SharedState& s) { ++s.auth_epoch; });
  Async([this](const Context& ctx) -> Result<void> {
    auto user = account_.Google(ctx);
    if (!user) return Fail(user.error());
    shell_.Update([&](SharedState& s) {
      s.user = *user;
      s.message = "Google 登录成功";
    });
    return {};
  });
}

void Tasks::SignOut() {
  shell_.Update([](SharedState& s) { ++s.auth_epoch; });
  Async([this](const Context& ctx) -> Result<void> {
    if (auto r = account_.Logout(ctx); !r) return r;
    shell_.Update([](SharedState& s) {
      s.user = {};
      s.devices.clear();
      s.message = "已退出登录";
    });
    return {};
  });
}

void Tasks::LoadDevices() {
  Spawn([this] {
    auto devices = account_.Devices(app_);
    // A failed request leaves the shown device list as it was.
    if (devices) shell_.Update([&](SharedState& s) { s.devices = *devices; });
  });
}

void Tasks::CheckUpdate() {
  Async([this](const Context& ctx) -> Result<void> {
    auto release = updates_.Check(ctx);
    if (!release) return Fail(release.error());
    // The release is stored whether or not it is newer than the running version; only the message
    // differs.
    const bool newer = updater::Newer(release->version, shell_.info.version);
    shell_.Update([&](SharedState& s) {
      s.release = *release;
      s.message = newer ? "发现新版本 " + release->version : "当前已是最新版本";
    });
    return {};
  });
}

void Tasks::Download(const protocol::Release& release) {
  Async([this, release](const Context& ctx) -> Result<void> {
    // The progress callback runs on the download thread; each call rewrites the message and posts
    // it, so the window shows every percentage step.
    auto file = updates_.Download(ctx, release, [this](int percent) {
      shell_.Update([&](SharedState& s) { s.message = "正在下载更新 " + std::to_string(percent) + "%"; });
      post_();
    });
    if (!file) return Fail(file.error());
    shell_.Update([&](SharedState& s) {
      s.download = *file;
      s.message = "校验通过，点击“退出并更新”安装";
    });
    return {};
  });
}

Result<void> Tasks::Install(const std::string& downloaded, const protocol::Release& release) {
  // Runs on the caller's thread, not through Async, so it neither claims busy nor can be
  // cancelled.
  return updates_.Install(downloaded, release);
}

}  // namespace qv::desktop
