/*
 * Counts the connections open per client key under a mutex and hands out shared-pointer slots;
 * when a slot's last owner drops it, the count goes down. Each address is parsed by one helper
 * that turns an IPv4-mapped IPv6 address into plain IPv4, so keying, comparing and loopback checks
 * all see the same form. A slot's holder shares ownership of the counting state, so a slot
 * released after its AddressLimit is gone still finds its map.
 */
#include "net/address_limit.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>
#include <mutex>

namespace qv::net {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

std::string LimitKey(std::string_view address) {
  auto parsed = ParseAddress(address);
  if (!parsed) return std::string(address);
  if (parsed->is_v4()) return parsed->to_string();
  auto bytes = parsed->to_v6().to_bytes();
  // Bytes 8 to 15 are zeroed and the first 64 bits kept, so 2001:db8:1:2:a:b:c:d becomes
  // 2001:db8:1:2::/64.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

bool SameAddress(std::string_view a, std::string_view b) {
  auto first = ParseAddress(a);
  // If the first text does not parse, this is false even when both texts are identical.
  return first && first == ParseAddress(b);
}

bool IsLoopback(std::string_view address) {
  auto parsed = ParseAddress(address);
  return parsed && parsed->is_loopback();
}

struct AddressLimit::State {
  std::size_t limit;
  std::mutex mu;
  std::map<std::string, std::size_t> open;  // only addresses with a slot
};

namespace {

struct Held {
  std::shared_ptr<AddressLimit::State> state;
  std::string address;
  ~Held() {
    std::lock_guard lock(state->mu);
    if (auto it = state->open.find(address); it != state->open.end() && --it->second == 0) state->open.erase(it);
  }
};

}  // namespace

AddressLimit::AddressLimit(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

std::optional<AddressLimit::Slot> AddressLimit::Take(const std::string& address) {
  // With no cap, an empty slot is returned and nothing is counted or locked.
  if (state_->limit == 0) return Slot();
  const std::string key = LimitKey(address);
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->open.find(key);
    if (it != state_->open.end() && it->second >= state_->limit) return std::nullopt;
    ++state_->open[key];
  }
  return Slot(std::make_shared<Held>(state_, key));
}

}  // namespace qv::net
