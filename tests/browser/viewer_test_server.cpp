// Serves the embedded viewer on 127.0.0.1 and lets a browser test script the
// host side of "/ws" over standard input and output, once the page has
// proven the access key "scripted" in the LAN handshake:
//   out: "listening <port>", "connected", "recv <text message>", "closed <error>"
//   in:  "whole <seq>", "rect <seq>", "legacy", "bad-width", "quit"
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "host/lan_channel.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "webassets/webassets.h"

namespace {

using qv::Bytes;

// Size of the whole-frame pattern. The "rect" command covers its bottom-right quadrant with a
// 32x24 patch placed at (32, 24).
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Both the WebSocket handler thread and the command loop report here, so whole lines are
// serialised under out_mu. std::endl flushes, so the test script sees each line at once.
std::mutex out_mu;
void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

struct Rgb {
  uint8_t r, g, b;
};

// Quadrants red, green / blue, white; the browser test checks these colours.
Bytes Pattern(int w, int h, std::optional<Rgb> fill = std::nullopt) {
  // Tightly packed RGB, 3 bytes per pixel with no row padding, which matches the pitch 0 given to
  // tjCompress2. For 64x48, the red quadrant is x < 32 and y < 24.
  Bytes px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = fill ? *fill
                   : (y < h / 2 ? (x < w / 2 ? Rgb{255, 0, 0} : Rgb{0, 255, 0})
                                : (x < w / 2 ? Rgb{0, 0, 255} : Rgb{255, 255, 255}));
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  return px;
}

Bytes Jpeg(const Bytes& rgb, int w, int h) {
  // Quality 95 with 4:4:4 subsampling keeps chroma at full resolution. Any failure prints an error
  // line and ends the process.
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0) != 0) {
    Say(std::string("error jpeg: ") + tjGetErrorStr2(tj));
    std::exit(1);
  }
  // The bytes are copied out before tjFree releases turbojpeg's buffer.
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Appends v big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void Put32(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes Frame(uint32_t seq, uint32_t fw, uint32_t fh, uint32_t x, uint32_t y, uint32_t rw, uint32_t rh,
            const Bytes& jpeg) {
  // The header is the four bytes QVD2, then nine big-endian 32-bit fields (sequence, frame width
  // and height, the rectangle's x, y, width and height, then 3 and 5), then the JPEG.
  Bytes b = {'Q', 'V', 'D', '2'};
  for (uint32_t v : {seq, fw, fh, x, y, rw, rh, 3u, 5u}) Put32(b, v);
  b.insert(b.end(), jpeg.begin(), jpeg.end());
  return b;
}

// The channel Send writes to. It is set by the /ws handler after a successful handshake and
// cleared before shutdown.
std::mutex conn_mu;
std::shared_ptr<qv::host::LanChannel> current;

void Send(qv::net::MessageKind kind, const Bytes& data) {
  std::shared_ptr<qv::host::LanChannel> conn;
  {
    std::lock_guard lock(conn_mu);
    conn = current;
  }
  if (!conn) return Say("error no connection");
  auto r = kind == qv::net::MessageKind::kText
               ? conn->SendText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))
               : conn->SendBinary(data);
  if (!r) Say("error send: " + r.error().message());
}

}  // namespace

int main() {
  qv::net::HttpServer server;
  server.Handle("/viewer.js", [](const qv::net::HttpRequest&) {
    return qv::net::HttpResponse{200, "text/javascript; charset=utf-8", std::string(qv::web::ViewerScript())};
  });
  server.Handle("/e2e.js", [](const qv::net::HttpRequest&) {
    return qv::net::HttpResponse{200, "text/javascript; charset=utf-8", std::string(qv::web::E2eScript())};
  });
  server.HandleDefault([](const qv::net::HttpRequest&) {
    return qv::net::HttpResponse{200, "text/html; charset=utf-8", std::string(qv::web::ViewerPage())};
  });
  // Runs for each /ws connection and replaces current, so commands go to the most recently
  // accepted page.
  server.HandleWebSocket("/ws", [](qv::net::WebSocketRequest& req) {
    qv::net::AcceptOptions options;
    options.connection.read_message_max = 16384;
    auto accepted = req.Accept(options);
    if (!accepted) return Say("error accept: " + accepted.error().message());
    std::shared_ptr<qv::host::LanChannel> conn = nullptr;
    auto channel = qv::host::LanChannel::Accept(
        std::move(*accepted), "scripted", [] { return true; }, qv::Clock::Steady(), std::chrono::seconds(10));
    // A refused handshake is reported as a "refused" line and leaves current unchanged.
    if (!channel) return Say("refused " + channel.error().message());
    conn = std::move(*channel);
    {
      std::lock_guard lock(conn_mu);
      current = conn;
    }
    Say("connected");
    // Holds the handler until Read fails, echoing text messages only; binary messages are read and
    // ignored.
    for (;;) {
      auto msg = conn->Read();
      if (!msg) return Say("closed " + msg.error().message());
      if (msg->kind == qv::net::MessageKind::kText) Say("recv " + msg->data);
    }
  });
  // Port 0 lets the system choose a free port, which is reported on the "listening" line.
  if (auto r = server.Listen("127.0.0.1:0"); !r) {
    Say("error " + r.error().message());
    return 1;
  }
  auto [ctx, cancel] = qv::Context::WithCancel(qv::Context::Background());
  // Serve runs on its own thread so main can read commands; cancel() later ends it.
  std::thread serving([&, ctx = ctx] { (void)server.Serve(ctx); });
  Say("listening " + std::to_string(server.Port()));

  const Bytes whole = Jpeg(Pattern(kWidth, kHeight), kWidth, kHeight);
  const Bytes magenta = Jpeg(Pattern(32, 24, Rgb{255, 0, 255}), 32, 24);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    uint32_t seq = 0;
    in >> cmd >> seq;
    if (cmd == "whole") {
      Send(qv::net::MessageKind::kBinary, Frame(seq, kWidth, kHeight, 0, 0, kWidth, kHeight, whole));
    } else if (cmd == "rect") {
      Send(qv::net::MessageKind::kBinary, Frame(seq, kWidth, kHeight, 32, 24, 32, 24, magenta));
    } else if (cmd == "legacy") {
      // legacy sends a JSON text message followed by the bare JPEG, with no QVD2 header.
      std::string meta = R"({"type":"meta","w":32,"h":16})";
      Send(qv::net::MessageKind::kText, Bytes(meta.begin(), meta.end()));
      Send(qv::net::MessageKind::kBinary, whole);
    } else if (cmd == "bad-width") {
      // Declares a frame width of 40000, which the 64x48 rectangle and JPEG do not match.
      Send(qv::net::MessageKind::kBinary, Frame(seq, 40000, kHeight, 0, 0, kWidth, kHeight, whole));
    } else if (cmd == "quit") {
      break;
    }
    Say("done " + cmd);
  }
  {
    // current is cleared first so no later Send reaches the channel; then the server is cancelled
    // and its thread joined.
    std::lock_guard lock(conn_mu);
    current.reset();
  }
  cancel();
  serving.join();
  return 0;
}
