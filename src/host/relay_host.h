#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/one_shot.h"
#include "base/queue.h"
#include "capture/capturer.h"
#include "clipboard/clipboard.h"
#include "host/trusted_viewers.h"
#include "host/viewer_sender.h"
#include "input/injector.h"
#include "peertransport/peer.h"
#include "stream/encoder.h"

namespace qv::host {

// One request of the host's user to end the current viewer session.
struct DisconnectSignal {};
using DisconnectQueue = BoundedQueue<DisconnectSignal>;

// The host's link to the relay service; the window words it.
enum class HostLink {
  kConnecting,    // dialling the service
  kOnline,        // registered, waiting for a viewer
  kReconnecting,  // the link broke; dialling again after a pause
};

struct RelayOptions {
  std::string server_url;  // the server key of the relay service
  // Empty asks the service to assign one; replaced by the ID it confirms.
  std::string device_id;
  // The secret the service issued with device_id; empty when none.
  std::string device_secret;
  // Viewers must present it; empty makes 8 random digits once per Run.
  std::string password;
  // Viewers prove the password to this host in an end-to-end handshake, and
  // everything between them is sealed: the service never learns the
  // password and cannot read or change the session. Viewers that cannot do
  // this are turned away by the service.
  bool e2e = false;
  // End to end only: the viewers this host remembers, which prove their
  // pairing secret instead of the password. Null: viewers cannot be
  // remembered.
  std::shared_ptr<TrustedViewers> trusted;
  std::string name;
  stream::Options stream;
  bool allow_input = false;  // false: view only
  // End to end with input allowed: the desktop's clipboard follows the
  // viewer's.
  bool sync_clipboard = true;
  // Called when the service confirms an ID other than `device_id`, or issues
  // a secret for it, with the ID and the secret to keep (empty when the
  // service issued none); a failure ends Run for good.
  std::function<Result<void>(const std::string& device_id, const std::string& device_secret)> persist_id;
  Context context = Context::Background();  // ends Run
  bool disable_p2p = false;                 // never accept the direct route
  // For the direct route; empty: public STUN servers.
  std::vector<peertransport::IceServer> ice_servers;
  // After each registration. Without it the password is printed once on the
  // console (standard error), never to the log.
  std::function<void(const std::string& device_id, const std::string& password)> on_registered;
  // The link to the service as it changes.
  std::function<void(HostLink link)> on_link;
  // The viewer session: its route while a viewer is connected, nullopt when none.
  std::function<void(std::optional<SendRoute> route)> on_session;
  // Wrong passwords have paused password handshakes for this long. Without
  // it the pause is logged.
  std::function<void(std::chrono::minutes pause)> on_access_paused;
  // Each signal ends the current viewer session; Run only reads it.
  std::shared_ptr<DisconnectQueue> disconnect;

  void Link(HostLink link) const {
    if (on_link) on_link(link);
  }
  void Session(std::optional<SendRoute> route) const {
    if (on_session) on_session(route);
  }
};

// What Run works with; the defaults are the real ones.
struct RelayEnvironment {
  capture::Factory capturer;                                           // default: capture::New
  std::function<Result<std::unique_ptr<input::Injector>>()> injector;  // default: input::OpenInjector()
  // The desktop's clipboard, synchronised with an end-to-end viewer that
  // controls; default: clipboard::OpenX11.
  std::function<Result<std::unique_ptr<clipboard::Clipboard>>(clipboard::Options)> clipboard;
  // Makes direct-route peers; without one every attempt falls back to relay.
  peertransport::Factory peers;
  Clock* clock = nullptr;  // back-off and time limits; default: Clock::Steady()
  // Where the generated password is shown when no on_registered is set.
  std::FILE* console = stderr;
};

// Keeps this computer registered with the relay service until the context
// ends (no error): connects, registers, serves viewer sessions with the
// screen stream and their input, and reconnects after 1, 2, 4, 8, then
// every 15 seconds when the connection ends for any reason. Only a failure
// of persist_id, or of the random source making the password, ends it
// with an error.
Result<void> RunRelayHost(RelayOptions options, const RelayEnvironment& env = {});

}  // namespace qv::host
