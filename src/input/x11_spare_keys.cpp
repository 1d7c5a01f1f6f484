#include "input/x11_spare_keys.h"

#include <algorithm>

namespace qv::input {

SpareKeys::SpareKeys(SpareKeyboard& keyboard, Clock& clock, const std::vector<int>& codes,
                     std::chrono::milliseconds reuse_delay, std::chrono::milliseconds restore_delay)
    : keyboard_(keyboard), clock_(clock), reuse_delay_(reuse_delay), restore_delay_(restore_delay) {
  for (int code : codes) spares_.push_back(Spare{code});
  std::sort(spares_.begin(), spares_.end(), [](const Spare& a, const Spare& b) { return a.code < b.code; });
}

std::vector<int> SpareKeys::CodesFor(std::span<const unsigned long> syms) {
  // Reuse waits are counted from the previous batch's arrival.
  if (typed_ != batches_) Typed();
  const uint64_t batch = ++batches_;
  std::vector<int> codes;
  std::vector<Spare*> changed;
  std::optional<time_point> reuse_after;  // the latest last use of a spare taken back
  for (unsigned long sym : syms) {
    auto held = std::find_if(spares_.begin(), spares_.end(), [sym](const Spare& s) { return s.sym == sym; });
    Spare* pick = held == spares_.end() ? nullptr : &*held;
    if (pick == nullptr) {
      // The least recently used spare, but never one this batch types: that
      // would change a character before it is typed.
      for (Spare& s : spares_) {
        if (s.batch != batch && (pick == nullptr || s.used < pick->used)) pick = &s;
      }
      if (pick == nullptr) break;
      if (pick->sym != 0) reuse_after = std::max(reuse_after.value_or(pick->at), pick->at);
      pick->sym = sym;
      changed.push_back(pick);
    }
    pick->batch = batch;
    pick->used = ++uses_;
    codes.push_back(pick->code);
  }
  // The last characters of the spares taken back may still be waiting to be
  // looked up: give the client the reuse delay after they reached the server.
  if (reuse_after) clock_.SleepUntil(*reuse_after + reuse_delay_);
  std::sort(changed.begin(), changed.end(), [](const Spare* a, const Spare* b) { return a->code < b->code; });
  MapRuns(changed);
  return codes;
}

void SpareKeys::Typed() {
  if (typed_ == batches_) return;
  typed_ = batches_;
  keyboard_.Sync();
  last_typed_ = clock_.Now();
  for (Spare& s : spares_) {
    if (s.batch == typed_) s.at = last_typed_;
  }
}

void SpareKeys::MapRuns(const std::vector<Spare*>& changed) {
  std::vector<unsigned long> run;
  for (size_t i = 0; i < changed.size(); ++i) {
    run.push_back(changed[i]->sym);
    const bool run_ends = i + 1 == changed.size() || changed[i + 1]->code != changed[i]->code + 1;
    if (!run_ends) continue;
    keyboard_.Map(changed[i]->code - static_cast<int>(run.size()) + 1, run);
    run.clear();
  }
}

std::optional<SpareKeys::time_point> SpareKeys::RestoreDue() const {
  bool mapped = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.sym != 0; });
  if (!mapped) return std::nullopt;
  return last_typed_ + restore_delay_;
}

bool SpareKeys::RestoreIfDue() {
  Typed();  // a batch not reported yet counts from now
  auto due = RestoreDue();
  if (!due || clock_.Now() < *due) return false;
  RestoreAll();
  return true;
}

void SpareKeys::RestoreAll() {
  std::vector<Spare*> changed;
  for (auto& s : spares_) {
    if (s.sym == 0) continue;
    s.sym = 0;
    changed.push_back(&s);
  }
  MapRuns(changed);
  if (!changed.empty()) keyboard_.Sync();
}

}  // namespace qv::input
