#include "net/address_limit.h"

#include <map>
#include <mutex>

namespace qv::net {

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
  if (state_->limit == 0) return Slot();
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->open.find(address);
    if (it != state_->open.end() && it->second >= state_->limit) return std::nullopt;
    ++state_->open[address];
  }
  return Slot(std::make_shared<Held>(state_, address));
}

}  // namespace qv::net
