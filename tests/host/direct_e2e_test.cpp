// The direct route end to end: our qvrelay on loopback, the real headless
// qvagent on a private Xvfb, and a viewer of our own that joins through the
// service, offers a WebRTC peer, selects the direct route, receives frames
// over the media channel and, when its peer is cut mid-stream, gets the
// relay route back without the session ending.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "net/websocket.h"
#include "peertransport/webrtc_peer.h"
#include "protocol/relay_messages.h"
#include "support/child_process.h"
#include "support/random_drawing.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qv::host::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<uint32_t> FrameSeq(std::string_view f) {
  if (f.size() < 40 || f.substr(0, 4) != "QVD2") return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + 4;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The viewer's end: its WebSocket to the service and, once offered, its peer.
// Every frame is acknowledged on the route it came by, so the stream goes on.
class TestViewer {
 public:
  explicit TestViewer(std::shared_ptr<net::Connection> ws) : ws_(std::move(ws)) {
    reader_ = std::jthread([this] { ReadLoop(); });
  }
  ~TestViewer() {
    if (peer_) peer_->Close();
    ws_->Close();
  }

  void Send(const std::string& json) { ASSERT_TRUE(ws_->SendText(json)); }

  // The next service message of type T, drawing on the screen while waiting
  // so that the host always has something to send.
  template <typename T>
  std::optional<T> Expect(qv::test::RandomDrawing& drawing, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (Clock::now() < deadline) {
      while (!messages_.empty()) {
        auto m = std::move(messages_.front());
        messages_.pop_front();
        if (auto* t = std::get_if<T>(&m)) return *t;
      }
      lock.unlock();
      drawing.Step();
      lock.lock();
      cv_.wait_for(lock, 50ms);
    }
    return std::nullopt;
  }

  // Waits until `n` more frames have come by `route` (true: direct).
  bool ExpectFrames(bool direct, int n, qv::test::RandomDrawing& drawing, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mu_);
    const int target = (direct ? direct_frames_ : relay_frames_) + n;
    while ((direct ? direct_frames_ : relay_frames_) < target) {
      if (Clock::now() >= deadline) return false;
      lock.unlock();
      drawing.Step();
      lock.lock();
      cv_.wait_for(lock, 50ms);
    }
    return true;
  }

  Result<void> StartPeer(const std::string& session_id) {
    peertransport::Options o;
    o.allow_loopback = true;
    o.on_frame = [this, session_id](std::vector<uint8_t> f) {
      auto seq = FrameSeq({reinterpret_cast<const char*>(f.data()), f.size()});
      {
        std::lock_guard lock(mu_);
        if (seq)
          ++direct_frames_;
        else
          ++bad_frames_;
      }
      cv_.notify_all();
      if (seq && *seq != 0) (void)peer_->SendControl(AsBytes(protocol::Encode(protocol::FrameAck{*seq, session_id})));
    };
    o.on_ready = [this] { Note([&] { peer_ready_ = true; }); };
    o.on_control = [this](std::string m) { Note([&] { controls_.push_back(std::move(m)); }); };
    o.on_failure = [this](const Error& e) { Note([&] { peer_failures_.push_back(e.message()); }); };
    auto made = peertransport::NewPeer(true, std::move(o));
    if (!made) return Fail(made.error());
    peer_ = *made;
    return {};
  }

  // Waits for a control-channel message containing `text`.
  bool ExpectControl(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& m : controls_) {
        if (m.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  bool PeerReady(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return peer_ready_; });
  }

  peertransport::Peer& peer() { return *peer_; }
  int BadFrames() {
    std::lock_guard lock(mu_);
    return bad_frames_;
  }
  std::vector<std::string> PeerFailures() {
    std::lock_guard lock(mu_);
    return peer_failures_;
  }
  bool SocketOpen() {
    std::lock_guard lock(mu_);
    return !socket_closed_;
  }

 private:
  void Note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }

  void ReadLoop() {
    for (;;) {
      auto m = ws_->Read();
      if (!m) break;
      if (m->kind == net::MessageKind::kBinary) {
        auto seq = FrameSeq(m->data);
        Note([&] { seq ? ++relay_frames_ : ++bad_frames_; });
        if (seq && *seq != 0) (void)ws_->SendText(protocol::Encode(protocol::FrameAck{*seq, ""}));
        continue;
      }
      if (auto d = protocol::DecodeMessage(m->data)) Note([&] { messages_.push_back(std::move(*d)); });
    }
    Note([&] { socket_closed_ = true; });
  }

  std::shared_ptr<net::Connection> ws_;
  std::shared_ptr<peertransport::Peer> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<protocol::Message> messages_;
  int relay_frames_ = 0, direct_frames_ = 0, bad_frames_ = 0;
  bool peer_ready_ = false, socket_closed_ = false;
  std::vector<std::string> peer_failures_;
  std::vector<std::string> controls_;
  std::jthread reader_;  // last, so it ends before the rest goes
};

TEST(DirectRoute, FramesGoOverThePeerAndFallBackToTheRelayWhenItIsCut) {
  qv::test::TempDir dir;
  auto xvfb = qv::test::Xvfb::Start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  qv::test::RandomDrawing drawing((*xvfb)->display(), 15);
  ASSERT_TRUE(drawing.ok());
  // The host's children see the private display and a scratch home.
  setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("QV_PEER_LOOPBACK", "1", 1);

  auto relay = qv::test::ChildProcess::Start(QVRELAY_PATH, {"-addr", "127.0.0.1:0", "-db", dir / "relay.db"});
  ASSERT_TRUE(relay) << relay.error().message();
  auto listening = (*relay)->WaitForLine("qvrelay: listening on 127.0.0.1:", 30s);
  ASSERT_TRUE(listening) << listening.error().message();
  const std::string port = listening->substr(listening->rfind(':') + 1);
  const std::string password = "40318275";
  auto agent =
      qv::test::ChildProcess::Start(QVAGENT_PATH, {"-headless", "-e2e=false", "-server", "http://127.0.0.1:" + port,
                                                   "-config", dir / "config.json", "-password", password});
  ASSERT_TRUE(agent) << agent.error().message();
  auto id_line = (*agent)->WaitForLine("relay: 设备 ID = ", 30s);
  ASSERT_TRUE(id_line) << id_line.error().message();
  const std::string device_id = id_line->substr(id_line->find(" = ") + 3);

  auto ws = net::Dial(Context::Background(), "ws://127.0.0.1:" + port + "/ws/viewer");
  ASSERT_TRUE(ws) << ws.error().message();
  TestViewer viewer(*ws);
  viewer.Send(protocol::Encode(protocol::Join{device_id, password, protocol::kProtocolVersion, "balanced", true, true}));
  auto ready = viewer.Expect<protocol::Ready>(drawing);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->p2p) << "the service offers no direct route";
  const std::string session = ready->session_id;

  // Offer; the host answers (it gives up on its answer after 5 s, so an
  // answer at all came within that).
  ASSERT_TRUE(viewer.StartPeer(session));
  auto offer = viewer.peer().Offer(Context::Background());
  ASSERT_TRUE(offer) << offer.error().message();
  viewer.Send(protocol::Encode(protocol::P2pOffer{session, *offer}));
  auto answer = viewer.Expect<protocol::P2pAnswer>(drawing, 30s);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(viewer.peer().AcceptAnswer(answer->data));
  ASSERT_TRUE(viewer.PeerReady(10s));

  viewer.Send(protocol::Encode(protocol::RouteSelect{protocol::Route::kDirect, session}));
  auto direct = viewer.Expect<protocol::RouteReady>(drawing);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (protocol::RouteReady{session, protocol::Route::kDirect}));
  ASSERT_TRUE(viewer.ExpectFrames(true, 5, drawing)) << "no frames over the media channel";
  ASSERT_TRUE((*agent)->WaitForLine("transport: direct", 30s));

  // A latency probe over the control channel is answered there.
  ASSERT_TRUE(viewer.peer().SendControl(AsBytes(protocol::Encode(protocol::LatencyPing{7, session}))));
  EXPECT_TRUE(viewer.ExpectControl("\"latency-pong\"", 30s));

  // Cut mid-stream: the host falls back to the relay and the session goes on.
  viewer.peer().Close();
  auto back = viewer.Expect<protocol::RouteReady>(drawing, 20s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (protocol::RouteReady{session, protocol::Route::kRelay}));
  EXPECT_TRUE((*agent)->WaitForLine("P2P failed, using relay: ", 30s));
  ASSERT_TRUE(viewer.ExpectFrames(false, 3, drawing)) << "no frames through the relay after the fallback";
  EXPECT_TRUE(viewer.SocketOpen());
  EXPECT_EQ(viewer.BadFrames(), 0);
  EXPECT_TRUE(viewer.PeerFailures().empty());
}

}  // namespace
}  // namespace qv::host::test
