#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace qv::host {

// A viewer this host remembers: it proves `secret` in the end-to-end
// handshake in place of the access password.
struct TrustedViewer {
  std::string id;  // the pairing ID the viewer names in its hello
  std::string name;
  Bytes secret;
  int64_t first_used = 0;  // Unix seconds
  int64_t last_used = 0;
  bool operator==(const TrustedViewer&) const = default;
};

// The host's trusted viewers, shared by the viewer sessions (which look
// pairings up and add them) and the window (which lists and removes them).
// Every change is handed to `persist` before it counts, so a pairing the
// viewer was told about is one the host has kept.
class TrustedViewers {
 public:
  static constexpr std::size_t kLimit = 32;
  using Persist = std::function<Result<void>(const std::vector<TrustedViewer>&)>;

  TrustedViewers(std::vector<TrustedViewer> initial, Persist persist)
      : viewers_(std::move(initial)), persist_(std::move(persist)) {}

  // The secret of pairing `id`, if this host still trusts it.
  std::optional<Bytes> SecretOf(std::string_view id) const;
  // A new pairing with a random ID and 256-bit secret. Fails with a text for
  // the user when kLimit viewers are trusted already.
  Result<TrustedViewer> Add(std::string name);
  // Notes a successful handshake with pairing `id` (its last use).
  void Used(std::string_view id);
  // Forgets pairing `id`; its viewer must prove the password again.
  Result<void> Remove(std::string_view id);
  // Oldest first.
  std::vector<TrustedViewer> List() const;
  // Called after each change, outside the lock (the window refreshes).
  void OnChange(std::function<void()> changed);
  // Calls `removed` with the ID of each pairing removed from now on, outside
  // the lock on the remover's thread, until Unwatch: a viewer session
  // running under that pairing ends.
  int WatchRemovals(std::function<void(const std::string& id)> removed);
  void Unwatch(int watch);

 private:
  Result<void> Commit(std::vector<TrustedViewer> next, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::vector<TrustedViewer> viewers_;
  Persist persist_;
  std::function<void()> changed_;
  std::map<int, std::function<void(const std::string&)>> removal_watches_;
  int last_watch_ = 0;
};

}  // namespace qv::host
