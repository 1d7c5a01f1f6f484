#include "qvrelay/hub/hub.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "net/address_limit.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "protocol/viewer_requests.h"

namespace qv::hub {
namespace {

constexpr uint16_t kPolicyClose = 1008;
constexpr std::size_t kSaltBytes = 16;

constexpr const char* kBadRegistration = "注册信息无效";
constexpr const char* kEmptyPassword = "访问密码不能为空";
constexpr const char* kBadJoin = "连接请求无效";
constexpr const char* kDeviceOffline = "设备不在线，请确认设备 ID";
constexpr const char* kHostGone = "被控端已离线";
constexpr const char* kHostEnded = "被控端已断开本次连接";
constexpr const char* kUnavailable = "服务暂时不可用，请稍后重试";
constexpr const char* kTooManyRegistrations = "注册过于频繁，请稍后重试";
// A host that checks access end to end takes no viewer that would give the
// service its password, and a viewer that checks end to end gives it to no
// host that needs the service to check.
constexpr const char* kViewerTooOld = "对方只接受加密连接，请升级到最新版本";
constexpr const char* kHostTooOld = "对方版本过旧，不支持加密连接";
// Adding a device by its password to an account, when the device checks its
// password itself and the service never sees it.
constexpr const char* kAddInSession = "此设备只接受加密连接：请连接它，在连接窗口中选择「添加到我的设备」";

constexpr std::size_t kNameLimit = 64;  // characters of a device's name
constexpr std::size_t kSecretBytes = 32;
// Guessing limits: a source address across devices, then one device from
// everywhere. Past kDeviceFailures, for kDeviceStrictFor and longer with each
// round, any address's first wrong guess at that device blocks it.
constexpr int kAddressFailures = 10;
constexpr int kDeviceFailures = 100;
constexpr std::chrono::seconds kDeviceStrictFor{600};
constexpr std::chrono::hours kPruneInterval{1};
constexpr std::chrono::minutes kOwnerClaimLifetime{5};
// Claims outstanding at once; bounds what signed-in users can pin in memory.
constexpr std::size_t kOwnerClaimsMax = 10000;
constexpr std::size_t kOwnerClaimsPerUser = 4;
constexpr const char* kClaimNotValid = "添加设备的授权已失效，请重试";

// A fatal refusal: the text for the user, then the close.
void Refuse(Link& link, std::string msg) {
  link.SendText(protocol::Encode(protocol::ServiceError{msg}));
  link.Close(kPolicyClose, "refused");
}

// A device secret: random, so a plain digest keeps it safe at rest.
Result<std::string> NewSecret() {
  auto bytes = RandomBytes(kSecretBytes);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

std::string SecretDigest(std::string_view secret) {
  return HexEncode(Sha256(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size())));
}

Bytes HashPassword(const Bytes& salt, std::string_view password) {
  Bytes input(salt);
  input.insert(input.end(), password.begin(), password.end());
  return Sha256(input);
}

}  // namespace

struct Hub::Device {
  std::string id;
  std::string name;
  std::shared_ptr<Link> host;
  Bytes salt;
  Bytes password_hash;
  bool p2p = false;
  bool session_frames = false;
  // The host checks access itself, end to end; no password is held here.
  bool e2e = false;
  std::vector<const Link*> viewers;  // in the order they joined
  const Link* controller = nullptr;
  std::string session_id;  // lower-case hexadecimal; empty without a session
};

Hub::Hub(store::Store& store, Clock& clock, Options options)
    : store_(store),
      clock_(clock),
      options_(options),
      by_address_(Limiter::Policy{.failures = kAddressFailures}),
      by_device_(Limiter::Policy{.failures = kDeviceFailures, .first_block = kDeviceStrictFor}),
      new_ids_(std::max(options.new_ids_per_hour, 1),
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(1)) /
                   std::max(options.new_ids_per_hour, 1)) {}

Hub::~Hub() = default;

bool Hub::RegisterHost(const std::shared_ptr<Link>& host, std::string_view text) {
  auto reg = protocol::DecodeRegistration(text);
  if (!reg) {
    Refuse(*host, kBadRegistration);
    return false;
  }
  if (reg->password.empty() && !reg->e2e) {
    Refuse(*host, kEmptyPassword);
    return false;
  }
  const int64_t now = clock_.UnixSeconds();
  MaybePrune(now);
  const std::string name = CutRunes(reg->name, kNameLimit);
  auto claim = ClaimId(*host, *reg, name, now);
  if (!claim) return false;

  auto device = std::make_unique<Device>();
  device->id = claim->id;
  device->name = name;
  device->host = host;
  device->p2p = reg->p2p;
  device->session_frames = reg->session_frames;
  device->e2e = reg->e2e;
  if (!device->e2e) {
    auto salt = RandomBytes(kSaltBytes);
    if (!salt) {
      Refuse(*host, kUnavailable);
      return false;
    }
    device->salt = *salt;
    device->password_hash = HashPassword(device->salt, reg->password);
  }

  std::shared_ptr<Link> stale;
  {
    std::lock_guard lock(mu_);
    if (auto it = devices_.find(claim->id); it != devices_.end()) {
      if (!claim->proven) {
        // Online already: only the holder of the ID's secret may take it over.
        Refuse(*host, kUnavailable);
        return false;
      }
      // The owner is back while its old connection still looks open (a
      // half-open socket): the old one goes at once, with its viewers.
      stale = TakeDevice(it)->host;
    }
    host_ids_[host.get()] = claim->id;
    host->SendText(protocol::Encode(protocol::Registered{claim->id, device->session_frames, claim->new_secret}));
    devices_[claim->id] = std::move(device);
  }
  if (stale) {
    log::Printf("qvrelay: host {} from {} replaces its connection from {}", claim->id, host->Address(),
                stale->Address());
    stale->Close(kPolicyClose, "replaced by a newer connection");
  }
  log::Printf("qvrelay: host {} registered from {}", claim->id, host->Address());
  return true;
}

std::optional<Hub::Claim> Hub::ClaimId(Link& host, const protocol::Registration& reg, const std::string& name,
                                       int64_t now) {
  if (reg.device_id.empty()) return NewId(host, name, now);
  auto found = store_.FindDevice(reg.device_id);
  if (!found) {
    log::Printf("qvrelay: register from {}: {}", host.Address(), found.error());
    Refuse(host, kUnavailable);
    return std::nullopt;
  }
  // An ID this service never issued is never honoured, so no host picks one.
  if (!*found) return NewId(host, name, now);
  const store::Device& stored = **found;
  auto touch = [&] {
    if (auto r = store_.TouchDevice(stored.id, name, now); !r) {
      log::Printf("qvrelay: register from {}: {}", host.Address(), r.error());
    }
  };
  if (!stored.secret_digest.empty()) {
    // Without the right secret the host gets an ID of its own; the stored
    // device, its name and its owner's list stay untouched.
    if (reg.device_secret.empty() || !ConstantTimeEqual(SecretDigest(reg.device_secret), stored.secret_digest)) {
      log::Printf("qvrelay: host from {} named device {} without its secret", host.Address(), stored.id);
      return NewId(host, name, now);
    }
    touch();
    return Claim{.id = stored.id, .proven = true};
  }
  // A device from before secrets: it gets one the first time it registers
  // while no other host holds its ID, and needs it from then on.
  if (Online(stored.id)) return NewId(host, name, now);
  auto secret = NewSecret();
  if (!secret) {
    Refuse(host, kUnavailable);
    return std::nullopt;
  }
  auto set = store_.SetFirstDeviceSecret(stored.id, SecretDigest(*secret));
  if (!set) {
    log::Printf("qvrelay: register from {}: {}", host.Address(), set.error());
    Refuse(host, kUnavailable);
    return std::nullopt;
  }
  if (!*set) return NewId(host, name, now);  // another host was first
  touch();
  return Claim{.id = stored.id, .new_secret = std::move(*secret), .proven = true};
}

std::optional<Hub::Claim> Hub::NewId(Link& host, const std::string& name, int64_t now) {
  if (!new_ids_.Take(net::LimitKey(host.Address()), clock_.Now())) {
    log::Printf("qvrelay: too many new device IDs for {}", host.Address());
    Refuse(host, kTooManyRegistrations);
    return std::nullopt;
  }
  auto secret = NewSecret();
  if (!secret) {
    Refuse(host, kUnavailable);
    return std::nullopt;
  }
  auto created = store_.CreateDevice(name, SecretDigest(*secret), now);
  if (!created) {
    log::Printf("qvrelay: register from {}: {}", host.Address(), created.error());
    Refuse(host, kUnavailable);
    return std::nullopt;
  }
  return Claim{.id = created->id, .new_secret = std::move(*secret)};
}

void Hub::MaybePrune(int64_t now) {
  std::lock_guard prune(prune_mu_);
  const auto steady = clock_.Now();
  if (last_prune_ && steady - *last_prune_ < kPruneInterval) return;
  last_prune_ = steady;
  std::vector<std::string> online;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, device] : devices_) online.push_back(id);
  }
  auto removed = store_.PruneDevices(now - options_.device_retention.count(), online);
  if (!removed) {
    log::Printf("qvrelay: forget unseen devices: {}", removed.error());
  } else if (*removed > 0) {
    log::Printf("qvrelay: forgot {} devices unseen for {} days", *removed,
                std::chrono::duration_cast<std::chrono::days>(options_.device_retention).count());
  }
}

std::pair<Hub::Viewer*, Hub::Device*> Hub::ViewerAndDevice(const Link& viewer) {
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return {nullptr, nullptr};
  auto d = devices_.find(it->second.device_id);
  if (d == devices_.end()) return {nullptr, nullptr};
  return {&it->second, d->second.get()};
}

Hub::Device* Hub::DeviceOf(const Link& host) {
  auto it = host_ids_.find(&host);
  if (it == host_ids_.end()) return nullptr;
  auto d = devices_.find(it->second);
  return d == devices_.end() ? nullptr : d->second.get();
}

void Hub::HostText(const Link& host, std::string text) {
  // The host's own business with the service, never for the viewer.
  if (auto add_owner = protocol::DecodeAddOwner(text)) return AddOwner(host, add_owner->claim);
  // Read before taking the lock, which every session shares.
  const auto disconnect = protocol::DecodeDisconnectViewer(text);
  std::lock_guard lock(mu_);
  Device* device = DeviceOf(host);
  if (!device || !device->controller) return;
  Viewer& controller = viewers_.at(device->controller);
  if (disconnect) {
    // The end of a session that already gave way to another one.
    if (!disconnect->session_id.empty() && disconnect->session_id != device->session_id) return;
    log::Printf("qvrelay: host {} ended its session", device->id);
    std::shared_ptr<Link> link = controller.link;
    device->controller = nullptr;
    device->session_id.clear();
    Refuse(*link, kHostEnded);
    BroadcastState(*device);
    return;
  }
  controller.link->SendText(std::move(text));
}

Result<std::string> Hub::IssueOwnerClaim(int64_t user_id, const std::string& device_id) {
  auto bytes = RandomBytes(kSecretBytes);
  if (!bytes) return Fail(bytes.error());
  std::string claim = Base64UrlEncode(*bytes);
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(owner_claims_, [now](const auto& entry) { return entry.second.expires <= now; });
  // One account cannot fill the table for everyone: its oldest claim goes.
  std::vector<std::map<std::string, OwnerClaim>::iterator> own;
  for (auto it = owner_claims_.begin(); it != owner_claims_.end(); ++it) {
    if (it->second.user_id == user_id) own.push_back(it);
  }
  if (own.size() >= kOwnerClaimsPerUser) {
    owner_claims_.erase(*std::ranges::min_element(own, {}, [](auto it) { return it->second.expires; }));
  }
  if (owner_claims_.size() >= kOwnerClaimsMax) return Fail("hub: too many owner claims outstanding");
  owner_claims_[claim] = OwnerClaim{.user_id = user_id, .device_id = device_id, .expires = now + kOwnerClaimLifetime};
  return claim;
}

void Hub::AddOwner(const Link& host, const std::string& claim) {
  std::shared_ptr<Link> link;
  std::string device_id;
  std::optional<int64_t> user;
  {
    std::lock_guard lock(mu_);
    Device* device = DeviceOf(host);
    if (!device) return;
    link = device->host;
    device_id = device->id;
    if (auto it = owner_claims_.find(claim); it != owner_claims_.end()) {
      if (it->second.expires > clock_.Now() && it->second.device_id == device_id) user = it->second.user_id;
      owner_claims_.erase(it);  // one use, whatever came of it
    }
  }
  protocol::AddOwnerResult result{.claim = claim};
  if (!user) {
    result.message = kClaimNotValid;
  } else if (auto added = store_.AddOwnedDevice(*user, device_id, clock_.UnixSeconds()); !added) {
    log::Printf("qvrelay: add owner of {}: {}", device_id, added.error());
    result.message = kUnavailable;
  } else {
    log::Printf("qvrelay: host {} added user {} as an owner", device_id, *user);
    result.ok = true;
  }
  link->SendText(protocol::Encode(result));
}

void Hub::HostBinary(const Link& host, std::shared_ptr<const std::string> message) {
  std::lock_guard lock(mu_);
  Device* device = DeviceOf(host);
  if (!device || !device->controller) return;
  Link& viewer = *viewers_.at(device->controller).link;
  if (!device->session_frames) {
    viewer.SendBinary(std::move(message), 0);
    return;
  }
  auto wrapped = protocol::UnwrapFrame(std::span(reinterpret_cast<const uint8_t*>(message->data()), message->size()));
  // A frame of an earlier session must never reach the viewer of a later one.
  if (!wrapped || wrapped->session_id != device->session_id) return;
  viewer.SendBinary(std::move(message), protocol::kWrapperSize);
}

void Hub::HostClosed(const Link& host) {
  std::unique_ptr<Device> device;
  {
    std::lock_guard lock(mu_);
    auto it = host_ids_.find(&host);
    if (it == host_ids_.end()) return;
    auto d = devices_.find(it->second);
    host_ids_.erase(it);
    if (d == devices_.end()) return;
    device = TakeDevice(d);
  }
  // Seen until now, so a host online for longer than the retention is not
  // forgotten as soon as it leaves.
  if (auto r = store_.TouchDevice(device->id, device->name, clock_.UnixSeconds()); !r) {
    log::Printf("qvrelay: host {} went offline: {}", device->id, r.error());
  }
  log::Printf("qvrelay: host {} went offline", device->id);
}

std::unique_ptr<Hub::Device> Hub::TakeDevice(std::map<std::string, std::unique_ptr<Device>>::iterator it) {
  std::unique_ptr<Device> device = std::move(it->second);
  devices_.erase(it);
  host_ids_.erase(device->host.get());
  for (const Link* v : device->viewers) {
    auto vi = viewers_.find(v);
    if (vi == viewers_.end()) continue;
    Refuse(*vi->second.link, kHostGone);
    viewers_.erase(vi);
  }
  return device;
}

bool Hub::JoinViewer(const std::shared_ptr<Link>& viewer, std::string_view text) {
  auto join = protocol::DecodeJoin(text);
  if (!join || join->device_id.empty()) {
    Refuse(*viewer, kBadJoin);
    return false;
  }
  std::lock_guard lock(mu_);
  if (auto refusal = Admit(viewer->Address(), join->device_id, join->password, join->e2e)) {
    Refuse(*viewer, std::move(*refusal));
    return false;
  }
  Device& device = *devices_.at(join->device_id);
  const std::string& address = viewer->Address();
  Viewer& v = viewers_[viewer.get()];
  v = Viewer{viewer, device.id, join->mode.empty() ? "balanced" : join->mode, join->protocol, join->p2p};
  device.viewers.push_back(viewer.get());
  log::Printf("qvrelay: viewer of {} joined from {}", device.id, address);
  if (!device.controller) {
    GiveControl(device, v);
  } else {
    viewer->SendText(protocol::Encode(protocol::Busy{}));
    BroadcastState(device);
  }
  return true;
}

std::optional<std::string> Hub::Admit(const std::string& address, const std::string& device_id,
                                      std::string_view password, bool e2e) {
  const auto now = clock_.Now();
  const std::string source = net::LimitKey(address);
  const std::string guess = device_id + " " + source;
  auto wait = std::max(by_address_.Wait(source, now), by_guess_.Wait(guess, now));
  if (wait.count() > 0) return protocol::TooManyGuessesText(wait.count());
  auto it = devices_.find(device_id);
  if (it == devices_.end()) {
    // Unknown and offline IDs look alike, and both cost the asker, so IDs
    // cannot be collected for free.
    by_address_.Failed(source, now);
    return kDeviceOffline;
  }
  Device& device = *it->second;
  if (device.e2e || e2e) {
    if (device.e2e != e2e) return device.e2e ? kViewerTooOld : kHostTooOld;
    // The host checks the password in the handshake and limits guessing.
    return std::nullopt;
  }
  Bytes tried = HashPassword(device.salt, password);
  if (!ConstantTimeEqual(
          std::string_view(reinterpret_cast<const char*>(tried.data()), tried.size()),
          std::string_view(reinterpret_cast<const char*>(device.password_hash.data()), device.password_hash.size()))) {
    // A device under attack from many addresses blocks each of them at its
    // first wrong guess; its owner, who knows the password, still gets in.
    const bool under_attack = by_device_.Wait(device.id, now).count() > 0;
    by_address_.Failed(source, now);
    by_guess_.Failed(guess, now, under_attack);
    by_device_.Failed(device.id, now);
    log::Printf("qvrelay: wrong password for {} from {}", device.id, address);
    return protocol::kWrongPasswordText;
  }
  // Only this address's count for this device is forgiven: a guesser who
  // also owns a device must not reset its count by joining that one.
  by_guess_.Succeeded(guess);
  return std::nullopt;
}

std::optional<std::string> Hub::CheckAccess(const std::string& address, const std::string& device_id,
                                            std::string_view password) {
  std::lock_guard lock(mu_);
  if (auto it = devices_.find(device_id); it != devices_.end() && it->second->e2e) return kAddInSession;
  return Admit(address, device_id, password, false);
}

bool Hub::Online(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  return devices_.find(std::string(device_id)) != devices_.end();
}

void Hub::ViewerText(const Link& viewer, std::string_view text) {
  // Read before taking the lock, which every session shares.
  const protocol::ViewerTextUse use = protocol::ClassifyViewerText(text);
  if (use == protocol::ViewerTextUse::kDrop) return;
  std::lock_guard lock(mu_);
  auto [v, d] = ViewerAndDevice(viewer);
  if (d == nullptr) return;
  Device& device = *d;
  if (use == protocol::ViewerTextUse::kInterruptOthers) {
    if (device.controller == &viewer) return;
    if (device.e2e) {
      // Nothing proves such a viewer to the service, so each take-over costs
      // its address as a failed guess would: nobody who merely knows the ID
      // can keep knocking the owner's session off.
      const auto now = clock_.Now();
      const std::string source = net::LimitKey(viewer.Address());
      if (by_address_.Wait(source, now).count() > 0) return;
      by_address_.Failed(source, now);
    }
    GiveControl(device, *v);
    return;
  }
  // Only the viewer in control reaches the host.
  if (device.controller == &viewer) device.host->SendText(std::string(text));
}

void Hub::ViewerBinary(const Link& viewer, std::span<const uint8_t> message) {
  std::lock_guard lock(mu_);
  Device* d = ViewerAndDevice(viewer).second;
  if (d == nullptr) return;
  Device& device = *d;
  // Only end-to-end records travel this way, and only from the viewer in
  // control; the host reads the session from the wrapper, as for frames.
  if (!device.e2e || device.controller != &viewer) return;
  // The host reads no more than this; a larger record would only end its link.
  if (message.size() > protocol::kAgentReadLimit - protocol::kWrapperSize) return;
  Bytes wrapped;
  if (!protocol::WrapFrame(device.session_id, message, wrapped)) return;
  device.host->SendBinary(std::make_shared<const std::string>(wrapped.begin(), wrapped.end()), 0);
}

void Hub::ViewerClosed(const Link& viewer) {
  std::lock_guard lock(mu_);
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return;
  auto d = devices_.find(it->second.device_id);
  viewers_.erase(it);
  if (d == devices_.end()) return;
  Device& device = *d->second;
  std::erase(device.viewers, &viewer);
  if (device.controller == &viewer) EndSession(device);
  BroadcastState(device);
}

void Hub::GiveControl(Device& device, Viewer& viewer) {
  auto lease = RandomBytes(protocol::kLeaseSize);
  if (!lease) {
    Refuse(*viewer.link, kUnavailable);
    return;
  }
  if (device.controller) {
    viewers_.at(device.controller).link->SendText(protocol::Encode(protocol::Busy{}));
    EndSession(device);
  }
  device.controller = viewer.link.get();
  device.session_id = HexEncode(*lease);
  const bool p2p = device.p2p && viewer.p2p;
  viewer.link->SendText(protocol::Encode(protocol::Ready{device.session_id, p2p}));
  device.host->SendText(protocol::Encode(protocol::ViewerJoin{device.session_id, viewer.mode, viewer.protocol, p2p}));
  BroadcastState(device);
}

void Hub::EndSession(Device& device) {
  device.controller = nullptr;
  device.session_id.clear();
  device.host->SendText(protocol::Encode(protocol::ViewerGone{}));
}

void Hub::BroadcastState(const Device& device) {
  const auto connections = static_cast<int32_t>(device.viewers.size());
  for (const Link* v : device.viewers) {
    viewers_.at(v).link->SendText(protocol::Encode(protocol::SessionState{connections, device.controller == v}));
  }
}

std::pair<std::size_t, std::size_t> Hub::Counts() const {
  std::lock_guard lock(mu_);
  return {devices_.size(), viewers_.size()};
}

}  // namespace qv::hub
