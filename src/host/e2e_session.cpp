/*
 * Runs the host side of the end-to-end handshake as a small state machine. A Hello picks the
 * secret, either the named pairing's secret or the password, and answers with the handshake's
 * share. The matching Reply finishes the handshake, and on success it stores the record channels
 * and becomes established. Password handshakes check the access guard both before the Hello and
 * before the Reply. Only a wrong secret in a password handshake is counted by the guard's Failed.
 */
#include "host/e2e_session.h"

#include "base/overloaded.h"

namespace qv::host {

namespace e2e = protocol::e2e;

namespace {

// Rounds up, so a pause of 1.2 s is reported as 2 s, and a positive pause is never reported as 0.
int64_t CeilSeconds(Clock::duration d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

}  // namespace

E2eSession::E2eSession(AccessGuard* guard, e2e::Binding binding, std::string password, e2e::Capabilities own,
                       TrustedViewers* trusted)
    : guard_(guard),
      binding_(std::move(binding)),
      password_(std::move(password)),
      own_(std::move(own)),
      trusted_(trusted) {}

E2eSession::Step E2eSession::Refuse(e2e::Refused refusal, Error why) {
  state_ = State::kRefused;
  // Drops any half-finished handshake, so a later Reply cannot finish it.
  handshake_.reset();
  return Step{.reply = e2e::Encode(refusal), .refused = std::move(why)};
}

std::optional<E2eSession::Step> E2eSession::RefuseIfPaused() {
  if (guard_ == nullptr) return std::nullopt;
  const auto paused = guard_->Paused();
  if (paused <= Clock::duration::zero()) return std::nullopt;
  return Refuse({.reason = e2e::Refused::Reason::kBlocked, .retry_after_seconds = CeilSeconds(paused)},
                Error::Format("e2e: password handshakes are paused for {} s", CeilSeconds(paused)));
}

E2eSession::Step E2eSession::OnHandshake(std::string_view text) {
  if (state_ == State::kRefused || state_ == State::kEstablished) {
    // No reply is sent, and the state stays refused or established.
    return Step{.refused = Error::New("e2e: a handshake message after the handshake ended")};
  }
  auto message = e2e::DecodeHandshake(text);
  if (!message) {
    state_ = State::kRefused;
    return Step{.refused = message.error()};
  }
  // A Hello counts only while one is awaited; a second Hello falls through to the out-of-turn
  // refusal at the end.
  if (auto* hello = std::get_if<e2e::Hello>(&*message); hello && state_ == State::kWaitingForHello) {
    Bytes secret;
    if (!hello->pairing_id.empty()) {
      auto paired = trusted_ ? trusted_->SecretOf(hello->pairing_id) : std::nullopt;
      if (!paired) {
        return Refuse({.reason = e2e::Refused::Reason::kUnknownPairing}, Error::New("e2e: unknown pairing"));
      }
      secret = std::move(*paired);
      pairing_id_ = hello->pairing_id;
    } else {
      // Only password handshakes wait out the pause here; a named pairing skips the guard.
      if (auto refused = RefuseIfPaused()) return std::move(*refused);
      secret.assign(password_.begin(), password_.end());
    }
    auto accepted = e2e::HostHandshake::Accept(binding_, secret, own_, *hello);
    if (!accepted) {
      state_ = State::kRefused;
      return Step{.refused = accepted.error()};
    }
    handshake_.emplace(std::move(*accepted));
    state_ = State::kWaitingForReply;
    return Step{.reply = e2e::Encode(handshake_->share())};
  }
  if (auto* reply = std::get_if<e2e::Reply>(&*message); reply && state_ == State::kWaitingForReply) {
    // A pairing secret cannot be guessed, so only password handshakes count.
    AccessGuard* guard = pairing_id_.empty() ? guard_ : nullptr;
    // Checked again: handshakes started side by side before the pause would
    // otherwise each get their guess after it.
    if (guard) {
      if (auto refused = RefuseIfPaused()) return std::move(*refused);
    }
    auto finished = handshake_->Finish(*reply);
    if (!finished) {
      // Any failure other than a wrong secret refuses without a reply and is not counted by the
      // guard.
      if (!finished.error().Is(e2e::kErrWrongSecret)) {
        state_ = State::kRefused;
        return Step{.refused = finished.error()};
      }
      // For a pairing handshake the guard is null, so the pause is zero and the step carries no
      // paused_for.
      const Clock::duration pause = guard ? guard->Failed() : Clock::duration::zero();
      Step step = Refuse({.reason = e2e::Refused::Reason::kWrongSecret}, finished.error());
      if (pause > Clock::duration::zero()) step.paused_for = pause;
      return step;
    }
    if (guard) guard->Succeeded();
    if (!pairing_id_.empty()) trusted_->Used(pairing_id_);
    handshake_.reset();
    // The second part holds the channels; the first part is the confirmation sent back to the
    // viewer.
    channels_ = std::make_shared<e2e::RecordChannels>(finished->second);
    state_ = State::kEstablished;
    return Step{.reply = e2e::Encode(finished->first)};
  }
  state_ = State::kRefused;
  return Step{.refused = Error::New("e2e: a handshake message out of turn")};
}

}  // namespace qv::host
