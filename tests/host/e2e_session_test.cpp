/*
 * Drives E2eSession, the host side of the end-to-end handshake, against a real ViewerHandshake,
 * passing encoded messages straight between them as the relay would. Connect runs hello, share,
 * reply and confirm in that order and stops at the first refusal, so a test reads the last step
 * and, on success, the viewer's keys. Several sessions share one AccessGuard to show that wrong
 * passwords pause later handshakes, that refusals which are no password guess leave the count
 * alone, and that under a pairing ID the pairing secret is checked instead of the password.
 */
#include "host/e2e_session.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace qv::host {
namespace {

namespace e2e = protocol::e2e;
using std::chrono::minutes;

// Host and viewer bind to these same device and session IDs.
const e2e::Binding kBinding{.device_id = "123456789", .session_id = "0a0b"};
const e2e::Capabilities kCaps{.version = 1, .features = {"records"}};
constexpr const char* kPassword = "4815162342";

// The host's last step and, only when the handshake finished, the keys the viewer derived.
struct Attempt {
  E2eSession::Step last;
  std::optional<e2e::SessionKeys> viewer_keys;
};

// One viewer's handshake with `host`, as the relay would carry it.
Attempt Connect(E2eSession& host, std::span<const uint8_t> secret, std::string pairing = {}) {
  auto viewer = e2e::ViewerHandshake::Start(kBinding, secret, kCaps, std::move(pairing));
  EXPECT_TRUE(viewer);
  E2eSession::Step step = host.OnHandshake(e2e::Encode(viewer->hello()));
  // No reply, or a refusal, after the hello ends the attempt with no keys.
  if (!step.reply || step.refused) return {step};
  auto share = e2e::DecodeHandshake(*step.reply);
  // std::get throws if the host's answer to the hello is not a Share, so such an answer fails the
  // test.
  auto reply = viewer->OnShare(std::get<e2e::Share>(share.value()));
  EXPECT_TRUE(reply);
  step = host.OnHandshake(e2e::Encode(*reply));
  if (step.refused) return {step};
  // The host's answer to the reply must be a Confirm; Finish checks it and yields the viewer's
  // session keys.
  auto keys = viewer->Finish(std::get<e2e::Confirm>(e2e::DecodeHandshake(*step.reply).value()));
  EXPECT_TRUE(keys);
  return {step, std::move(*keys)};
}

// The password's bytes serve as the secret.
Attempt Connect(E2eSession& host, std::string_view password, std::string pairing = {}) {
  return Connect(host, AsBytes(password), std::move(pairing));
}

// Decodes the refusal the host sent back, so tests see the reason the viewer is told.
e2e::Refused RefusalOf(const E2eSession::Step& step) {
  return std::get<e2e::Refused>(e2e::DecodeHandshake(step.reply.value()).value());
}

TEST(E2eSessionTest, TheRightPasswordOpensRecordsBothWays) {
  test::ManualClock clock;
  AccessGuard guard(clock);
  E2eSession host(&guard, kBinding, kPassword, kCaps);
  Attempt a = Connect(host, kPassword);
  ASSERT_EQ(host.state(), E2eSession::State::kEstablished);
  ASSERT_TRUE(a.viewer_keys);
  ASSERT_TRUE(host.channels());
  e2e::RecordChannels& channels = *host.channels();

  Bytes sent;
  // Host to viewer: Seal hands the sealed record to the callback rather than returning it, and the
  // viewer's receiving keys for the relay channel must open it.
  auto sealed = channels.Seal(e2e::Channel::kRelay, e2e::PayloadKind::kBinary, AsBytes("frame"),
                              [&](std::span<const uint8_t> record) -> Result<void> {
                                sent.assign(record.begin(), record.end());
                                return {};
                              });
  ASSERT_TRUE(sealed);
  e2e::RecordOpener viewer_in(a.viewer_keys->Receiving(e2e::Channel::kRelay));
  auto frame = viewer_in.Open(sent);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->text(), "frame");

  // Viewer to host on the same channel; the second Open of the same record fails, so each record
  // is accepted once.
  e2e::RecordSealer viewer_out(a.viewer_keys->Sending(e2e::Channel::kRelay));
  const Bytes record = viewer_out.Seal(R"({"kind":"text"})");
  auto input = channels.Open(e2e::Channel::kRelay, record);
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(input->text(), R"({"kind":"text"})");
  EXPECT_FALSE(channels.Open(e2e::Channel::kRelay, record)) << "a replay";
}

TEST(E2eSessionTest, WrongPasswordsPauseHandshakesAndTheViewerIsToldWhy) {
  test::ManualClock clock;
  AccessGuard guard(clock);
  // A handshake begun before the pause and answered after it gets no guess.
  E2eSession begun(&guard, kBinding, kPassword, kCaps);
  auto late_viewer = e2e::ViewerHandshake::Start(kBinding, AsBytes(kPassword), kCaps);
  ASSERT_TRUE(late_viewer);
  const auto share = begun.OnHandshake(e2e::Encode(late_viewer->hello()));
  ASSERT_TRUE(share.reply);
  const auto late_reply = late_viewer->OnShare(std::get<e2e::Share>(e2e::DecodeHandshake(*share.reply).value()));
  ASSERT_TRUE(late_reply);
  // Each wrong password is a fresh session on the shared guard; only the fifth carries paused_for,
  // since four failures cost nothing.
  for (int i = 1; i <= 5; ++i) {
    E2eSession host(&guard, kBinding, kPassword, kCaps);
    Attempt a = Connect(host, "wrong");
    ASSERT_TRUE(a.last.refused) << i;
    EXPECT_TRUE(a.last.refused->Is(e2e::kErrWrongSecret)) << a.last.refused->message();
    EXPECT_EQ(RefusalOf(a.last).reason, e2e::Refused::Reason::kWrongSecret);
    EXPECT_EQ(host.state(), E2eSession::State::kRefused);
    EXPECT_EQ(a.last.paused_for.has_value(), i == 5) << i;
  }
  // Paused: even the right password is turned away, with the time to wait.
  E2eSession blocked(&guard, kBinding, kPassword, kCaps);
  Attempt b = Connect(blocked, kPassword);
  ASSERT_TRUE(b.last.refused);
  const e2e::Refused refusal = RefusalOf(b.last);
  EXPECT_EQ(refusal.reason, e2e::Refused::Reason::kBlocked);
  // The fifth failure started a one-minute pause, reported as 60 seconds.
  EXPECT_EQ(refusal.retry_after_seconds, 60);
  // The held reply is now refused as blocked, and the session has no channels.
  const auto late = begun.OnHandshake(e2e::Encode(*late_reply));
  ASSERT_TRUE(late.refused);
  EXPECT_EQ(RefusalOf(late).reason, e2e::Refused::Reason::kBlocked);
  EXPECT_FALSE(begun.channels());

  // Once the minute has passed, the right password is let through again.
  clock.Advance(minutes(1));
  E2eSession after(&guard, kBinding, kPassword, kCaps);
  EXPECT_TRUE(Connect(after, kPassword).viewer_keys);
  EXPECT_EQ(guard.Paused(), Clock::duration::zero());
}

TEST(E2eSessionTest, UnknownPairingsAndMessagesOutOfTurnEndTheChannelWithoutCounting) {
  test::ManualClock clock;
  AccessGuard guard(clock);
  E2eSession paired(&guard, kBinding, kPassword, kCaps);
  Attempt a = Connect(paired, kPassword, "pairing-7");
  ASSERT_TRUE(a.last.refused);
  EXPECT_EQ(RefusalOf(a.last).reason, e2e::Refused::Reason::kUnknownPairing);

  E2eSession early(&guard, kBinding, kPassword, kCaps);
  // A Reply arriving first, with no hello before it, is out of turn.
  const std::string reply = e2e::Encode(e2e::Reply{{}, kCaps, Bytes(e2e::kConfirmationSize)});
  EXPECT_TRUE(early.OnHandshake(reply).refused);
  EXPECT_EQ(early.state(), E2eSession::State::kRefused);
  EXPECT_FALSE(early.channels()) << "no keys without a confirmed handshake";

  E2eSession garbled(&guard, kBinding, kPassword, kCaps);
  // A hello without its fields fails to decode. The four Failed calls after it all return zero, so
  // none of these three refusals was counted.
  EXPECT_TRUE(garbled.OnHandshake("{\"type\":\"e2e_hello\"}").refused);
  // None of these was a password guess.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(guard.Failed(), Clock::duration::zero());
}

TEST(E2eSessionTest, ATrustedViewerProvesItsPairingSecretWhilePasswordsArePaused) {
  test::ManualClock clock;
  AccessGuard guard(clock);
  // Add returns a pairing with the id and secret used below.
  TrustedViewers trusted({}, nullptr);
  auto pairing = trusted.Add("办公室电脑");
  ASSERT_TRUE(pairing);
  // Five wrong passwords start the password pause.
  for (int i = 0; i < 5; ++i) {
    E2eSession host(&guard, kBinding, kPassword, kCaps, &trusted);
    Connect(host, "wrong");
  }
  const auto paused = guard.Paused();
  ASSERT_GT(paused, Clock::duration::zero());

  E2eSession host(&guard, kBinding, kPassword, kCaps, &trusted);
  // The pairing secret under its ID is accepted despite the pause, and the session records which
  // pairing connected.
  EXPECT_TRUE(Connect(host, pairing->secret, pairing->id).viewer_keys);
  EXPECT_EQ(host.pairing_id(), pairing->id);

  // Under a pairing ID only its secret counts, and a wrong one is no password guess.
  const Bytes other(pairing->secret.size(), 1);
  for (std::span<const uint8_t> wrong : {std::span<const uint8_t>(other), AsBytes(std::string_view(kPassword))}) {
    E2eSession refused(&guard, kBinding, kPassword, kCaps, &trusted);
    Attempt a = Connect(refused, wrong, pairing->id);
    ASSERT_TRUE(a.last.refused);
    EXPECT_EQ(RefusalOf(a.last).reason, e2e::Refused::Reason::kWrongSecret);
    EXPECT_FALSE(a.last.paused_for);
  }
  EXPECT_EQ(guard.Paused(), paused);

  // Once removed, the same ID and secret are an unknown pairing.
  ASSERT_TRUE(trusted.Remove(pairing->id));
  E2eSession removed(&guard, kBinding, kPassword, kCaps, &trusted);
  Attempt a = Connect(removed, pairing->secret, pairing->id);
  ASSERT_TRUE(a.last.refused);
  EXPECT_EQ(RefusalOf(a.last).reason, e2e::Refused::Reason::kUnknownPairing);
}

}  // namespace
}  // namespace qv::host
