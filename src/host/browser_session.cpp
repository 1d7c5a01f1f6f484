#include "host/browser_session.h"

#include "base/log.h"
#include "base/overloaded.h"
#include "net/websocket.h"
#include "protocol/viewer_message.h"

namespace qv::host {

BrowserSession::BrowserSession(std::unique_ptr<LanChannel> channel, const LanOptions& options,
                               const LanEnvironment& env, const Context& server_ctx)
    : conn_(std::move(channel)), opt_(options), env_(env), stream_(Context::WithCancel(server_ctx)) {
  // A view-only session has no injector and no input thread at all.
  if (opt_.allow_input) {
    injector_ = host::OpenInjectorOrStandIn(env.injector);
    // A failed send ends the reader by itself, so its result is not needed here.
    input_.emplace(*injector_, *env.clock, [this](const Error& err) { (void)SendInputError(err); });
  }
}

BrowserSession::~BrowserSession() {
  // Ends the reader's pending read; the threads are joined as members go.
  conn_->Close();
}

void BrowserSession::Run() {
  // The stream starts in the legacy protocol until the browser asks for more.
  commands_.TryPush(stream::Command{stream::ViewerJoin{}});
  reader_ = std::jthread([this] { Read(); });
  pinger_ = std::jthread([this](std::stop_token stop) { Ping(stop); });
  log::Printf("qvagent: controller connected from {}", conn_->RemoteAddress());

  auto result = stream::Run(
      stream_.first, commands_, opt_.stream, [this](std::string_view text) { return conn_->SendText(text); },
      [this](std::span<const uint8_t> frame) { return conn_->SendBinary(frame); }, {.capturer = env_.capturer});
  if (!result) log::Printf("stream stopped: {}", result.error());
  log::Line("qvagent: controller disconnected");
  conn_->Close();
  reader_.join();
  pinger_.request_stop();
}

Result<void> BrowserSession::SendInputError(const Error& err) {
  return conn_->SendText(protocol::Encode(protocol::InputError{err.message()}));
}

void BrowserSession::Read() {
  for (;;) {
    auto text = conn_->Read();
    if (!text) {
      // A record that does not open is worth a line; a close is not.
      if (!text.error().Is(net::kClosed)) log::Printf("qvagent: controller connection ended: {}", text.error());
      break;
    }
    auto message = protocol::DecodeViewerMessage(text->data);
    if (!message) continue;
    auto command = [&](stream::CommandMessage c) {
      if (commands_.TryPush(stream::Command{std::move(c)})) return true;
      conn_->Close();
      return false;
    };
    bool keep_reading = std::visit(
        Overloaded{
            [&](const protocol::LatencyPing& ping) {
              return conn_->SendText(protocol::Encode(protocol::LatencyPong{.seq = ping.seq})).has_value();
            },
            [&](const protocol::InputMessage& in) {
              if (!input_) return true;
              auto report = input_->Apply(in.event);
              return !report || SendInputError(*report).has_value();
            },
            [&](const protocol::StreamStart& m) { return command(stream::StreamStart{m.protocol, m.mode}); },
            [&](const protocol::StreamConfig& m) { return command(stream::StreamConfig{m.protocol, m.mode}); },
            [&](const protocol::FrameAck& m) { return command(stream::FrameAck{m.seq}); },
        },
        *message);
    if (!keep_reading) break;
  }
  if (input_) input_->Release();
  stream_.second();
}

void BrowserSession::Ping(std::stop_token stop) {
  std::unique_lock lock(ping_mu_);
  for (;;) {
    ping_wake_.wait_for(lock, stop, opt_.ping_interval, [] { return false; });
    if (stop.stop_requested() || !conn_->Ping()) return;
  }
}

}  // namespace qv::host
