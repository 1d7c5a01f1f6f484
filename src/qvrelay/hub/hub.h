#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/limiter.h"
#include "protocol/relay_messages.h"
#include "qvrelay/store/store.h"

namespace qv::hub {

// One WebSocket as the hub sees it. Sends never block: they queue, and a
// link whose queue outgrows its bound closes itself.
class Link {
 public:
  virtual ~Link() = default;
  virtual void SendText(std::string text) = 0;
  // Sends `data` from `offset` on, sharing the buffer instead of copying it.
  virtual void SendBinary(std::shared_ptr<const std::string> data, std::size_t offset) = 0;
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // The client's address, as the service trusts it (behind a proxy, the
  // forwarded one).
  virtual const std::string& Address() const = 0;
};

// The relay: registers hosts under device IDs, admits viewers that know a
// device's access password (or, for a host that checks access end to end,
// viewers that will prove it to the host), gives one viewer at a time control of the host
// under a fresh session ID, and forwards between the two. Thread-safe; the
// connections' handlers call it from any I/O thread.
struct HubOptions {
  // Devices no host has registered for this long are forgotten.
  std::chrono::seconds device_retention = std::chrono::days(180);
  // New device IDs one source address may obtain: this many at once, then
  // as many again each hour, spread evenly.
  int new_ids_per_hour = 60;
};

class Hub {
 public:
  using Options = HubOptions;

  explicit Hub(store::Store& store, Clock& clock = Clock::Steady(), Options options = {});
  ~Hub();

  // A host's first message. True when it is registered; otherwise it was
  // told why and its link is closing. A host keeps a stored ID only with the
  // secret the service issued for it; a host that proves it replaces a stale
  // connection under that ID at once.
  bool RegisterHost(const std::shared_ptr<Link>& host, std::string_view text);
  void HostText(const Link& host, std::string text);
  // A binary message from the host: a frame for the controlling viewer.
  void HostBinary(const Link& host, std::shared_ptr<const std::string> message);
  void HostClosed(const Link& host);

  // A viewer's first message (the join). True when it was admitted, in
  // control or waiting; otherwise it was told why and its link is closing.
  bool JoinViewer(const std::shared_ptr<Link>& viewer, std::string_view text);
  void ViewerText(const Link& viewer, std::string_view text);
  // A binary message from a viewer: an end-to-end record for the host,
  // passed on in the session's wrapper when this viewer is in control of an
  // end-to-end host, dropped otherwise.
  void ViewerBinary(const Link& viewer, std::span<const uint8_t> message);
  void ViewerClosed(const Link& viewer);

  // Checks a device's current access password from `address` under the
  // same limits as viewer joins. Nothing when it is right; otherwise the
  // user's text for the refusal. A host that checks access end to end is
  // always refused here: the service never learns its password.
  std::optional<std::string> CheckAccess(const std::string& address, const std::string& device_id,
                                         std::string_view password);
  // Whether a host holds this device ID now.
  bool Online(std::string_view device_id) const;

  // A one-time claim for the account `user_id` to own `device_id`. The host
  // of that device that presents it (protocol::AddOwner, over its
  // registered connection) within five minutes adds the device to the
  // account, and is told the outcome. An account holds a few at a time (a
  // new one replaces its oldest); fails when too many are outstanding.
  Result<std::string> IssueOwnerClaim(int64_t user_id, const std::string& device_id);

  // Hosts online and viewers connected, for the logs and health checks.
  std::pair<std::size_t, std::size_t> Counts() const;

 private:
  struct Device;
  struct Viewer {
    std::shared_ptr<Link> link;
    std::string device_id;
    std::string mode;
    int32_t protocol = 0;
    bool p2p = false;
  };

  // The ID `host` may hold under `reg`, with the secret to send it when one
  // is issued now; nothing when it was refused.
  struct Claim {
    std::string id;
    std::string new_secret;
    bool proven = false;  // the host showed the ID's secret
  };
  std::optional<Claim> ClaimId(Link& host, const protocol::Registration& reg, const std::string& name, int64_t now);
  std::optional<Claim> NewId(Link& host, const std::string& name, int64_t now);
  // Removes an online device and ends its viewers. Called under mu_.
  std::unique_ptr<Device> TakeDevice(std::map<std::string, std::unique_ptr<Device>>::iterator it);
  // Forgets long-unseen devices, at most once an hour.
  void MaybePrune(int64_t now);
  // Gives `viewer` control of `device` under a new session, telling the
  // previous controller, the host and every viewer. Called under mu_.
  void GiveControl(Device& device, Viewer& viewer);
  // Ends the current session on the host's side. Called under mu_.
  void EndSession(Device& device);
  void BroadcastState(const Device& device);
  Device* DeviceOf(const Link& host);
  // A joined viewer's entry and the online device it joined; both null when
  // either is gone. Called under mu_.
  std::pair<Viewer*, Device*> ViewerAndDevice(const Link& viewer);
  // A host's AddOwner: redeems the claim and answers the host.
  void AddOwner(const Link& host, const std::string& claim);
  // The password check of a join, limits included; for a host that checks
  // end to end, only that both sides do. Called under mu_.
  std::optional<std::string> Admit(const std::string& address, const std::string& device_id, std::string_view password,
                                   bool e2e);

  store::Store& store_;
  Clock& clock_;
  const Options options_;
  // Wrong passwords and unknown devices by source address, across devices.
  Limiter by_address_;
  // Wrong passwords for one device from one address: blocks the guesser, not
  // the owner elsewhere.
  Limiter by_guess_;
  // Wrong passwords for one device from anywhere: many of them make every
  // address's next wrong guess block at once.
  Limiter by_device_;
  RateLimit new_ids_;  // device IDs issued, by source address
  std::mutex prune_mu_;
  std::optional<Clock::time_point> last_prune_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Device>> devices_;  // online hosts by device ID
  std::map<const Link*, std::string> host_ids_;
  std::map<const Link*, Viewer> viewers_;
  struct OwnerClaim {
    int64_t user_id = 0;
    std::string device_id;
    Clock::time_point expires;
  };
  std::map<std::string, OwnerClaim> owner_claims_;  // by claim; guarded by mu_
};

}  // namespace qv::hub
