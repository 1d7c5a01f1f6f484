/*
 * Admits a LAN browser by running the host's half of the end-to-end handshake, then wraps its
 * connection so every message is sealed or opened as a record on the relay channel. Accept feeds
 * each text message to an E2eSession, sends its replies and stops on an established session, a
 * refusal or a read error. A clock alarm closes the connection if the key is not proven in time,
 * and `admit` decides whether an established browser may take the controller place.
 */
#include "host/lan_channel.h"

#include <atomic>

#include "base/encoding.h"
#include "host/e2e_session.h"

namespace qv::host {

namespace e2e = protocol::e2e;

e2e::Binding LanBinding() {
  return e2e::Binding{.device_id = std::string(kLanBindingLabel), .session_id = std::string(kLanBindingLabel)};
}

Result<std::unique_ptr<LanChannel>> LanChannel::Accept(std::shared_ptr<net::Connection> conn, std::string key,
                                                       const std::function<bool()>& admit, Clock& clock,
                                                       std::chrono::milliseconds limit) {
  // A browser that stalls mid-handshake is cut off, so it cannot hold the
  // handler for long. The alarm keeps neither the connection nor a thread;
  // on a failed handshake it closes a connection already closed.
  auto proven = std::make_shared<std::atomic<bool>>(false);
  // The alarm holds only a weak pointer and the shared flag, so it neither keeps the connection
  // alive nor acts once the key is proven.
  clock.At(clock.Now() + limit, [weak = std::weak_ptr<net::Connection>(conn), proven] {
    if (*proven) return;
    if (auto c = weak.lock()) c->Close(1008, "handshake timed out");
  });
  E2eSession session(nullptr, LanBinding(), std::move(key), e2e::Capabilities{});
  for (;;) {
    auto message = conn->Read();
    if (!message) return Fail(Error::Wrap("lan: handshake", message.error()));
    if (message->kind != net::MessageKind::kText) {
      return Fail("lan: handshake: a binary message before the key was proven");
    }
    E2eSession::Step step = session.OnHandshake(message->data);
    // The final reply is held back until admit has agreed, so a refused browser gets the busy
    // refusal instead of an established session.
    if (session.state() == E2eSession::State::kEstablished) {
      *proven = true;  // waiting for the slot is bounded by itself
      if (!admit()) {
        (void)conn->SendText(e2e::Encode(e2e::Refused{.reason = e2e::Refused::Reason::kBusy}));
        conn->Close();
        return Fail("lan: another controller is connected");
      }
      if (auto sent = conn->SendText(*step.reply); !sent) return Fail(Error::Wrap("lan: handshake", sent.error()));
      return std::make_unique<LanChannel>(std::move(conn), session.channels());
    }
    if (step.reply) {
      if (auto sent = conn->SendText(*step.reply); !sent) return Fail(Error::Wrap("lan: handshake", sent.error()));
    }
    // Any reply is sent before closing, so the browser learns why it was refused.
    if (step.refused) {
      conn->Close();
      return Fail(Error::Wrap("lan: handshake refused", *step.refused));
    }
  }
}

LanChannel::LanChannel(std::shared_ptr<net::Connection> conn, std::shared_ptr<e2e::RecordChannels> records)
    : conn_(std::move(conn)), records_(std::move(records)) {}

Result<net::Message> LanChannel::Read() {
  auto message = conn_->Read();
  if (!message) return Fail(message.error());
  // After the handshake only binary records are accepted; a text frame ends the channel.
  if (message->kind != net::MessageKind::kBinary) return Fail("lan: a message outside the channel's records");
  auto opened = records_->Open(e2e::Channel::kRelay, AsBytes(message->data));
  if (!opened) return Fail(opened.error());
  // The opened payload's kind becomes the message kind, so callers see the same shape as on a
  // plain connection.
  return net::Message{
      .kind = opened->kind == e2e::PayloadKind::kText ? net::MessageKind::kText : net::MessageKind::kBinary,
      .data = std::string(opened->text())};
}

Result<void> LanChannel::Seal(e2e::PayloadKind kind, std::span<const uint8_t> payload) {
  // Each sealed record goes out as one binary frame through the callback.
  return records_->Seal(e2e::Channel::kRelay, kind, payload,
                        [this](std::span<const uint8_t> record) { return conn_->SendBinary(record); });
}

Result<void> LanChannel::SendText(std::string_view text) { return Seal(e2e::PayloadKind::kText, AsBytes(text)); }

Result<void> LanChannel::SendBinary(std::span<const uint8_t> data) { return Seal(e2e::PayloadKind::kBinary, data); }

}  // namespace qv::host
