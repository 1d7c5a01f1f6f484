#include "input/x11_spare_keys.h"

#include <algorithm>

namespace qv::input {

SpareKeys::SpareKeys(SpareKeyboard& keyboard, Clock& clock, const std::vector<int>& codes)
    : keyboard_(keyboard), clock_(clock) {
  for (int code : codes) spares_.push_back(Spare{code});
}

int SpareKeys::CodeFor(unsigned long sym) {
  Spare* pick = &spares_.front();
  for (auto& s : spares_) {
    if (s.sym == sym) {
      pick = &s;
      break;
    }
    if (s.used < pick->used) pick = &s;
  }
  if (pick->sym != sym) {
    if (pick->sym != 0) {
      // Its last character may still be waiting to be looked up: make sure
      // that press reached the server, then give the client kReuseDelay.
      keyboard_.Sync();
      clock_.SleepUntil(pick->at + kReuseDelay);
    }
    keyboard_.Map(pick->code, sym);
    pick->sym = sym;
  }
  pick->used = ++uses_;
  pick->at = last_typed_ = clock_.Now();
  return pick->code;
}

std::optional<SpareKeys::time_point> SpareKeys::RestoreDue() const {
  bool mapped = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != 0; });
  if (!mapped) return std::nullopt;
  return last_typed_ + kRestoreDelay;
}

bool SpareKeys::RestoreIfDue() {
  auto due = RestoreDue();
  if (!due || clock_.Now() < *due) return false;
  RestoreAll();
  return true;
}

void SpareKeys::RestoreAll() {
  bool changed = false;
  for (auto& s : spares_) {
    if (s.sym == 0) continue;
    keyboard_.Map(s.code, 0);
    s.sym = 0;
    changed = true;
  }
  if (changed) keyboard_.Sync();
}

}  // namespace qv::input
