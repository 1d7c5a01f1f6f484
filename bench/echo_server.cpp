#include "echo_server.h"

#include <cstdio>
#include <span>

#include "base/context.h"
#include "net/http_server.h"

namespace qv::bench {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void Serve(const std::function<void(uint16_t)>& ready) {
  net::HttpServer server;
  server.HandleWebSocketEvents("/events", [](net::WebSocketUpgrade& up) {
    net::AcceptOptions options;
    options.connection.read_message_max = 4 << 20;
    options.connection.send_queue_max = 16 << 20;
    auto conn = up.Accept(options);
    if (!conn) return;
    std::weak_ptr<net::EventConnection> weak = *conn;
    (*conn)->Start({
        .on_message =
            [weak](net::Message m) {
              auto c = weak.lock();
              if (!c) return;
              if (m.kind == net::MessageKind::kText) {
                c->SendText(std::move(m.data));
              } else {
                c->SendBinary(std::make_shared<const std::string>(std::move(m.data)));
              }
            },
        .on_close = [keep = *conn](const Error&) {},
    });
  });
  server.HandleWebSocket("/blocking", [](net::WebSocketRequest& req) {
    net::AcceptOptions options;
    options.connection.read_message_max = 4 << 20;
    auto conn = req.Accept(options);
    if (!conn) return;
    for (;;) {
      auto m = (*conn)->Read();
      if (!m || !(*conn)->Send(m->kind, Bytes(m->data))) return;
    }
  });
  if (auto r = server.Listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "echo server: %s\n", r.error().message().c_str());
    return;
  }
  ready(server.Port());
  (void)server.Serve(Context::Background());
}

}  // namespace

Result<std::unique_ptr<ServerChild>> StartEchoServer() { return ServerChild::Fork(Serve); }

}  // namespace qv::bench
