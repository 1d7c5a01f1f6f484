// A long text typed on a real X server while the same viewer goes on pinging
// and acknowledging frames: typing must not hold up the connection.
// gtest comes before Xlib, whose macros (None, Bool) break its headers.
// clang-format off
#include <gtest/gtest.h>

#include <X11/Xlib.h>
// clang-format on

#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "host/lan_server.h"
#include "net/websocket.h"
#include "stream/frame.h"
#include "support/fake_capturer.h"
#include "support/lan_client.h"
#include "support/x_event_recorder.h"
#include "support/xvfb.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

constexpr char32_t kFirst = 0x4E00;
constexpr int kChars = 2000;

std::string DistinctCjk() {
  std::string utf8;
  for (char32_t c = kFirst; c < kFirst + kChars; ++c) AppendRune(utf8, c);
  return utf8;
}

bool IsText(const net::Message& m, std::string_view type) {
  auto j = m.kind == net::MessageKind::kText ? ParseJson(m.data) : Result<Json>(Fail("binary"));
  return j && j->is_object() && j->value("type", "") == type;
}

std::optional<stream::Header> DeltaHeader(const net::Message& m) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size());
  if (m.kind != net::MessageKind::kBinary || !stream::IsDelta(bytes)) return std::nullopt;
  auto header = stream::ParseHeader(bytes);
  return header ? std::optional(*header) : std::nullopt;
}

// 2,000 distinct characters need the ~19 spare key codes of Xvfb's keymap
// remapped about a hundred times, each no sooner than 250 ms after its last
// use: many seconds of typing, so the pong and the next frame, which do
// not wait for it, arrive before half of it (a client sees the last few
// characters a little after they were typed, so "before the end" would
// not tell waiting from not waiting).
TEST(LanTypingTest, ALongTextDoesNotHoldUpPingsAndFrames) {
  auto xvfb = test::Xvfb::Start(320, 200);
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test::XEventRecorder recorder((*xvfb)->display());
  ASSERT_TRUE(recorder.ok());

  test::CaptureCounts counts;
  LanEnvironment env;
  env.capturer = [&counts]() -> Result<std::unique_ptr<capture::Capturer>> {
    auto c = std::make_unique<test::FakeCapturer>(counts, 64, 48);
    c->change = [](int n, Image& img) { img.data()[(n % 48) * img.stride()] ^= 0xFF; };
    return std::unique_ptr<capture::Capturer>(std::move(c));
  };
  const std::string display = (*xvfb)->display();
  env.injector = [display] { return input::OpenInjector(display, test::kPatientClient); };
  LanServer server({.addr = "127.0.0.1:0", .stream = {.fps = 30}, .allow_input = true}, env);
  ASSERT_TRUE(server.Listen());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread serving([&server, ctx = ctx] { EXPECT_TRUE(server.Serve(ctx)); });
  // Ends serving however the test ends.
  struct StopServing {
    Context::CancelFunc cancel;
    std::thread& serving;
    ~StopServing() {
      cancel();
      serving.join();
    }
  } stop_serving{cancel, serving};

  net::DialOptions dial;
  dial.handshake_timeout = 5s;
  dial.headers.emplace_back("Origin", "http://" + server.Address());
  auto conn = test::ConnectLan("ws://" + server.Address() + "/ws", server.AccessKey(), dial);
  ASSERT_TRUE(conn) << conn.error().message();
  auto read_until = [&](const std::function<bool(const net::Message&)>& pred) -> std::optional<net::Message> {
    for (int i = 0; i < 500; ++i) {
      auto m = (*conn)->Read();
      if (!m) return std::nullopt;
      if (pred(*m)) return *m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE((*conn)->SendText(R"({"type":"stream-start","protocol":2,"mode":"balanced"})"));
  auto first = read_until([](const net::Message& m) { return DeltaHeader(m).has_value(); });
  ASSERT_TRUE(first);
  const uint32_t seq = DeltaHeader(*first)->seq;

  ASSERT_TRUE((*conn)->SendText(Json{{"t", "text"}, {"text", DistinctCjk()}}.dump()));
  ASSERT_TRUE((*conn)->SendText(R"({"type":"latency-ping","seq":1})"));
  ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"type":"frame-ack","seq":{}}})", seq)));
  auto typed_so_far = [&] { return recorder.Count() / 2; };  // a press and a release each
  auto pong = read_until([](const net::Message& m) { return IsText(m, "latency-pong"); });
  ASSERT_TRUE(pong);
  EXPECT_LT(typed_so_far(), static_cast<size_t>(kChars / 2)) << "the pong waited for the text";
  auto next = read_until([seq](const net::Message& m) {
    auto h = DeltaHeader(m);
    return h && h->seq == seq + 1;
  });
  ASSERT_TRUE(next);
  EXPECT_LT(typed_so_far(), static_cast<size_t>(kChars / 2)) << "the frame waited for the text";

  // A viewer that stops acknowledging is dropped, which would stop the
  // typing: acknowledge every frame until the connection closes.
  ASSERT_TRUE((*conn)->SendText(fmt::format(R"({{"type":"frame-ack","seq":{}}})", seq + 1)));
  std::jthread acknowledger([&conn] {
    while (auto m = (*conn)->Read()) {
      if (auto h = DeltaHeader(*m)) (void)(*conn)->SendText(fmt::format(R"({{"type":"frame-ack","seq":{}}})", h->seq));
    }
  });
  struct CloseFirst {
    host::LanChannel& conn;
    ~CloseFirst() { conn.Close(); }
  } close_first{**conn};

  // All of it arrives, in order.
  EXPECT_TRUE(recorder.WaitFor([](const std::vector<test::Seen>& s) { return s.size() >= 2 * kChars; }, 90s));
  std::vector<test::Seen> seen = recorder.Take();
  ASSERT_EQ(seen.size(), 2u * kChars);
  int wrong = 0;
  for (int k = 0; k < kChars; ++k) {
    const test::Seen& press = seen[2 * k];
    if (press.type != KeyPress || press.detail != (0x1000000 | (kFirst + k))) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qv::host
