#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peertransport/peer.h"

namespace qv::test {

// An ordered record of what the code under test did, shared by the fakes.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns the entries so far and starts afresh.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A peer whose channels open when the test says so; it records what is
// sent over it in the journal as "peer<n> ...".
class FakePeer : public peertransport::Peer {
 public:
  FakePeer(int n, peertransport::Options opt, Journal& journal) : n_(n), opt_(std::move(opt)), journal_(journal) {}

  // The offering side: the offer names the peer; an answer is recorded.
  Result<protocol::SessionDescription> Offer(const Context&) override {
    if (offer_error) return Fail(*offer_error);
    return protocol::SessionDescription{protocol::SdpType::kOffer, "offer of " + Name()};
  }
  Result<void> AcceptAnswer(const protocol::SessionDescription& answer) override {
    if (answer.type != protocol::SdpType::kAnswer) return Fail("expected answer");
    journal_.Add(Name() + " answer " + answer.sdp);
    return {};
  }
  Result<protocol::SessionDescription> Answer(const Context&, const protocol::SessionDescription& offer) override {
    if (answer_error) return Fail(*answer_error);
    return protocol::SessionDescription{protocol::SdpType::kAnswer, "answer to " + offer.sdp};
  }
  bool IsOpen() override { return open; }
  Result<void> SendControl(std::span<const uint8_t> message) override {
    if (control_fails) return Fail("control channel is not open");
    journal_.Add(Name() + " control " + std::string(message.begin(), message.end()));
    return {};
  }
  Result<void> SendFrame(std::span<const uint8_t> frame) override {
    if (frame_fails) return Fail("peer media send buffer stalled");
    journal_.Add(Name() + " frame " + std::to_string(frame.size()));
    return {};
  }
  void Close() override {
    if (!closed.exchange(true)) journal_.Add(Name() + " close");
  }

  std::string Name() const { return "peer" + std::to_string(n_); }
  const peertransport::Options& options() const { return opt_; }

  std::atomic<bool> open = false;
  std::atomic<bool> closed = false;
  std::optional<std::string> answer_error;
  std::optional<std::string> offer_error;
  std::atomic<bool> control_fails = false;
  std::atomic<bool> frame_fails = false;

 private:
  int n_;
  peertransport::Options opt_;
  Journal& journal_;
};

}  // namespace qv::test
