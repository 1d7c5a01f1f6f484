/*
 * Drives a viewer Session against a scripted relay on loopback, where each test plays the
 * service's part by hand, and against fake peers that write what they send into a shared journal.
 * ClientTest wires every session callback into vectors guarded by one mutex and condition
 * variable. A manual clock replaces real time, so pings, metrics and the direct-route timeout fire
 * only when the test moves it. Start runs the session on another thread and returns the service's
 * side of the connection; Sync and Admit wait for a marker the session reports, which ties the
 * test's steps to the loop.
 */
#include "viewer/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/queue.h"
#include "viewer/test_frames.h"
#include "net/http_server.h"
#include "protocol/relay_messages.h"
#include "support/manual_clock.h"
#include "support/fake_peer.h"
#include "support/silent_socket.h"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using namespace test_frames;

// The session ID Admit hands out by default; route-ready and p2p messages are matched against it.
const std::string kSession = "00112233445566778899aabbccddeeff0011223344556677";

// One viewer connection as the service sees it.
struct Link {
  // The service's end of the viewer's WebSocket.
  std::shared_ptr<net::Connection> conn;
  // The parsed first message the viewer sent.
  Json join;
  // Every later message; the handler thread fills it and closes it when the connection ends, which
  // ends Expect's loop.
  BoundedQueue<net::Message> received{4096};

  void Send(const Json& j) { ASSERT_TRUE(conn->SendText(j.dump())); }
  void SendFrame(const Bytes& frame) { ASSERT_TRUE(conn->SendBinary(frame)); }

  // The next text message of `type`; the ones before it go to `skipped`.
  Json Expect(const std::string& type, std::vector<Json>* skipped = nullptr) {
    // Waits at most 10 s overall; binary messages are passed over and never reach skipped.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    while (auto m = received.Pop(ctx)) {
      if (m->kind != net::MessageKind::kText) continue;
      Json j = Json::parse(m->data);
      if (j.value("type", "") == type) {
        cancel();
        return j;
      }
      if (skipped) skipped->push_back(j);
    }
    cancel();
    ADD_FAILURE() << "no " << type << " message";
    return {};
  }
};

// A relay service on 127.0.0.1 whose viewer endpoint hands each connection,
// with its join message, to the test, which plays the service's part.
class ScriptedRelay {
 public:
  // Each connection's handler runs for as long as that connection lasts: it publishes the link
  // once the join message is read, then keeps reading into received.
  ScriptedRelay() {
    server_.HandleWebSocket(std::string(protocol::kViewerPath), [this](net::WebSocketRequest& req) {
      auto conn = req.Accept();
      if (!conn) return;
      auto link = std::make_shared<Link>();
      link->conn = *conn;
      auto first = link->conn->Read();
      if (!first) return;
      link->join = Json::parse(first->data);
      links_.TryPush(link);
      while (auto m = link->conn->Read()) link->received.TryPush(std::move(*m));
      link->received.Close();
    });
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    // Serves until the context is cancelled in the destructor.
    thread_ = std::thread([this, ctx = ctx_.first] { (void)server_.Serve(ctx); });
  }
  ~ScriptedRelay() {
    // Cancelling first lets Serve return, so the join below does not block.
    ctx_.second();
    thread_.join();
  }

  std::string Address() const { return server_.Address(); }
  std::shared_ptr<Link> Next() {
    // Returns nullptr after 10 s without a connection, so callers ASSERT on the result.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto link = links_.Pop(ctx);
    cancel();
    if (!link) ADD_FAILURE() << "the viewer did not connect";
    return link.value_or(nullptr);
  }

 private:
  BoundedQueue<std::shared_ptr<Link>> links_{8};
  std::pair<Context, Context::CancelFunc> ctx_ = Context::WithCancel(Context::Background());
  net::HttpServer server_;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Peers are numbered by creation order, so the first is peer1, as the journal strings expect;
  // the viewer is expected always to create the offer.
  void SetUp() override {
    opt_.server_url = "http://" + relay_.Address();
    opt_.device_id = "123456789";
    opt_.password = "secret12";
    opt_.clock = &clock_;
    opt_.on_status = [this](SessionStatus s) { Record([&] { statuses_.push_back(s); }); };
    opt_.on_state = [this](bool, int n) { Record([&] { states_.push_back(n); }); };
    opt_.on_metrics = [this](const Metrics& m) { Record([&] { metrics_.push_back(m); }); };
    opt_.on_frame = [this](const Frame& f) { Record([&] { dirty_.push_back(f.dirty); }); };
    opt_.peers = [this](bool creates, peertransport::Options o) -> Result<std::shared_ptr<peertransport::Peer>> {
      EXPECT_TRUE(creates);
      std::lock_guard lock(mu_);
      auto peer = std::make_shared<test::FakePeer>(static_cast<int>(peers_.size()) + 1, std::move(o), journal_);
      peers_.push_back(peer);
      return std::shared_ptr<peertransport::Peer>(peer);
    };
  }
  void TearDown() override {
    // Close comes first so that Run can return; run_ is checked because some tests never start it
    // or have already taken its result.
    if (client_) client_->Close();
    if (run_.valid()) (void)Finish();
  }

  std::shared_ptr<Link> Start() {
    client_ = std::make_unique<Session>(Context::Background(), opt_);
    run_ = std::async(std::launch::async, [this] { return client_->Run(); });
    return relay_.Next();
  }
  // Run's result; fails the test if it takes more than 20 s.
  Result<void> Finish() {
    // On timeout it closes the session, and get then blocks until Run returns.
    if (run_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not end";
      client_->Close();
    }
    return run_.get();
  }

  // Returns once the session loop has handled everything sent before: it
  // reports a "session-state" with a count no other step uses.
  void Sync(Link& link) {
    // Counts start at 1001 and grow with each call, so a marker from an earlier Sync cannot
    // satisfy this wait; because the session handles messages in order, seeing the count means
    // everything sent before it was handled.
    const int n = ++sync_count_ + 1000;
    link.Send({{"type", "session-state"}, {"connections", n}, {"controlling", true}});
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return std::find(states_.begin(), states_.end(), n) != states_.end(); }))
        << "the session did not catch up";
  }
  // Moves the clock and lets the loop see it.
  void Advance(Link& link, std::chrono::milliseconds d) {
    // The clock moves before the marker is sent, so the tests that read metrics right after rely
    // on the loop having seen the new time.
    clock_.Advance(d);
    Sync(link);
  }

  void Record(const std::function<void()>& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::vector<SessionStatus> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  Metrics LastMetrics() {
    std::lock_guard lock(mu_);
    return metrics_.empty() ? Metrics{} : metrics_.back();
  }
  std::shared_ptr<test::FakePeer> Peer(size_t n) {
    std::lock_guard lock(mu_);
    // n is 1-based; null when that peer has not been created yet.
    return n <= peers_.size() ? peers_[n - 1] : nullptr;
  }
  size_t PeerCount() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }
  // A "ready" admitting the viewer, handled before the test goes on.
  void Admit(Link& link, bool p2p, const std::string& session = kSession) {
    // The p2p flag is the service's permission; the session also needs its own option to try a
    // direct route.
    link.Send({{"type", "ready"}, {"sessionId", session}, {"p2p", p2p}});
    Sync(link);
  }

  ScriptedRelay relay_;
  test::ManualClock clock_;
  Options opt_;
  std::unique_ptr<Session> client_;
  std::future<Result<void>> run_;
  test::Journal journal_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionStatus> statuses_;
  std::vector<int> states_;
  std::vector<Metrics> metrics_;
  std::vector<Rect> dirty_;
  std::vector<std::shared_ptr<test::FakePeer>> peers_;
  int sync_count_ = 0;
};

TEST_F(ClientTest, JoinsOverTheRelayAndAcknowledgesNumberedFrames) {
  // The path, query and fragment are dropped: the connection still reaches the viewer endpoint,
  // the only one the relay serves.
  opt_.server_url = "http://" + relay_.Address() + "/some/path?x=1#frag";
  opt_.disable_p2p = true;
  auto link = Start();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->join, (Json{{"deviceId", "123456789"},
                              {"password", "secret12"},
                              {"protocol", 2},
                              {"mode", "balanced"},
                              {"manage", true},
                              {"p2p", false}}));

  // The service allows a direct route, the viewer does not: no peer, no offer.
  Admit(*link, true);
  link->SendFrame(Whole(64, 48, kRed));
  // Whole's header carries seq 7.
  EXPECT_EQ(link->Expect("frame-ack")["seq"], 7);
  // A legacy frame is shown but carries no number to acknowledge.
  link->SendFrame(Jpeg(64, 48, kGreen));
  // Its seq is 8; skipped being empty shows that the legacy frame sent before it produced no
  // acknowledgement.
  link->SendFrame(Delta(Geometry(64, 48, 0, 0, 16, 16, 8), Jpeg(16, 16, kBlue)));
  std::vector<Json> skipped;
  EXPECT_EQ(link->Expect("frame-ack", &skipped)["seq"], 8);
  EXPECT_TRUE(skipped.empty()) << skipped.front();
  EXPECT_EQ(PeerCount(), 0u);
  {
    std::lock_guard lock(mu_);
    // The legacy frame reports the whole picture as dirty, like a whole frame.
    EXPECT_EQ(dirty_, (std::vector<Rect>{{0, 0, 64, 48}, {0, 0, 64, 48}, {0, 0, 16, 16}}));
  }
  EXPECT_EQ(Statuses(), (std::vector<SessionStatus>{SessionStatus::kConnecting, SessionStatus::kRelay}));

  // After one second the metrics count all three frames; a second later the count starts again at
  // zero while the size is kept.
  Advance(*link, 1s);
  auto m = LastMetrics();
  EXPECT_EQ(m.route, "relay");
  EXPECT_EQ(m.frames, 3);
  EXPECT_EQ(m.width, 64);
  EXPECT_EQ(m.height, 48);
  Advance(*link, 1s);
  m = LastMetrics();
  EXPECT_EQ(m.frames, 0);
  EXPECT_EQ(m.kbps, 0);
  EXPECT_EQ(m.width, 64);

  // The service's refusal ends the session with its own words.
  link->Send({{"type", "error"}, {"msg", "设备不在线"}});
  auto result = Finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "设备不在线");
}

TEST_F(ClientTest, BusyStopsAcknowledgementsAndPingsButNotInterrupting) {
  auto link = Start();
  ASSERT_TRUE(link);
  Admit(*link, false);
  link->SendFrame(Whole(64, 48, kRed));
  link->Expect("frame-ack");
  // From here until the new admission, neither the blue frame nor the key event reaches the
  // service: interrupt-others is the first text message.
  link->Send({{"type", "busy"}});
  Sync(*link);
  Advance(*link, 2s);
  link->SendFrame(Whole(64, 48, kBlue));
  client_->Send(protocol::Event{protocol::KeyEvent{65, true, false}});
  Sync(*link);
  client_->Send(protocol::InterruptOthers{});
  std::vector<Json> skipped;
  link->Expect("interrupt-others", &skipped);
  EXPECT_TRUE(skipped.empty()) << skipped.front();
  EXPECT_EQ(Statuses().back(), SessionStatus::kBusy);

  // A new admission picks up again under the new session.
  const std::string second(48, 'b');
  // A new session ID resumes acknowledgements, and the test expects the next ping to carry seq 1.
  Admit(*link, false, second);
  link->SendFrame(Whole(64, 48, kGreen));
  EXPECT_EQ(link->Expect("frame-ack")["seq"], 7);
  clock_.Advance(1s);
  EXPECT_EQ(link->Expect("latency-ping")["seq"], 1);
}

TEST_F(ClientTest, RoundTripCountsOnlyTheLatestPing) {
  auto link = Start();
  ASSERT_TRUE(link);
  Admit(*link, false);
  clock_.Advance(1s);
  EXPECT_EQ(link->Expect("latency-ping")["seq"], 1);
  clock_.Advance(40ms);
  // A pong with seq 9 answers no ping, so no round trip is recorded and rtt_ms stays 0.
  link->Send({{"type", "latency-pong"}, {"seq", 9}});
  Sync(*link);
  Advance(*link, 1s);
  EXPECT_EQ(LastMetrics().rtt_ms, 0);
  EXPECT_EQ(link->Expect("latency-ping")["seq"], 2);
  clock_.Advance(25ms);
  // A pong for ping 1 is ignored once ping 2 is out; only ping 2's pong, 25 ms after it, counts.
  link->Send({{"type", "latency-pong"}, {"seq", 1}});  // stale
  link->Send({{"type", "latency-pong"}, {"seq", 2}});
  Sync(*link);
  Advance(*link, 1s);
  EXPECT_EQ(LastMetrics().rtt_ms, 25);
}

TEST_F(ClientTest, RouteReadyRelayWaitsForAWholeFrame) {
  auto link = Start();
  ASSERT_TRUE(link);
  Admit(*link, false);
  const Bytes rect = Delta(Geometry(64, 48, 16, 16, 16, 16, 20), Jpeg(16, 16, kBlue));
  link->SendFrame(Whole(64, 48, kRed));
  EXPECT_EQ(link->Expect("frame-ack")["seq"], 7);
  // Another session's switch, and a switch to "direct", change nothing.
  link->Send({{"type", "route-ready"}, {"sessionId", std::string(48, 'c')}, {"route", "relay"}});
  link->Send({{"type", "route-ready"}, {"sessionId", kSession}, {"route", "direct"}});
  link->SendFrame(rect);
  EXPECT_EQ(link->Expect("frame-ack")["seq"], 20);

  // A route-ready naming relay for this session makes the decoder wait for a whole frame again; a
  // route-ready for another session, or for direct, does not.
  link->Send({{"type", "route-ready"}, {"sessionId", kSession}, {"route", "relay"}});
  link->SendFrame(rect);  // dropped: the decoder waits for a whole frame
  link->SendFrame(Whole(64, 48, kGreen));
  std::vector<Json> skipped;
  EXPECT_EQ(link->Expect("frame-ack", &skipped)["seq"], 7);
  EXPECT_TRUE(skipped.empty()) << skipped.front();
}

TEST_F(ClientTest, DirectRouteCarriesTheSessionAndFallsBackWhenThePeerFails) {
  auto link = Start();
  ASSERT_TRUE(link);
  Admit(*link, true);
  // FakePeer's offer SDP names the peer, hence "offer of peer1".
  Json offer = link->Expect("p2p-offer");
  EXPECT_EQ(offer["sessionId"], kSession);
  EXPECT_EQ(offer["data"], (Json{{"type", "offer"}, {"sdp", "offer of peer1"}}));
  link->Send({{"type", "p2p-answer"}, {"sessionId", kSession}, {"data", {{"type", "answer"}, {"sdp", "A"}}}});
  Sync(*link);
  auto peer = Peer(1);
  ASSERT_TRUE(peer);
  // The peer reporting itself ready is what makes the session select the direct route.
  peer->options().on_ready();
  Json select = link->Expect("route-select");
  EXPECT_EQ(select["route"], "direct");
  EXPECT_EQ(Statuses().back(), SessionStatus::kDirect);

  // On the direct route relay frames are dropped and direct ones acknowledged
  // over the control channel, with the session ID.
  link->SendFrame(Whole(64, 48, kRed));
  const Bytes whole = Whole(64, 48, kBlue);
  peer->options().on_frame(whole);
  client_->Send(protocol::Event{protocol::TextEvent{"中"}});
  Sync(*link);
  const std::string ack = R"(peer1 control {"seq":7,"sessionId":")" + kSession + R"(","type":"frame-ack"})";
  const std::string text = R"(peer1 control {"sessionId":")" + kSession + R"(","t":"text","text":"中"})";
  auto sent = journal_.Take();
  std::sort(sent.begin(), sent.end());  // the frame and the text race each other
  EXPECT_EQ(sent, (std::vector<std::string>{"peer1 answer A", ack, text}));

  // A failed send on the data channel moves to the relay; so would the
  // peer's own failure report, which by then is stale.
  peer->control_fails = true;
  client_->Send(protocol::Event{protocol::KeyEvent{65, true, false}});
  select = link->Expect("route-select");
  EXPECT_EQ(select["route"], "relay");
  EXPECT_EQ(select["sessionId"], kSession);
  peer->options().on_failure(Error::New("peer connection failed"));
  // After the fallback the decoder waits, so this seq 30 rectangle is not acknowledged and the
  // first acknowledgement is 7.
  link->SendFrame(Delta(Geometry(64, 48, 0, 0, 8, 8, 30), Jpeg(8, 8, kRed)));  // waits for a whole frame
  link->SendFrame(Whole(64, 48, kGreen));
  std::vector<Json> skipped;
  EXPECT_EQ(link->Expect("frame-ack", &skipped)["seq"], 7);
  // The stale on_failure produced no second route-select.
  for (const Json& j : skipped) EXPECT_NE(j["type"], "route-select") << j;
  EXPECT_TRUE(peer->closed);
  EXPECT_EQ(Statuses().back(), SessionStatus::kRelay);
}

TEST_F(ClientTest, DirectAttemptGivesUpAfterSevenSeconds) {
  auto link = Start();
  ASSERT_TRUE(link);
  Admit(*link, true);
  link->Expect("p2p-offer");
  // After 6 s the attempt is still open; one more second reaches the limit and triggers the
  // fallback.
  Advance(*link, 6s);
  EXPECT_EQ(Statuses().back(), SessionStatus::kTryingDirect);
  EXPECT_EQ(LastMetrics().route, "");  // never "trying"
  clock_.Advance(1s);
  Json select = link->Expect("route-select");
  EXPECT_EQ(select["route"], "relay");
  EXPECT_TRUE(Peer(1)->closed);
  // The late peer's events are ignored.
  Peer(1)->options().on_ready();
  link->SendFrame(Whole(64, 48, kRed));
  std::vector<Json> skipped;
  link->Expect("frame-ack", &skipped);
  for (const Json& j : skipped) EXPECT_NE(j["type"], "route-select") << j;
}

TEST_F(ClientTest, FailedOfferFallsBackAtOnce) {
  opt_.peers = [this](bool, peertransport::Options o) -> Result<std::shared_ptr<peertransport::Peer>> {
    auto peer = std::make_shared<test::FakePeer>(1, std::move(o), journal_);
    // The peer fails to make an offer, so no p2p-offer is sent and the relay is selected at once.
    peer->offer_error = "peer closed";
    return std::shared_ptr<peertransport::Peer>(peer);
  };
  auto link = Start();
  ASSERT_TRUE(link);
  Admit(*link, true);
  std::vector<Json> skipped;
  EXPECT_EQ(link->Expect("route-select", &skipped)["route"], "relay");
  EXPECT_TRUE(skipped.empty()) << skipped.front();
}

TEST_F(ClientTest, EndsQuietlyWhenClosedOrFloodedDuringTheDial) {
  // The socket accepts connections but never answers, so the dial stays in the handshake.
  test::SilentSocket silent(SOCK_STREAM);  // the dial waits in the handshake
  opt_.server_url = "http://127.0.0.1:" + std::to_string(silent.port());
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flooded" : "closed");
    // Each pass makes a new session; the previous Finish already took run_'s result.
    client_ = std::make_unique<Session>(Context::Background(), opt_);
    run_ = std::async(std::launch::async, [this] { return client_->Run(); });
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !statuses_.empty(); }));
      // Cleared so that the second pass waits for its own first status.
      statuses_.clear();
    }
    if (flood) {
      // Nothing drains the queue yet: the 65th message ends the session.
      for (int i = 0; i < 65; ++i) client_->Send(protocol::Event{protocol::MoveEvent{i / 100.0, 0}});
    } else {
      client_->Close();
    }
    auto result = Finish();
    // Both a Close and an overfull queue end Run without an error.
    EXPECT_TRUE(result) << result.error().message();
  }
}

TEST_F(ClientTest, BadServerAddressFailsBeforeAnyStatus) {
  // Run fails on this address synchronously, before any status callback.
  opt_.server_url = "not a url";
  Session client(Context::Background(), opt_);
  EXPECT_FALSE(client.Run());
  EXPECT_TRUE(Statuses().empty());
}

}  // namespace
}  // namespace qv::viewer
