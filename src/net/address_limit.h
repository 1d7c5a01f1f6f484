#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qv::net {

// Caps the connections open at once from each client address, so one source
// cannot take every slot. Thread-safe; slots may outlive the limit.
class AddressLimit {
 public:
  // `limit` 0: no cap.
  explicit AddressLimit(std::size_t limit);

  // Held for as long as the connection is open; dropping it frees the slot.
  using Slot = std::shared_ptr<void>;
  // A slot for `address`, or nothing when that address holds `limit` already.
  std::optional<Slot> Take(const std::string& address);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::net
