#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

// The key a client's limits are counted under: an IPv4 address as it is, an
// IPv6 address by its /64 ("2001:db8:1:2::/64"), since one subscriber is
// handed a whole /64 and could otherwise take a fresh address per attempt.
// An IPv4-mapped IPv6 address counts as its IPv4 address; text that is no
// address is its own key. Logs keep the full address.
std::string LimitKey(std::string_view address);

// True when both are IP addresses and the same one (IPv4-mapped or not).
bool SameAddress(std::string_view a, std::string_view b);

// True for an address in 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool IsLoopback(std::string_view address);

// Caps the connections open at once from each client, counted by LimitKey,
// so one source cannot take every slot. Thread-safe; slots may outlive the
// limit.
class AddressLimit {
 public:
  // `limit` 0: no cap.
  explicit AddressLimit(std::size_t limit);

  // Held for as long as the connection is open; dropping it frees the slot.
  using Slot = std::shared_ptr<void>;
  // A slot for `address`, or nothing when its key holds `limit` already.
  std::optional<Slot> Take(const std::string& address);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::net
