#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/client.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/model/shell.h"
#include "protocol/release_manifest.h"

namespace qv::desktop {

// The account service as the shell uses it (in the program, account::Client).
class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual Result<account::AuthConfig> Config(const Context& ctx) = 0;
  virtual Result<account::User> Me(const Context& ctx) = 0;
  virtual Result<void> SendCode(const Context& ctx, const std::string& phone) = 0;
  virtual Result<account::User> Login(const Context& ctx, const std::string& phone, const std::string& code) = 0;
  // Signs in through the browser.
  virtual Result<account::User> Google(const Context& ctx) = 0;
  virtual Result<void> Logout(const Context& ctx) = 0;
  virtual Result<std::vector<account::Device>> Devices(const Context& ctx) = 0;
  // A one-time claim that adds the account as an owner of `device_id` once
  // the device itself presents it.
  virtual Result<std::string> OwnerClaim(const Context& ctx, const std::string& device_id) = 0;
};

// The update service as the shell uses it (in the program, the updater).
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual Result<protocol::Release> Check(const Context& ctx) = 0;
  // Downloads and verifies the release's executable; its path.
  virtual Result<std::string> Download(const Context& ctx, const protocol::Release& release,
                                       const std::function<void(int percent)>& progress) = 0;
  // Starts the installer of a verified download; the program should then end.
  virtual Result<void> Install(const std::string& downloaded, const protocol::Release& release) = 0;
};

// The program's services: the account client with its saved token, and the
// updater of the service at `server_url`, downloading into `download_dir`
// releases newer than `running_version`.
std::unique_ptr<AccountService> NewAccountService(const std::string& server_url, std::string token,
                                                  account::Client::SaveFunc save);
std::unique_ptr<UpdateService> NewUpdateService(const std::string& server_url, const std::string& download_dir,
                                                const std::string& running_version);

// The shell's background work: sign-in, sign-out, the update check and
// download run one at a time; device lists and the start-up account fetch
// beside them. Each changes only the shell's shared state, then calls
// `post` so the window thread shows it. The window thread calls every
// method.
class Tasks {
 public:
  Tasks(Shell& shell, const Context& app, AccountService& account, UpdateService& updates, std::function<void()> post);
  // Waits for every task; the owner ends `app` first so that they end soon.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void FetchAccount();
  void SignIn(const std::string& phone, const std::string& code);
  void SendCode(const std::string& phone);
  void Google();
  void SignOut();
  // Cancels the running task; it ends with "操作已取消".
  void Cancel();
  void LoadDevices();
  void CheckUpdate();
  void Download(const protocol::Release& release);
  // Starts the installer of the ready download.
  Result<void> Install(const std::string& downloaded, const protocol::Release& release);

  // Waits up to `limit` for every task to end; false on time-out.
  bool Wait(std::chrono::milliseconds limit);

 private:
  using Task = std::function<Result<void>(const Context& ctx)>;
  // Runs `task` as the single background task, unless one runs.
  void Async(Task task);
  // Runs `work` on a new thread counted among the running tasks.
  void Spawn(std::function<void()> work);

  Shell& shell_;
  const Context app_;
  AccountService& account_;
  UpdateService& updates_;
  std::function<void()> post_;
  std::string version_;

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  Context::CancelFunc task_cancel_;  // guarded by mu_
};

}  // namespace qv::desktop
