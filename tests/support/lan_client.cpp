/*
 * Plays the viewer's side of the end-to-end handshake over an open connection. It sends the hello
 * built from the access key, answers each Share with the handshake's reply, and on Confirm turns
 * the derived keys into record channels wrapped with the connection in a LanChannel. A Refused
 * message ends the attempt with a readable reason. Any other message, a binary frame, or a read or
 * send failure ends it with an error.
 */
#include "support/lan_client.h"

#include "base/encoding.h"
#include "protocol/e2e_handshake.h"

namespace qv::test {

namespace e2e = protocol::e2e;

namespace {

// The host's next handshake message.
Result<e2e::HandshakeMessage> ReadHandshake(net::Connection& conn) {
  auto message = conn.Read();
  if (!message) return Fail(Error::Wrap("lan: handshake", message.error()));
  // Handshake messages are decoded from text frames only, so binary data is refused before
  // decoding.
  if (message->kind != net::MessageKind::kText) return Fail("lan: handshake: binary message");
  return e2e::DecodeHandshake(message->data);
}

std::string_view ReasonText(e2e::Refused::Reason reason) {
  switch (reason) {
    case e2e::Refused::Reason::kWrongSecret:
      return "wrong key";
    case e2e::Refused::Reason::kBlocked:
      return "paused";
    case e2e::Refused::Reason::kUnknownPairing:
      return "unknown pairing";
    case e2e::Refused::Reason::kBusy:
      return "busy";
  }
  // Reached only for a reason value outside the four cases above.
  return "unknown";
}

}  // namespace

Result<std::unique_ptr<host::LanChannel>> ConnectLan(const std::string& url, std::string_view key,
                                                     const net::DialOptions& options) {
  auto conn = net::Dial(Context::Background(), url, options);
  if (!conn) return Fail(conn.error());
  return JoinLan(std::move(*conn), key);
}

Result<std::unique_ptr<host::LanChannel>> JoinLan(std::shared_ptr<net::Connection> conn, std::string_view key) {
  auto handshake = e2e::ViewerHandshake::Start(host::LanBinding(), AsBytes(key), e2e::Capabilities{});
  if (!handshake) return Fail(handshake.error());
  if (auto sent = conn->SendText(e2e::Encode(handshake->hello())); !sent) return Fail(sent.error());
  // Each pass reads one message, and only a Share keeps the loop going, once its reply has been
  // sent.
  for (;;) {
    auto message = ReadHandshake(*conn);
    if (!message) return Fail(message.error());
    if (const auto* share = std::get_if<e2e::Share>(&*message)) {
      auto reply = handshake->OnShare(*share);
      if (!reply) return Fail(reply.error());
      if (auto sent = conn->SendText(e2e::Encode(*reply)); !sent) return Fail(sent.error());
    } else if (const auto* confirm = std::get_if<e2e::Confirm>(&*message)) {
      auto keys = handshake->Finish(*confirm);
      if (!keys) return Fail(keys.error());
      return std::make_unique<host::LanChannel>(std::move(conn), std::make_shared<e2e::RecordChannels>(*keys));
    } else if (const auto* refused = std::get_if<e2e::Refused>(&*message)) {
      return Fail(Error::Format("lan: refused: {}", ReasonText(refused->reason)));
    } else {
      return Fail("lan: handshake: a message out of turn");
    }
  }
}

}  // namespace qv::test
