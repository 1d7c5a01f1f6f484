/*
 * Stands in for the account and update services, returning answers from public Result fields that
 * a test sets beforehand. Each call appends its name and arguments to a log and wakes any waiters.
 * While Hold is in effect, each call stays blocked until Release or until its own context is done,
 * so a test can inspect the shell while a task is running. Calls returns a copy of the log taken
 * under the lock.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/model/tasks.h"

namespace qv::desktop {

// Services that answer as scripted; a call can be held until released or
// cancelled, to look at the shell while it runs.
class FakeServices : public AccountService, public UpdateService {
 public:
  // Each field is returned as the result of the matching call; assigning a failure makes that call
  // fail.
  Result<account::AuthConfig> auth_config = account::AuthConfig{.google = true, .dev_code = true};
  Result<account::User> user = account::User{.id = 9, .phone = "13800000000"};  // signing in
  Result<account::User> me = account::User{.id = 9, .phone = "13800000000"};    // the saved session's
  Result<void> send_code, logout;
  Result<std::vector<account::Device>> devices = std::vector<account::Device>{};
  Result<protocol::Release> release = protocol::Release{.version = "1.3.0"};
  Result<std::string> download = std::string("/tmp/updates/qvagent");
  Result<void> install;
  Result<std::string> owner_claim = std::string("claim-1");

  // Holds the next calls until Release (or their context ends).
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` calls have been made.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<account::AuthConfig> Config(const Context& ctx) override { return Call("config", ctx, auth_config); }
  Result<account::User> Me(const Context& ctx) override { return Call("me", ctx, me); }
  Result<void> SendCode(const Context& ctx, const std::string& phone) override {
    return Call("send-code " + phone, ctx, send_code);
  }
  Result<account::User> Login(const Context& ctx, const std::string& phone, const std::string& code) override {
    return Call("login " + phone + " " + code, ctx, user);
  }
  Result<account::User> Google(const Context& ctx) override { return Call("google", ctx, user); }
  Result<void> Logout(const Context& ctx) override { return Call("logout", ctx, logout); }
  Result<std::vector<account::Device>> Devices(const Context& ctx) override { return Call("devices", ctx, devices); }
  Result<std::string> OwnerClaim(const Context& ctx, const std::string& device_id) override {
    return Call("owner-claim " + device_id, ctx, owner_claim);
  }
  Result<protocol::Release> Check(const Context& ctx) override { return Call("check", ctx, release); }
  Result<std::string> Download(const Context& ctx, const protocol::Release& r,
                               const std::function<void(int)>& progress) override {
    // Reports progress 0 through 100 synchronously, before the call is logged or held.
    for (int p = 0; p <= 100; ++p) progress(p);
    return Call("download " + r.version, ctx, download);
  }
  Result<void> Install(const std::string& file, const protocol::Release& r) override {
    // Uses a background context, so a held install ends only through Release.
    return Call("install " + file + " " + r.version, Context::Background(), install);
  }

 private:
  // Logs the call and notifies before waiting, so WaitForCalls sees a held call as made.
  template <typename T>
  T Call(const std::string& name, const Context& ctx, const T& answer) {
    std::unique_lock lock(mu_);
    calls_.push_back(name);
    cv_.notify_all();
    while (held_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    return answer;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> calls_;
};

}  // namespace qv::desktop
