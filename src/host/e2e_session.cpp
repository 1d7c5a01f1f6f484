#include "host/e2e_session.h"

#include "base/overloaded.h"

namespace qv::host {

namespace e2e = protocol::e2e;

namespace {

int64_t CeilSeconds(Clock::duration d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

}  // namespace

E2eSession::E2eSession(AccessGuard& guard, e2e::Binding binding, std::string password, e2e::Capabilities own)
    : guard_(guard), binding_(std::move(binding)), password_(std::move(password)), own_(std::move(own)) {}

E2eSession::Step E2eSession::Refuse(e2e::Refused refusal, Error why) {
  state_ = State::kRefused;
  handshake_.reset();
  return Step{.reply = e2e::Encode(refusal), .refused = std::move(why)};
}

E2eSession::Step E2eSession::OnHandshake(std::string_view text) {
  if (state_ == State::kRefused || state_ == State::kEstablished) {
    return Step{.refused = Error::New("e2e: a handshake message after the handshake ended")};
  }
  auto message = e2e::DecodeHandshake(text);
  if (!message) {
    state_ = State::kRefused;
    return Step{.refused = message.error()};
  }
  if (auto* hello = std::get_if<e2e::Hello>(&*message); hello && state_ == State::kWaitingForHello) {
    if (!hello->pairing_id.empty()) {
      return Refuse({.reason = e2e::Refused::Reason::kUnknownPairing}, Error::New("e2e: unknown pairing"));
    }
    if (const auto paused = guard_.Paused(); paused > Clock::duration::zero()) {
      return Refuse({.reason = e2e::Refused::Reason::kBlocked, .retry_after_seconds = CeilSeconds(paused)},
                    Error::Format("e2e: password handshakes are paused for {} s", CeilSeconds(paused)));
    }
    auto accepted = e2e::HostHandshake::Accept(binding_, AsBytes(password_), own_, *hello);
    if (!accepted) {
      state_ = State::kRefused;
      return Step{.refused = accepted.error()};
    }
    handshake_.emplace(std::move(*accepted));
    state_ = State::kWaitingForReply;
    return Step{.reply = e2e::Encode(handshake_->share())};
  }
  if (auto* reply = std::get_if<e2e::Reply>(&*message); reply && state_ == State::kWaitingForReply) {
    auto finished = handshake_->Finish(*reply);
    if (!finished) {
      if (!finished.error().Is(e2e::kErrWrongSecret)) {
        state_ = State::kRefused;
        return Step{.refused = finished.error()};
      }
      const Clock::duration pause = guard_.Failed();
      Step step = Refuse({.reason = e2e::Refused::Reason::kWrongSecret}, finished.error());
      if (pause > Clock::duration::zero()) step.paused_for = pause;
      return step;
    }
    guard_.Succeeded();
    handshake_.reset();
    channels_ = std::make_shared<e2e::RecordChannels>(finished->second);
    state_ = State::kEstablished;
    return Step{.reply = e2e::Encode(finished->first)};
  }
  state_ = State::kRefused;
  return Step{.refused = Error::New("e2e: a handshake message out of turn")};
}

}  // namespace qv::host
