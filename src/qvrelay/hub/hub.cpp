#include "qvrelay/hub/hub.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "net/address_limit.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"

namespace qv::hub {
namespace {

constexpr uint16_t kPolicyClose = 1008;
constexpr std::size_t kSaltBytes = 16;

constexpr const char* kBadRegistration = "注册信息无效";
constexpr const char* kEmptyPassword = "访问密码不能为空";
constexpr const char* kBadJoin = "连接请求无效";
constexpr const char* kDeviceOffline = "设备不在线，请确认设备 ID";
constexpr const char* kWrongPassword = "访问密码错误";
constexpr const char* kHostGone = "被控端已离线";
constexpr const char* kHostEnded = "被控端已断开本次连接";
constexpr const char* kUnavailable = "服务暂时不可用，请稍后重试";

std::string TooManyGuesses(std::chrono::seconds wait) {
  return "密码错误次数过多，请在 " + std::to_string(wait.count()) + " 秒后重试";
}

// A fatal refusal: the text for the user, then the close.
void Refuse(Link& link, std::string msg) {
  link.SendText(protocol::Encode(protocol::ServiceError{msg}));
  link.Close(kPolicyClose, "refused");
}

Bytes HashPassword(const Bytes& salt, std::string_view password) {
  Bytes input(salt);
  input.insert(input.end(), password.begin(), password.end());
  return Sha256(input);
}

}  // namespace

struct Hub::Device {
  std::string id;
  std::shared_ptr<Link> host;
  Bytes salt;
  Bytes password_hash;
  bool p2p = false;
  bool session_frames = false;
  std::vector<const Link*> viewers;  // in the order they joined
  const Link* controller = nullptr;
  std::string session_id;  // lower-case hexadecimal; empty without a session
};

Hub::Hub(store::Store& store, Clock& clock) : store_(store), clock_(clock) {}

Hub::~Hub() = default;

bool Hub::RegisterHost(const std::shared_ptr<Link>& host, std::string_view text) {
  auto reg = protocol::DecodeRegistration(text);
  if (!reg) {
    Refuse(*host, kBadRegistration);
    return false;
  }
  if (reg->password.empty()) {
    Refuse(*host, kEmptyPassword);
    return false;
  }
  const int64_t now = clock_.UnixSeconds();
  // A host keeps an ID only when this service issued it and no other host
  // holds it now; anything else gets a new one, so no host can pick an ID or
  // take over another's by replaying it.
  std::string id;
  if (!reg->device_id.empty()) {
    auto found = store_.FindDevice(reg->device_id);
    if (!found) {
      log::Printf("qvrelay: register from {}: {}", host->Address(), found.error());
      Refuse(*host, kUnavailable);
      return false;
    }
    if (*found) id = (*found)->id;
  }
  auto device = std::make_unique<Device>();
  device->host = host;
  device->p2p = reg->p2p;
  device->session_frames = reg->session_frames;
  auto salt = RandomBytes(kSaltBytes);
  if (!salt) {
    Refuse(*host, kUnavailable);
    return false;
  }
  device->salt = *salt;
  device->password_hash = HashPassword(device->salt, reg->password);

  for (int attempt = 0; attempt < 3; ++attempt) {
    if (id.empty()) {
      auto created = store_.CreateDevice(reg->name, now);
      if (!created) {
        log::Printf("qvrelay: register from {}: {}", host->Address(), created.error());
        Refuse(*host, kUnavailable);
        return false;
      }
      id = created->id;
    } else if (auto r = store_.TouchDevice(id, reg->name, now); !r) {
      log::Printf("qvrelay: register from {}: {}", host->Address(), r.error());
    }
    std::lock_guard lock(mu_);
    if (devices_.contains(id)) {
      id.clear();  // online elsewhere: the host that holds it keeps it
      continue;
    }
    device->id = id;
    host_ids_[host.get()] = id;
    host->SendText(protocol::Encode(protocol::Registered{id, device->session_frames}));
    devices_[id] = std::move(device);
    log::Printf("qvrelay: host {} registered from {}", id, host->Address());
    return true;
  }
  Refuse(*host, kUnavailable);
  return false;
}

Hub::Device* Hub::DeviceOf(const Link& host) {
  auto it = host_ids_.find(&host);
  if (it == host_ids_.end()) return nullptr;
  auto d = devices_.find(it->second);
  return d == devices_.end() ? nullptr : d->second.get();
}

void Hub::HostText(const Link& host, std::string text) {
  std::lock_guard lock(mu_);
  Device* device = DeviceOf(host);
  if (!device || !device->controller) return;
  Viewer& controller = viewers_.at(device->controller);
  if (protocol::IsDisconnectViewer(text)) {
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
    device = std::move(d->second);
    devices_.erase(d);
    for (const Link* v : device->viewers) {
      auto vi = viewers_.find(v);
      if (vi == viewers_.end()) continue;
      Refuse(*vi->second.link, kHostGone);
      viewers_.erase(vi);
    }
  }
  log::Printf("qvrelay: host {} went offline", device->id);
}

bool Hub::JoinViewer(const std::shared_ptr<Link>& viewer, std::string_view text) {
  auto join = protocol::DecodeJoin(text);
  if (!join || join->device_id.empty()) {
    Refuse(*viewer, kBadJoin);
    return false;
  }
  std::lock_guard lock(mu_);
  if (auto refusal = Admit(viewer->Address(), join->device_id, join->password)) {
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
                                      std::string_view password) {
  const auto now = clock_.Now();
  const std::string source = net::LimitKey(address);
  auto wait = std::max(by_address_.Wait(source, now), by_device_.Wait(device_id, now));
  if (wait.count() > 0) return TooManyGuesses(wait);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return kDeviceOffline;
  Device& device = *it->second;
  Bytes tried = HashPassword(device.salt, password);
  if (!ConstantTimeEqual(
          std::string_view(reinterpret_cast<const char*>(tried.data()), tried.size()),
          std::string_view(reinterpret_cast<const char*>(device.password_hash.data()), device.password_hash.size()))) {
    by_address_.Failed(source, now);
    by_device_.Failed(device.id, now);
    log::Printf("qvrelay: wrong password for {} from {}", device.id, address);
    return kWrongPassword;
  }
  by_address_.Succeeded(source);
  by_device_.Succeeded(device.id);
  return std::nullopt;
}

std::optional<std::string> Hub::CheckAccess(const std::string& address, const std::string& device_id,
                                            std::string_view password) {
  std::lock_guard lock(mu_);
  return Admit(address, device_id, password);
}

bool Hub::Online(std::string_view device_id) const {
  std::lock_guard lock(mu_);
  return devices_.find(std::string(device_id)) != devices_.end();
}

void Hub::ViewerText(const Link& viewer, std::string_view text) {
  std::lock_guard lock(mu_);
  auto it = viewers_.find(&viewer);
  if (it == viewers_.end()) return;
  auto d = devices_.find(it->second.device_id);
  if (d == devices_.end()) return;
  Device& device = *d->second;
  if (protocol::IsInterruptOthers(text)) {
    if (device.controller != &viewer) GiveControl(device, it->second);
    return;
  }
  // Only the viewer in control reaches the host.
  if (device.controller == &viewer) device.host->SendText(std::string(text));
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
