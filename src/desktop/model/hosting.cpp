/*
 * Runs the relay host on a background thread and turns its callbacks into a HostingView the window
 * reads. The constructor wraps the host callbacks so they update view_ under mu_ and then call
 * post_, and it starts Loop last. SetHosting and ApplySettings on the window thread queue at most
 * four requests. Loop waits on cv_ for a request, for the app to end or for the host to end.
 * Before starting the next host it cancels the running one's context and joins its thread. mu_
 * guards every field that both threads touch; opt_ belongs to the window thread alone.
 */
#include "desktop/model/hosting.h"

#include <algorithm>
#include <utility>

namespace qv::desktop {
namespace {

// Request blocks the caller while this many requests are already queued.
constexpr std::size_t kMaxRequests = 4;

HostingPhase PhaseOf(host::HostLink link) {
  switch (link) {
    case host::HostLink::kConnecting:
      return HostingPhase::kConnecting;
    case host::HostLink::kOnline:
      return HostingPhase::kOnline;
    case host::HostLink::kReconnecting:
      return HostingPhase::kReconnecting;
  }
  // Reached only for a value outside the listed enumerators.
  return HostingPhase::kConnecting;
}

}  // namespace

std::string StatusText(const HostingView& v) {
  switch (v.phase) {
    case HostingPhase::kStarting:
      return "正在启动";
    case HostingPhase::kConnecting:
      return "正在连接服务器";
    case HostingPhase::kOnline:
      return "在线，等待授权连接";
    case HostingPhase::kReconnecting:
      return "连接断开，正在重连";
    case HostingPhase::kPaused:
      return "已暂停远程访问";
    case HostingPhase::kFailed:
      return "启动失败：" + v.error;
  }
  return {};
}

// A switched-off host wins; the password-guess pause shows only while no viewer is connected. For
// example, no session and 5 minutes gives the pause text with 5.
std::string IncomingText(const HostingView& v) {
  if (v.phase == HostingPhase::kPaused) return "远程访问已关闭";
  if (!v.session && v.access_paused_minutes > 0) {
    return "多次密码错误，已暂停接受连接 " + std::to_string(v.access_paused_minutes) + " 分钟";
  }
  if (!v.session) return "等待授权连接";
  const char* label = *v.session == host::SendRoute::kDirect  ? "加密直连"
                      : *v.session == host::SendRoute::kRelay ? "服务器中继"
                                                              : "正在建立连接";
  return std::string("正在被远程控制（") + label + "）";
}

// For example, fps 0 becomes 1, fps 120 becomes 60, max_kbps 50 becomes 128, and an unknown theme
// becomes "light".
Settings Normalize(Settings s) {
  if (s.theme != "dark" && s.theme != "light" && s.theme != "system") s.theme = "light";
  if (s.mode != "smooth" && s.mode != "detail") s.mode = "balanced";
  s.fps = std::clamp(s.fps, 1, 60);
  s.max_kbps = std::clamp(s.max_kbps, 128, 100000);
  s.max_width = std::clamp(s.max_width, 320, 16384);
  return s;
}

HostingLoop::HostingLoop(const Context& app, host::RelayOptions options, HostRunner run, std::function<void()> post)
    : app_(app), disconnect_(std::make_shared<host::DisconnectQueue>(1)), run_(std::move(run)), post_(std::move(post)) {
  options.on_registered = [this](const std::string& id, const std::string& password) {
    Update([&](HostingView& v) {
      v.device_id = id;
      v.password = password;
    });
  };
  options.on_link = [this](host::HostLink link) { Update([&](HostingView& v) { v.phase = PhaseOf(link); }); };
  options.on_session = [this](std::optional<host::SendRoute> route) {
    Update([&](HostingView& v) {
      v.session = route;
      // A viewer getting in clears the pause notice.
      if (route) v.access_paused_minutes = 0;
    });
  };
  options.on_access_paused = [this](std::chrono::minutes pause) {
    Update([&](HostingView& v) { v.access_paused_minutes = static_cast<int>(pause.count()); });
  };
  // A restart registers with the secret last issued, which the window never
  // shows; the caller's persist_id still saves it.
  secret_ = options.device_secret;
  // The caller's persist runs first, and secret_ changes only if it succeeds, so a failed save
  // keeps the old secret for the next restart.
  options.persist_id = [this, persist = std::move(options.persist_id)](const std::string& id,
                                                                       const std::string& secret) -> Result<void> {
    if (persist) {
      if (auto r = persist(id, secret); !r) return r;
    }
    std::lock_guard lock(mu_);
    secret_ = secret;
    return {};
  };
  options.disconnect = disconnect_;
  // opt_ keeps the wrapped callbacks and the shared disconnect queue, so every restart built from
  // it reports the same way.
  opt_ = options;
  wake_on_end_ = app_.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  thread_ = std::thread([this, options = std::move(options)] { Loop(options); });
}

// The queue holds one entry; when it is full the push fails and is ignored.
void HostingLoop::Disconnect() { (void)disconnect_->TryPush({}); }

HostingLoop::~HostingLoop() {
  if (thread_.joinable()) thread_.join();
}

void HostingLoop::Update(const std::function<void(HostingView&)>& change) {
  {
    std::lock_guard lock(mu_);
    change(view_);
  }
  // post_ runs after the lock is released, so a window that reads View in response does not
  // deadlock on mu_.
  if (post_) post_();
}

HostingView HostingLoop::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

bool HostingLoop::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void HostingLoop::Request(std::optional<host::RelayOptions> options) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return requests_.size() < kMaxRequests || app_.Done(); });
  // A request arriving after the app has ended is dropped.
  if (app_.Done()) return;
  requests_.push_back(std::move(options));
  cv_.notify_all();
}

void HostingLoop::SetHosting(bool on) {
  // An empty request tells Loop to stop the host and show kPaused.
  if (!on) return Request(std::nullopt);
  // The identity is taken from the view and from the latest secret under mu_, so the restart
  // registers as the same device.
  host::RelayOptions o = opt_;
  {
    std::lock_guard lock(mu_);
    o.device_id = view_.device_id;
    o.device_secret = secret_;
    o.password = view_.password;
  }
  Request(std::move(o));
}

void HostingLoop::ApplySettings(const Settings& settings, bool hosting) {
  // Only the stream, route, input and clipboard fields reach the host; the theme, mode and
  // autostart settings do not.
  const Settings s = Normalize(settings);
  opt_.stream.fps = s.fps;
  opt_.stream.max_width = s.max_width;
  opt_.stream.max_kbps = s.max_kbps;
  opt_.disable_p2p = s.relay_only;
  opt_.allow_input = !s.view_only;
  opt_.sync_clipboard = s.clipboard;
  SetHosting(hosting);
}

void HostingLoop::Loop(host::RelayOptions first) {
  // The running host: its context's cancel and its thread, which reports
  // through host_ended_ and host_error_.
  std::optional<Context::CancelFunc> cancel;
  std::thread host;
  auto start = [&](host::RelayOptions o) {
    // The host's context is a child of the app's, so ending the app also cancels it.
    auto [ctx, cancel_fn] = Context::WithCancel(app_);
    o.context = ctx;
    cancel = cancel_fn;
    {
      std::lock_guard lock(mu_);
      // These flags are reset before the thread starts, so the previous host's end cannot wake the
      // loop for this one.
      host_ended_ = false;
      host_error_.reset();
      // A new host starts with a new guess limit.
      view_.access_paused_minutes = 0;
    }
    host = std::thread([this, o = std::move(o)] {
      auto result = run_(o);
      {
        std::lock_guard lock(mu_);
        host_ended_ = true;
        if (!result) host_error_ = result.error();
      }
      cv_.notify_all();
    });
  };
  auto stop = [&] {
    if (!cancel) return;
    (*cancel)();
    host.join();
    cancel.reset();
  };

  start(std::move(first));
  for (;;) {
    std::unique_lock lock(mu_);
    // cancel is reset once a host is reaped, so a stale host_ended_ does not wake the loop again.
    cv_.wait(lock, [&] { return app_.Done() || !requests_.empty() || (cancel && host_ended_); });
    // The app ending takes precedence over any queued requests.
    if (app_.Done()) {
      lock.unlock();
      stop();
      lock.lock();
      finished_ = true;
      return;
    }
    if (!requests_.empty()) {
      auto request = std::move(requests_.front());
      requests_.pop_front();
      cv_.notify_all();  // a request slot is free
      lock.unlock();
      // stop joins without holding mu_, because the ending host thread locks mu_.
      stop();
      if (request) {
        start(std::move(*request));
      } else {
        Update([](HostingView& v) {
          v.phase = HostingPhase::kPaused;
          v.session.reset();
        });
      }
      continue;
    }
    // The host ended by itself: it is not restarted until the next request.
    std::optional<Error> error = host_error_;
    lock.unlock();
    host.join();
    cancel.reset();
    if (error) {
      Update([&](HostingView& v) {
        v.phase = HostingPhase::kFailed;
        v.error = error->message();
        v.session.reset();
      });
    }
  }
}

}  // namespace qv::desktop
