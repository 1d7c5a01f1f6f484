#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "host/relay_host.h"

namespace qv::desktop {

// The saved interface and hosting preferences.
struct Settings {
  std::string theme;  // "system", "light" or "dark"
  std::string mode;   // default viewing quality: "detail", "balanced" or "smooth"
  int fps = 0;        // frame-rate ceiling as host
  int max_width = 0;  // widest streamed image
  int max_kbps = 0;   // bit-rate budget
  bool relay_only = false;
  bool view_only = false;
  bool autostart = false;
  bool clipboard = true;  // follow the other computer's clipboard, end to end
  bool operator==(const Settings&) const = default;
};

// Brings every value into its range: an unknown theme becomes "light", an
// unknown mode "balanced", and the numbers are clamped.
Settings Normalize(Settings s);

// Where hosting this computer stands.
enum class HostingPhase {
  kStarting,
  kConnecting,
  kOnline,
  kReconnecting,
  kPaused,  // the user switched remote access off
  kFailed,  // the host ended with `error`; not restarted until asked
};

// What the window shows about hosting this computer.
struct HostingView {
  std::string device_id;
  std::string password;
  HostingPhase phase = HostingPhase::kStarting;
  std::string error;                       // why it failed
  std::optional<host::SendRoute> session;  // being controlled, over this route
  // Wrong passwords paused handshakes for this many minutes; shown until the
  // next viewer gets in or hosting restarts.
  int access_paused_minutes = 0;
  bool operator==(const HostingView&) const = default;
};

// The status line and the remote-control line the window shows.
std::string StatusText(const HostingView& v);
std::string IncomingText(const HostingView& v);

// Keeps at most one relay host running for this computer, stops it or
// restarts it with new options as the user switches hosting off and on or
// saves settings, and turns the host's callbacks into the texts the window
// shows. Requests are handled strictly in order, and each stop waits for
// the running host to end, so two hosts never run at once.
class HostingLoop {
 public:
  // Runs one host until its options' context ends or it fails (in the
  // program: host::RunRelayHost).
  using HostRunner = std::function<Result<void>(const host::RelayOptions&)>;

  // Starts hosting with `options` at once. `post` asks the window to show
  // the new texts; it is called from any thread and must not block. The
  // loop ends, stopping its host, when `app` ends.
  HostingLoop(const Context& app, host::RelayOptions options, HostRunner run, std::function<void()> post);
  // Waits for the loop to end; the owner ends `app` first.
  ~HostingLoop();
  HostingLoop(const HostingLoop&) = delete;
  HostingLoop& operator=(const HostingLoop&) = delete;

  // Window thread: restarts hosting with the identity the service last
  // confirmed, or stops it. Waits while four requests are queued, or until
  // `app` ends.
  void SetHosting(bool on);
  // Window thread: folds saved settings into the host options, then
  // restarts a running host with them; a paused host stays paused.
  void ApplySettings(const Settings& settings, bool hosting);

  HostingView View() const;
  // Window thread: the host options as last applied.
  const host::RelayOptions& Template() const { return opt_; }
  // Any thread: asks the running host to end its current viewer session.
  // A request already pending absorbs this one.
  void Disconnect();
  // True once the loop has stopped its host and ended.
  bool Finished() const;

 private:
  void Loop(host::RelayOptions first);
  void Update(const std::function<void(HostingView&)>& change);
  void Request(std::optional<host::RelayOptions> options);

  const Context app_;
  std::shared_ptr<host::DisconnectQueue> disconnect_;
  HostRunner run_;
  std::function<void()> post_;
  host::RelayOptions opt_;  // the window thread's template

  mutable std::mutex mu_;
  std::condition_variable cv_;
  HostingView view_;
  std::string secret_;  // the device secret to register with next, guarded by mu_
  std::deque<std::optional<host::RelayOptions>> requests_;
  bool host_ended_ = false;
  std::optional<Error> host_error_;
  bool finished_ = false;
  CancelCallback wake_on_end_;
  std::thread thread_;
};

}  // namespace qv::desktop
