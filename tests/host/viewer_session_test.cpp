/*
 * Drives ViewerSession, the host's state machine for one viewer, with events on the test thread.
 * Each test checks one Journal recording what was sent, which stream commands were issued, which
 * peers were made or closed, and each session start or end. The fixture wires fakes into
 * RelayEnvironment and ViewerLink. Step turns short script words into relay messages, peer
 * callbacks or delivered events, so table cases compare whole journals. Further tests cover input
 * and its throttled errors, the end-to-end handshake, sealed records, owner claims, the clipboard,
 * pairing removal, the threaded Run loop, and ViewerSender's choice of route.
 */
#include "host/viewer_session.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"
#include "base/overloaded.h"
#include "host/fakes.h"
#include "protocol/frame.h"
#include "support/manual_clock.h"
#include "support/recording_injector.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;

// What the host sent, in short: "route-ready s1 relay", "pong 7 s1", ...
std::string Describe(std::string_view json) {
  // A type with no case below shows as "unexpected" with its raw text; text that fails to decode
  // shows as "undecodable".
  auto m = protocol::DecodeMessage(json);
  if (!m) return "undecodable " + std::string(json);
  return std::visit(
      Overloaded{
          [](const protocol::RouteReady& r) {
            // Any route other than kDirect prints as relay.
            return "route-ready " + r.session_id + (r.route == protocol::Route::kDirect ? " direct" : " relay");
          },
          [](const protocol::P2pAnswer& a) { return "p2p-answer " + a.session_id + " " + a.data.sdp; },
          [](const protocol::LatencyPong& p) { return "pong " + std::to_string(p.seq) + " " + p.session_id; },
          [](const protocol::InputError& e) { return "input-error " + e.msg; },
          [](const protocol::Other& o) { return o.type; },
          [&](const auto&) { return "unexpected " + std::string(json); },
      },
      *m);
}

// Names each stream command for the journal. For example, a StreamStart with protocol 2 and mode
// balanced becomes "start 2 balanced".
std::string Describe(const stream::Command& c) {
  return std::visit(Overloaded{
                        [](const stream::ViewerGone&) { return std::string("gone"); },
                        [](const stream::StreamStart& s) { return fmt::format("start {} {}", s.protocol, s.mode); },
                        [](const stream::StreamConfig& s) { return fmt::format("config {} {}", s.protocol, s.mode); },
                        [](const stream::FrameAck& a) { return fmt::format("ack {}", a.seq); },
                        [](const stream::ViewerJoin&) { return std::string("join"); },
                    },
                    c.message);
}

// Drives one host session's state machine directly with events, on the test
// thread. The fake stream confirms every stop at once unless told to
// withhold; peers are fakes the test opens and fails.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards log lines while a session runs; TearDown restores stderr.
    log::SetSink([](std::string_view) {});
  }
  void TearDown() override {
    // The session is destroyed before logging returns to stderr, so whatever it logs while tearing
    // down still goes to the discarding sink.
    viewer_.reset();
    log::SetOutput(stderr);
  }

  // For tables: a fresh state machine with fresh fakes.
  void Reset() {
    // The old session goes first, then events it or its peers left are drained, because
    // Transitions expects an empty queue after each case.
    viewer_.reset();
    while (emitted_.TryPop()) {
    }
    env_ = {};
    opt_ = RelayOptions{.allow_input = true};
    with_factory_ = true;
    answer_error_.reset();
    withhold_ = false;
    send_fails_ = false;
    peers_.clear();
    // Drops the previous case's entries.
    journal_.Take();
  }

  void Make() {
    // Records each session start or end. A route's int value indexes kRoutes for its name. Without
    // a route the entry is "incoming false " with a trailing space, which the expected journals
    // copy.
    opt_.on_session = [this](std::optional<SendRoute> route) {
      static constexpr const char* kRoutes[] = {"relay", "trying", "direct"};
      journal_.Add(route ? fmt::format("incoming true {}", kRoutes[static_cast<int>(*route)]) : "incoming false ");
    };
    if (with_factory_) {
      // The session only answers offers and never creates one, so `creates` must be false. Peers
      // are numbered from 1 in creation order, which Peer(n) and the journal's "peerN" names rely
      // on.
      env_.peers = [this](bool creates, peertransport::Options o) -> Result<std::shared_ptr<peertransport::Peer>> {
        EXPECT_FALSE(creates);
        auto peer = std::make_shared<FakePeer>(static_cast<int>(peers_.size()) + 1, std::move(o), journal_);
        // With the case's answer error set, the fake's answer fails, which drives the fallback to
        // relay.
        peer->answer_error = answer_error_;
        peers_.push_back(peer);
        journal_.Add(peer->Name() + " new");
        return std::shared_ptr<peertransport::Peer>(peer);
      };
    }
    // The session reads time from the manual clock, so throttles and handshake limits follow it
    // rather than real time.
    env_.clock = &clock_;
    env_.injector = [this]() -> Result<std::unique_ptr<input::Injector>> {
      // Every injector the session opens is built over injector_, whose Calls() the tests check.
      return std::unique_ptr<input::Injector>(std::make_unique<qv::test::SharedInjector>(injector_));
    };
    ViewerLink link{
        .send_text = [this](std::string_view text) -> Result<void> {
          // With send_fails_ both text sends fail as on a closed websocket;
          // FailedSendsEndTheSession relies on this.
          if (send_fails_) return Fail("websocket closed");
          journal_.Add("send " + Describe(text));
          return {};
        },
        .send_service_text = [this](std::string_view text) -> Result<void> {
          if (send_fails_) return Fail("websocket closed");
          // Service texts are also kept in order, so Prove can read the handshake replies the
          // session produced.
          service_texts_.emplace_back(text);
          journal_.Add("send " + Describe(text));
          return {};
        },
        .send_command =
            [this](stream::Command c) {
              journal_.Add("cmd " + Describe(c));
              // A command with an `applied` signal is confirmed at once unless withhold_ is set. A
              // withheld stop makes the session wait out its limit on the jumping clock, and then
              // close the connection.
              if (c.applied && !withhold_) c.applied->Fire();
              return true;
            },
        .close_connection = [this] { journal_.Add("close"); },
        .sink = std::make_shared<EventSink>([this](Event e) { ASSERT_TRUE(sink_queue_->TryPush(std::move(e))); }),
    };
    // The session's emitted events (peer callbacks, the answer task, time limits) go through the
    // link's sink to sink_queue_. That is emitted_ unless a test redirects it before Make.
    viewer_.emplace(opt_, env_, guard_, std::move(link), sender_, ctx_);
  }

  void Handle(Event e) {
    // Handle returns false once the session is over; the journal marks this as "end".
    if (!viewer_->Handle(std::move(e))) journal_.Add("end");
  }
  // Handles the next event a peer or the answer task emitted.
  void Deliver() {
    // Waits up to 10 s of real time, because the answer task may emit from another thread.
    auto e = emitted_.PopUntil(Context::Background(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(e) << "no event emitted";
    Handle(std::move(*e));
  }
  FakePeer& Peer(int n) {
    // Checked first so an out-of-range peer fails readably before at() throws.
    EXPECT_LE(n, static_cast<int>(peers_.size()));
    return *peers_.at(n - 1);
  }
  // Sends the JSON in the clear, as the service relays it.
  void Relay(const Json& j) { Handle(RelayText{j.dump()}); }

  // The state machine of a host that takes only end-to-end viewers.
  void MakeEndToEnd() {
    // The device id and password are what the viewer's handshake binds to and proves; Prove reads
    // them from opt_.
    opt_.e2e = true;
    opt_.device_id = "123456789";
    opt_.password = "48151623";
    Make();
  }

  // The viewer's side of the end-to-end handshake for session `lease`,
  // through the state machine; its keys once the host confirmed.
  // With `pairing`, it proves that trusted viewer's secret instead.
  std::optional<protocol::e2e::SessionKeys> Prove(const std::string& lease,
                                                  const std::optional<TrustedViewer>& pairing = std::nullopt) {
    namespace e2e = protocol::e2e;
    // Cleared so the counts below mean this handshake: one share after hello, then one confirm
    // after the reply.
    service_texts_.clear();
    const e2e::Binding binding{.device_id = opt_.device_id, .session_id = lease};
    // Without a pairing the viewer proves the password's bytes; with one it proves that pairing's
    // secret under its id.
    auto viewer = pairing ? e2e::ViewerHandshake::Start(binding, pairing->secret, e2e::Capabilities{}, pairing->id)
                          : e2e::ViewerHandshake::Start(binding, AsBytes(opt_.password), e2e::Capabilities{});
    // Every step that fails, or is missing the expected service text, returns nullopt.
    if (!viewer) return std::nullopt;
    Handle(RelayText{e2e::Encode(viewer->hello())});
    if (service_texts_.size() != 1) return std::nullopt;
    auto share = e2e::DecodeHandshake(service_texts_[0]);
    if (!share || !std::holds_alternative<e2e::Share>(*share)) return std::nullopt;
    auto reply = viewer->OnShare(std::get<e2e::Share>(*share));
    if (!reply) return std::nullopt;
    Handle(RelayText{e2e::Encode(*reply)});
    if (service_texts_.size() != 2) return std::nullopt;
    auto confirm = e2e::DecodeHandshake(service_texts_[1]);
    if (!confirm || !std::holds_alternative<e2e::Confirm>(*confirm)) return std::nullopt;
    // Finish checks the host's confirm and yields the keys the tests seal records with.
    auto keys = viewer->Finish(std::get<e2e::Confirm>(*confirm));
    if (!keys) return std::nullopt;
    return std::move(*keys);
  }

  // One step of a script; see the table below for the words.
  void Step(const std::string& step) {
    // Splits the step into a verb and up to two words. For example, "select s1 direct" gives verb
    // select, a s1 and b direct; missing words stay empty.
    std::istringstream in(step);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "join" || verb == "join-p2p") {
      // "join" and "join-p2p" differ only in the p2p flag. Both use mode balanced and protocol 2,
      // which Route's "cmd start 2 balanced" expects.
      Relay({{"type", "viewer-join"},
             {"sessionId", a},
             {"mode", "balanced"},
             {"protocol", 2},
             {"p2p", verb == "join-p2p"}});
    } else if (verb == "offer") {
      // The sdp is "o-" plus the session id, which is why the fake's reply reads "answer to o-s1"
      // in the journal.
      Relay({{"type", "p2p-offer"}, {"sessionId", a}, {"data", {{"type", "offer"}, {"sdp", "o-" + a}}}});
    } else if (verb == "select") {
      Relay({{"type", "route-select"}, {"sessionId", a}, {"route", b}});
    } else if (verb == "gone") {
      Relay({{"type", "viewer-gone"}});
    } else if (verb == "ping") {
      Relay({{"type", "latency-ping"}, {"seq", std::stoi(a)}});
    } else if (verb == "ack") {
      Relay({{"type", "frame-ack"}, {"seq", std::stoi(a)}});
    } else if (verb == "config") {
      // The config carries protocol 1, yet the session should keep the join's protocol 2, as "cmd
      // config 2 detail" in the table shows.
      Relay({{"type", "stream-config"}, {"protocol", 1}, {"mode", a}});
    } else if (verb == "disconnect") {
      Handle(DisconnectRequested{});
    } else if (verb == "deliver") {  // the answer, or another emitted event
      Deliver();
    } else if (verb == "open") {
      Peer(std::stoi(a)).open = true;
    } else if (verb == "ready") {
      // Peer callbacks only emit events, so each is followed by Deliver to handle the event it
      // produced.
      Peer(std::stoi(a)).options().on_ready();
      Deliver();
    } else if (verb == "fail") {
      Peer(std::stoi(a)).options().on_failure(Error::New("peer connection failed"));
      Deliver();
    } else if (verb == "dping") {  // a ping over peer a's control channel naming session b
      // Seq 9 is why a direct pong in the table carries seq 9.
      Peer(std::stoi(a)).options().on_control(Json{{"type", "latency-ping"}, {"seq", 9}, {"sessionId", b}}.dump());
      Deliver();
    } else if (verb == "dselect") {  // peer a's control channel selects relay for session b
      Peer(std::stoi(a))
          .options()
          .on_control(Json{{"type", "route-select"}, {"route", "relay"}, {"sessionId", b}}.dump());
      Deliver();
    } else if (verb == "dgone") {  // a service message forged on peer a's control channel
      Peer(std::stoi(a)).options().on_control(Json{{"type", "viewer-gone"}, {"sessionId", b}}.dump());
      Deliver();
    } else if (verb == "control-fails") {
      Peer(std::stoi(a)).control_fails = true;
    } else if (verb == "withhold") {
      withhold_ = true;
    } else {
      // A misspelt step fails the case instead of being skipped.
      FAIL() << "unknown step " << step;
    }
  }

  RelayOptions opt_{.allow_input = true};
  RelayEnvironment env_;
  bool with_factory_ = true;
  // When set, the fake peer's answer fails with this text.
  std::optional<std::string> answer_error_;
  bool withhold_ = false;
  bool send_fails_ = false;
  test::Journal journal_;
  // Time moves only when the session waits: a stop the stream does not
  // confirm has taken the whole limit.
  qv::test::ManualClock clock_{qv::test::ManualClock::Mode::kJump};
  qv::test::RecordingInjector injector_;
  // The guard runs on the same manual clock as the session.
  AccessGuard guard_{clock_};
  std::vector<std::string> service_texts_;
  SenderState sender_;
  Context ctx_ = Context::Background();
  // Holds what peers, the answer task and time limits emit; Deliver pops from it.
  EventQueue emitted_{kEventQueueSize};
  // The Run test points this at its own queue before calling Make.
  EventQueue* sink_queue_ = &emitted_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  // Optional so each case can destroy and rebuild the session; TearDown resets it first.
  std::optional<ViewerSession> viewer_;
};

// The journal of a join with p2p up to its offer's answer.
const std::vector<std::string> kTryingS1 = {"cmd gone", "incoming true trying"};
// After an offer, the factory makes peer1 and the session sends the answer to "o-s1" back through
// the service.
const std::vector<std::string> kAnsweredS1 = {"peer1 new", "send p2p-answer s1 answer to o-s1"};

// Joins journal fragments in order, so cases can be written from kTryingS1, kAnsweredS1 and Route.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The journal of setting a route: stop the stream, tell the viewer the route, start protocol 2 in
// the mode, then note the session. For example, Route("s1", "relay") ends in "incoming true
// relay".
std::vector<std::string> Route(const std::string& id, const std::string& route, const std::string& mode = "balanced") {
  return {"cmd gone", "send route-ready " + id + " " + route, "cmd start 2 " + mode, "incoming true " + route};
}

TEST_F(ViewerTest, Transitions) {
  // The last three fields follow the journal in order, so a trailing true disables p2p, a second
  // true removes the factory, and a string fails the answer.
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> journal;
    bool disable_p2p = false;
    bool no_factory = false;
    std::optional<std::string> answer_error;
  };
  // Each join, the viewer going away and each disconnect begin with "cmd gone", which stops any
  // running stream.
  const Case cases[] = {
      {"join without p2p goes to relay at once", {"join s1"}, Concat({{"cmd gone"}, Route("s1", "relay")})},
      {"join with p2p but p2p disabled goes to relay",
       {"join-p2p s1"},
       Concat({{"cmd gone"}, Route("s1", "relay")}),
       true},
      {"join with p2p waits for the viewer without a timer",
       {"join-p2p s1", "ping 1"},
       Concat({kTryingS1, {"send pong 1 s1"}})},
      {"select relay while trying", {"join-p2p s1", "select s1 relay"}, Concat({kTryingS1, Route("s1", "relay")})},
      {"select direct after peer-ready",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "ready 1", "select s1 direct"},
       Concat({kTryingS1, kAnsweredS1, Route("s1", "direct")})},
      {"select direct before peer-ready",
       {"join-p2p s1", "offer s1", "deliver", "select s1 direct", "open 1", "ready 1"},
       Concat({kTryingS1, kAnsweredS1, Route("s1", "direct")})},
      {"peer-ready without a direct selection changes nothing",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "ready 1"},
       Concat({kTryingS1, kAnsweredS1})},
      {"one route-ready per route change",
       {"join s1", "select s1 relay", "select s1 direct", "select s1 relay"},
       Concat({{"cmd gone"}, Route("s1", "relay")})},
      {"select for another session or an unknown route is ignored",
       {"join-p2p s1", "select s2 relay", "select s1 trying"},
       kTryingS1},
      {"offers after a relay fallback are ignored",
       {"join-p2p s1", "select s1 relay", "offer s1"},
       Concat({kTryingS1, Route("s1", "relay")})},
      {"a second offer in the session is ignored",
       {"join-p2p s1", "offer s1", "deliver", "offer s1"},
       Concat({kTryingS1, kAnsweredS1})},
      {"an offer for another session is ignored", {"join-p2p s1", "offer s2"}, kTryingS1},
      {"offers are ignored with p2p disabled",
       {"join s1", "offer s1"},
       Concat({{"cmd gone"}, Route("s1", "relay")}),
       true},
      {"without a peer factory an offer falls back to relay",
       {"join-p2p s1", "offer s1"},
       Concat({kTryingS1, Route("s1", "relay")}),
       false,
       true},
      {"a failed answer falls back to relay",
       {"join-p2p s1", "offer s1", "deliver"},
       Concat({kTryingS1,
               {"peer1 new", "cmd gone", "peer1 close", "send route-ready s1 relay", "cmd start 2 balanced",
                "incoming true relay"}}),
       false,
       false,
       "expected offer"},
      {"peer failure in direct falls back to relay",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "select s1 direct", "fail 1"},
       Concat(
           {kTryingS1,
            kAnsweredS1,
            Route("s1", "direct"),
            {"cmd gone", "peer1 close", "send route-ready s1 relay", "cmd start 2 balanced", "incoming true relay"}})},
      {"a stale peer's events are ignored",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "join-p2p s2", "fail 1", "ready 1", "select s2 direct",
        "dping 1 s2", "offer s2", "deliver", "open 2", "select s2 direct"},
       Concat({kTryingS1,
               kAnsweredS1,
               {"cmd gone", "peer1 close", "incoming true trying", "peer2 new", "send p2p-answer s2 answer to o-s2"},
               Route("s2", "direct")})},
      {"a stale answer is ignored",
       {"join-p2p s1", "offer s1", "join-p2p s2", "deliver"},
       Concat({kTryingS1, {"peer1 new", "cmd gone", "peer1 close", "incoming true trying"}})},
      {"a direct ping is answered on the control channel",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "select s1 direct", "dping 1 s1", "ping 4"},
       Concat({kTryingS1,
               kAnsweredS1,
               Route("s1", "direct"),
               {R"(peer1 control {"type":"latency-pong","seq":9,"sessionId":"s1"})", "send pong 4 s1"}})},
      {"a direct message naming another session, or a service message, is ignored",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "select s1 direct", "dping 1 s2", "dselect 1 s2", "dgone 1 s1"},
       Concat({kTryingS1, kAnsweredS1, Route("s1", "direct")})},
      {"a route-select over the control channel is honoured",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "select s1 direct", "dselect 1 s1"},
       Concat(
           {kTryingS1,
            kAnsweredS1,
            Route("s1", "direct"),
            {"cmd gone", "peer1 close", "send route-ready s1 relay", "cmd start 2 balanced", "incoming true relay"}})},
      {"a failed pong on the control channel falls back to relay",
       {"join-p2p s1", "offer s1", "deliver", "open 1", "select s1 direct", "control-fails 1", "dping 1 s1"},
       Concat(
           {kTryingS1,
            kAnsweredS1,
            Route("s1", "direct"),
            {"cmd gone", "peer1 close", "send route-ready s1 relay", "cmd start 2 balanced", "incoming true relay"}})},
      {"stream-config while trying is used by the later start",
       {"join-p2p s1", "config smooth", "select s1 relay"},
       Concat({kTryingS1, Route("s1", "relay", "smooth")})},
      {"stream-config with a route keeps the join's protocol",
       {"join s1", "config detail"},
       Concat({{"cmd gone"}, Route("s1", "relay"), {"cmd config 2 detail"}})},
      {"acknowledgements and pings need a session",
       {"ack 3", "ping 1", "config smooth", "join s1", "ack 4"},
       Concat({{"cmd gone"}, Route("s1", "relay"), {"cmd ack 4"}})},
      {"viewer-gone stops the stream and closes the peer",
       {"join-p2p s1", "offer s1", "deliver", "gone", "ack 1"},
       Concat({kTryingS1, kAnsweredS1, {"cmd gone", "peer1 close", "incoming false "}})},
      {"disconnect while idle still tells the service",
       {"disconnect"},
       {"cmd gone", "incoming false ", "send disconnect-viewer"}},
      {"disconnect ends the session",
       {"join s1", "disconnect", "ping 2"},
       Concat({{"cmd gone"}, Route("s1", "relay"), {"cmd gone", "incoming false ", "send disconnect-viewer"}})},
      {"a stop the stream does not confirm closes the connection",
       {"join s1", "withhold", "gone"},
       Concat({{"cmd gone"}, Route("s1", "relay"), {"cmd gone", "close", "end"}})},
      {"an unconfirmed stop while changing route closes the connection",
       {"join-p2p s1", "withhold", "select s1 relay"},
       Concat({kTryingS1, {"cmd gone", "close"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Replaces the options Reset set, keeping input allowed but taking the case's p2p switch.
    opt_ = RelayOptions{.allow_input = true, .disable_p2p = c.disable_p2p};
    with_factory_ = !c.no_factory;
    answer_error_ = c.answer_error;
    Make();
    for (const auto& step : c.steps) Step(step);
    EXPECT_EQ(journal_.Take(), c.journal);
    // An event left in the queue means the script lacked a deliver, or the session emitted
    // something unexpected.
    EXPECT_EQ(emitted_.size(), 0u);
  }
}

TEST_F(ViewerTest, SenderStateFollowsTheRoute) {
  Make();
  // The lease is the session id the sender wraps frames with; it is empty while there is no
  // session.
  auto lease = [&] { return sender_.Get().lease; };
  EXPECT_EQ(sender_.Get().route, SendRoute::kRelay);
  EXPECT_EQ(lease(), "");
  Step("join-p2p s1");
  EXPECT_EQ(sender_.Get().route, SendRoute::kTrying);
  EXPECT_EQ(lease(), "s1");
  Step("offer s1");
  Step("deliver");
  Step("open 1");
  Step("select s1 direct");
  SendTarget t = sender_.Get();
  EXPECT_EQ(t.route, SendRoute::kDirect);
  // In direct, the target holds the very peer the factory made.
  EXPECT_EQ(t.peer.get(), &Peer(1));
  Step("select s1 relay");
  t = sender_.Get();
  EXPECT_EQ(t.route, SendRoute::kRelay);
  // Back on relay the peer is dropped, but the lease stays while the session lasts; only gone
  // clears it.
  EXPECT_EQ(t.peer, nullptr);
  EXPECT_EQ(t.lease, "s1");
  Step("gone");
  EXPECT_EQ(sender_.Get().route, SendRoute::kRelay);
  EXPECT_EQ(lease(), "");
}

TEST_F(ViewerTest, FailedSendsEndTheSession) {
  for (const auto& steps : std::vector<std::vector<std::string>>{
           {"join s1", "ping 1"}, {"disconnect"}, {"join-p2p s1", "offer s1", "deliver"}}) {
    SCOPED_TRACE(steps.back());
    Reset();
    Make();
    // All steps but the last run normally. Sends then fail for the last, which sends a pong, the
    // disconnect notice or the p2p answer.
    for (size_t i = 0; i + 1 < steps.size(); ++i) Step(steps[i]);
    send_fails_ = true;
    Step(steps.back());
    auto got = journal_.Take();
    ASSERT_FALSE(got.empty());
    // Whatever the failed send was, the session ends.
    EXPECT_EQ(got.back(), "end");
  }
}

TEST_F(ViewerTest, InputIsAppliedReleasedAndItsErrorsThrottled) {
  Make();
  Step("join s1");
  // Input messages are keyed by "t": "k" with vk and down injects a key, and "d" with b presses a
  // button.
  Relay({{"t", "k"}, {"vk", 65}, {"down", true}});
  Relay({{"t", "d"}, {"b", "left"}});
  EXPECT_EQ(injector_.Calls(), (std::vector<std::string>{"key 65 code=1065 down", "button left down"}));
  journal_.Take();

  // A route change lets go of what the viewer held.
  Step("select s1 relay");  // already relay: nothing happens
  // Ending the session releases the held key and then the held button.
  Step("gone");
  EXPECT_EQ(injector_.Calls(), (std::vector<std::string>{"key 65 code=1065 down", "button left down",
                                                         "key 65 code=1065 up", "button left up"}));
  // With no session, input is dropped rather than injected.
  Relay({{"t", "k"}, {"vk", 66}, {"down", true}});  // no session: dropped
  EXPECT_EQ(injector_.Calls().size(), 4u);

  Step("join s2");
  journal_.Take();
  injector_.fail_all = true;
  // With every injection failing, these make six errors: five refused moves and one undecodable
  // move. Only the first is sent, because the clock has not moved. A move at 0.5 shows as 32767.
  for (int i = 0; i < 5; ++i) Relay({{"t", "m"}, {"x", 0.5}, {"y", 0.5}});
  Relay({{"t", "m"}, {"x", "wrong"}});
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"send input-error input: refused move 32767 32767"}));
  // 1.5 s later the throttle lets the next error through.
  clock_.Advance(1500ms);
  Relay({{"t", "m"}, {"x", "wrong"}});
  auto second = journal_.Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].starts_with("send input-error ")) << second[0];
}

// End to end, nothing starts until the viewer has proven the password, and
// from then on only what it sealed counts: the service can neither act for
// it in the clear nor replay its records.
TEST_F(ViewerTest, EndToEndOnlyAProvenViewersRecordsCount) {
  namespace e2e = protocol::e2e;
  const std::string lease = "0123456789abcdef0123456789abcdef0123456789abcdef";
  MakeEndToEnd();
  // Before the handshake, the join only stops the stream. The clear key press is not injected and
  // the ping gets no pong.
  Step("join " + lease);
  Relay({{"t", "k"}, {"vk", 65}, {"down", true}});
  Step("ping 1");
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"cmd gone"})) << "no route and no answer before the keys";

  auto keys = Prove(lease);
  ASSERT_TRUE(keys);
  // The two handshake replies go to the service, then the route is set on relay as for a plain
  // join.
  EXPECT_EQ(journal_.Take(), Concat({{"send e2e_share", "send e2e_confirm"}, Route(lease, "relay")}));
  EXPECT_TRUE(sender_.Get().records) << "what goes to the viewer is sealed";

  // Seals as the viewer does on the relay channel. Each record is wrapped with the lease, as the
  // service carries it.
  e2e::RecordSealer seal(keys->Sending(e2e::Channel::kRelay));
  auto sealed = [&](const Json& j) {
    Bytes wrapped;
    EXPECT_TRUE(protocol::WrapFrame(lease, seal.Seal(j.dump()), wrapped));
    return RelayBinary{std::string(wrapped.begin(), wrapped.end())};
  };
  Handle(sealed({{"t", "k"}, {"vk", 65}, {"down", true}}));
  Handle(sealed({{"type", "viewer-gone"}}));  // the service's to say, never the viewer's
  Relay({{"t", "d"}, {"b", "left"}});         // in the clear: the service's forgery
  // Only the sealed key press reached the injector.
  EXPECT_EQ(injector_.Calls(), (std::vector<std::string>{"key 65 code=1065 down"}));
  EXPECT_TRUE(journal_.Take().empty());

  const RelayBinary record = sealed({{"t", "k"}, {"vk", 65}, {"down", false}});
  // The second copy of the same record is refused as a replay and ends the session: stop, end
  // notice, disconnect to the service.
  Handle(record);
  Handle(record);
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"cmd gone", "incoming false ", "send disconnect-viewer"}))
      << "a replayed record ends the session";
  // With the session over, the sender stops sealing.
  EXPECT_FALSE(sender_.Get().records);
}

// Only a viewer that proved the password hands the host a claim for the
// service, and only it gets the service's answer, once.
TEST_F(ViewerTest, EndToEndOnlyAProvenViewerHandsOverAnOwnerClaim) {
  namespace e2e = protocol::e2e;
  const std::string lease = "0123456789abcdef0123456789abcdef0123456789abcdef";
  MakeEndToEnd();
  Step("join " + lease);
  Relay({{"type", "add-owner"}, {"claim", "forged"}});  // in the clear: anyone's
  // The clear claim is not forwarded to the service.
  EXPECT_TRUE(service_texts_.empty());
  auto keys = Prove(lease);
  ASSERT_TRUE(keys);
  journal_.Take();
  service_texts_.clear();
  const auto answer = [&](const std::string& claim) {
    Relay({{"type", "add-owner-result"}, {"claim", claim}, {"ok", true}});
  };
  answer("claim-1");  // nothing was asked
  EXPECT_TRUE(journal_.Take().empty());

  e2e::RecordSealer seal(keys->Sending(e2e::Channel::kRelay));
  Bytes wrapped;
  // A sealed claim from the proven viewer is forwarded to the service as the viewer encoded it.
  ASSERT_TRUE(protocol::WrapFrame(lease, seal.Seal(protocol::Encode(protocol::AddOwner{"claim-1"})), wrapped));
  Handle(RelayBinary{std::string(wrapped.begin(), wrapped.end())});
  EXPECT_EQ(service_texts_, (std::vector<std::string>{protocol::Encode(protocol::AddOwner{"claim-1"})}));
  journal_.Take();
  answer("claim-0");  // an earlier viewer's
  answer("claim-1");
  answer("claim-1");
  // Only the first answer matching the pending claim reaches the viewer. The other viewer's answer
  // and the repeated one are dropped.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"send add-owner-result"}));
}

// The desktop's clipboard as the host session sees it: what it was given.
class RecordingClipboard : public clipboard::Clipboard {
 public:
  // Keeps every text it is given in the test's vector, which must outlive it.
  explicit RecordingClipboard(std::vector<std::string>& set) : set_(set) {}
  Result<void> Set(std::string text) override {
    set_.push_back(std::move(text));
    return {};
  }

 private:
  std::vector<std::string>& set_;
};

// End to end, with input allowed and the setting on, the clipboard opens
// for the first proven viewer; its pieces set it, and copies on this
// computer go to the viewer (sealed by the link).
TEST_F(ViewerTest, EndToEndTheClipboardFollowsAProvenViewer) {
  namespace e2e = protocol::e2e;
  const std::string lease = "0123456789abcdef0123456789abcdef0123456789abcdef";
  // Runs once with clipboard sync on and once off; when off, no clipboard is ever opened.
  for (const bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synchronised" : "turned off");
    Reset();
    int opened = 0;
    std::vector<std::string> set;
    std::function<void(std::string)> copied;
    env_.clipboard = [&](clipboard::Options o) -> Result<std::unique_ptr<clipboard::Clipboard>> {
      ++opened;
      copied = o.on_copied;
      return std::make_unique<RecordingClipboard>(set);
    };
    opt_.sync_clipboard = sync;
    MakeEndToEnd();
    Step("join " + lease);
    EXPECT_EQ(opened, 0) << "not before the viewer is proven";
    auto keys = Prove(lease);
    ASSERT_TRUE(keys);
    while (auto stale = emitted_.TryPop()) Handle(std::move(*stale));
    EXPECT_EQ(opened, sync ? 1 : 0);
    if (!sync) continue;

    std::string text;
    while (text.size() < 2 * protocol::kClipboardPieceBytes) text += "剪贴板 ";
    e2e::RecordSealer seal(keys->Sending(e2e::Channel::kRelay));
    for (const auto& piece : protocol::SplitClipboard(text)) {
      Bytes wrapped;
      ASSERT_TRUE(protocol::WrapFrame(lease, seal.Seal(protocol::Encode(piece)), wrapped));
      Handle(RelayBinary{std::string(wrapped.begin(), wrapped.end())});
    }
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set[0] == text);
    // In the clear it is anyone's: not taken.
    Relay(Json::parse(protocol::Encode(protocol::ClipboardPiece{.text = "forged"})));
    EXPECT_EQ(set.size(), 1u);

    journal_.Take();
    // A copy on the host emits an event. Handling it sends the text to the viewer, recorded as
    // "send clipboard".
    copied("主机上复制");
    Deliver();
    EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"send clipboard"}));
  }
}

// Removing a trusted viewer ends the session it is in, and no other.
TEST_F(ViewerTest, EndToEndRemovingATrustedViewerEndsItsSession) {
  const std::string lease = "0123456789abcdef0123456789abcdef0123456789abcdef";
  // No save callback, so the list lives only in memory here.
  opt_.trusted = std::make_shared<TrustedViewers>(std::vector<TrustedViewer>{}, nullptr);
  auto connected = opt_.trusted->Add("办公室电脑");
  auto other = opt_.trusted->Add("家里的笔记本");
  ASSERT_TRUE(connected && other);
  MakeEndToEnd();
  Step("join " + lease);
  // Proves the first pairing's secret instead of the password.
  ASSERT_TRUE(Prove(lease, *connected));
  // The handshake's time limit may have fired before it was met; it is stale.
  while (auto stale = emitted_.TryPop()) Handle(std::move(*stale));
  journal_.Take();

  ASSERT_TRUE(opt_.trusted->Remove(other->id));
  // Removing another viewer's pairing still emits an event, which Deliver requires, but handling
  // it changes nothing.
  Deliver();
  EXPECT_TRUE(journal_.Take().empty()) << "another viewer's pairing";
  ASSERT_TRUE(opt_.trusted->Remove(connected->id));
  Deliver();
  const auto ended = journal_.Take();
  ASSERT_FALSE(ended.empty());
  // Removing the connected viewer's pairing ends its session, and the last thing sent is the
  // disconnect to the service.
  EXPECT_EQ(ended.back(), "send disconnect-viewer");
}

// A viewer that never finishes the handshake is sent away; and once proven,
// its records over the peer count from the moment the peer is up, before its
// route selection arrives through the service (leaving one unopened would
// put every later one out of order).
TEST_F(ViewerTest, EndToEndHandshakesExpireAndDirectRecordsCountAtOnce) {
  namespace e2e = protocol::e2e;
  const std::string first = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string second = "fedcba9876543210fedcba9876543210fedcba9876543210";
  MakeEndToEnd();
  Step("join " + first);
  Deliver();  // its time limit: the manual clock jumps to it at once
  // The limit ends the unproven session: another stop, the end notice, and the disconnect to the
  // service.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"cmd gone", "cmd gone", "incoming false ", "send disconnect-viewer"}));

  Step("join-p2p " + second);
  auto keys = Prove(second);
  ASSERT_TRUE(keys);
  // The limit of this handshake may have fired before it was met; it is stale.
  while (auto stale = emitted_.TryPop()) Handle(std::move(*stale));
  // With p2p asked, the proven session goes to trying rather than to a route.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"cmd gone", "send e2e_share", "send e2e_confirm", "incoming true trying"}));

  e2e::RecordSealer relay(keys->Sending(e2e::Channel::kRelay));
  Bytes offer;
  // The offer is sealed and wrapped with the lease like any record from the proven viewer.
  ASSERT_TRUE(protocol::WrapFrame(
      second,
      relay.Seal(
          Json{{"type", "p2p-offer"}, {"sessionId", second}, {"data", {{"type", "offer"}, {"sdp", "o"}}}}.dump()),
      offer));
  Handle(RelayBinary{std::string(offer.begin(), offer.end())});
  // Handling the answer task's event sends the answer.
  Deliver();  // the answer
  Step("open 1");
  Step("ready 1");
  journal_.Take();

  // Control records use their own direct-control keys. Both pings, 7 then 8, must be answered on
  // the control channel with no route-select ever sent.
  e2e::RecordSealer control(keys->Sending(e2e::Channel::kDirectControl));
  for (uint32_t seq : {7u, 8u}) {
    const Bytes record = control.Seal(Json{{"type", "latency-ping"}, {"seq", seq}, {"sessionId", second}}.dump());
    Peer(1).options().on_control(std::string(record.begin(), record.end()));
    Deliver();
  }
  const auto sent = journal_.Take();
  ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(sent);
  for (const auto& entry : sent) EXPECT_TRUE(entry.starts_with("peer1 control ")) << entry;
}

TEST_F(ViewerTest, ViewOnlyIgnoresInput) {
  // With input not allowed, a key press in a live session is dropped.
  opt_.allow_input = false;
  Make();
  Step("join s1");
  Relay({{"t", "k"}, {"vk", 65}, {"down", true}});
  EXPECT_TRUE(injector_.Calls().empty());
}

// Collects journal entries until one equals `last`, for up to 10 s.
std::vector<std::string> CollectUntil(test::Journal& journal, const std::string& last) {
  // Polls every 2 ms because Run writes the journal from its own thread. Entries after `last` in
  // the same batch are discarded.
  std::vector<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& e : journal.Take()) {
      seen.push_back(std::move(e));
      if (seen.back() == last) return seen;
    }
    std::this_thread::sleep_for(2ms);
  }
  // On timeout the test fails but still gets what was seen.
  ADD_FAILURE() << "no " << last;
  return seen;
}

TEST_F(ViewerTest, RunForwardsDisconnectAndCleansUpInOrderWhenTheContextEnds) {
  // One slot for disconnect requests, which Run reads alongside events.
  opt_.disconnect = std::make_shared<DisconnectQueue>(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  // Peers and the answer task feed the queue Run reads, as in a host session.
  EventQueue events(kEventQueueSize);
  // Peers and the answer task now feed the queue Run reads, not emitted_.
  sink_queue_ = &events;
  Make();
  // Run handles events on its own thread until the context is cancelled.
  std::jthread runner([&] { viewer_->Run(events); });
  auto push = [&](const Json& j) { ASSERT_TRUE(events.TryPush(RelayText{j.dump()})); };
  auto offer = [](const std::string& id) {
    return Json{{"type", "p2p-offer"}, {"sessionId", id}, {"data", {{"type", "offer"}, {"sdp", "x"}}}};
  };

  push({{"type", "viewer-join"}, {"sessionId", "s1"}, {"protocol", 2}, {"p2p", true}});
  push(offer("s1"));
  push({{"type", "latency-ping"}, {"seq", 1}});
  push({{"t", "k"}, {"vk", 65}, {"down", true}});
  push({{"type", "latency-ping"}, {"seq", 2}});
  // Pong 2 comes after the key press, so the earlier messages have all been handled.
  CollectUntil(journal_, "send pong 2 s1");
  // The disconnect comes through the queue the window application writes.
  ASSERT_TRUE(opt_.disconnect->TryPush({}));
  auto seen = CollectUntil(journal_, "send disconnect-viewer");
  // The disconnect closed the p2p peer and released the held key.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "peer1 close"), seen.end());
  EXPECT_EQ(injector_.Calls(), (std::vector<std::string>{"key 65 code=1065 down", "key 65 code=1065 up"}));

  push({{"type", "viewer-join"}, {"sessionId", "s2"}, {"protocol", 2}, {"p2p", true}});
  push(offer("s2"));
  push({{"t", "d"}, {"b", "right"}});
  push({{"type", "latency-ping"}, {"seq", 3}});
  CollectUntil(journal_, "send pong 3 s2");
  // Cancelling while session s2 is live exercises cleanup on the context's end.
  cancel();
  runner.join();
  // However it ends: the peer closed, held input released, no viewer left.
  // (The peer's answer may or may not have gone out before the end.)
  auto tail = journal_.Take();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()),
            (std::vector<std::string>{"peer2 close", "incoming false "}));
  EXPECT_EQ(injector_.Calls().back(), "button right up");
  // Its answer task feeds `events`, which goes with this scope.
  viewer_.reset();
}

TEST(ViewerSenderTest, SendsOnTheRouteInForce) {
  // The lease is uppercase hex, unlike the other tests' lowercase.
  const std::string kLease = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  test::Journal journal;
  auto peer = std::make_shared<FakePeer>(1, peertransport::Options{}, journal);
  // Each target is route, peer, peer id, lease. session_frames decides whether relay frames get
  // wrapped with the lease.
  struct Case {
    std::string name;
    SendTarget target;
    bool session_frames;
    bool peer_fails;
    std::string sent;  // "": nothing on the connection
    std::string error;
    std::vector<std::string> journal;
    bool emits_failure = false;
  };
  const Case cases[] = {
      {"trying drops", {SendRoute::kTrying, nullptr, 0, kLease}, true, false, "", "", {}},
      {"relay without a session drops", {SendRoute::kRelay, nullptr, 0, ""}, true, false, "", "", {}},
      {"relay wraps with the lease",
       {SendRoute::kRelay, nullptr, 0, kLease},
       true,
       false,
       std::string("QVR1") +
           "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab"
           "\xcd\xef" +
           "framebytes",
       "",
       {}},
      {"relay with a bad lease fails",
       {SendRoute::kRelay, nullptr, 0, "s1"},
       true,
       false,
       "",
       "invalid frame lease",
       {}},
      {"relay without session frames sends it bare",
       {SendRoute::kRelay, nullptr, 0, ""},
       false,
       false,
       "framebytes",
       "",
       {}},
      {"direct goes over the peer", {SendRoute::kDirect, peer, 1, kLease}, true, false, "", "", {"peer1 frame 10"}},
      {"a failing peer is reported, not returned", {SendRoute::kDirect, peer, 1, kLease}, true, true, "", "", {}, true},
  };
  // Each case sends the same ten bytes. The fake peer records a direct send as "peer1 frame 10".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderState state;
    state.Set(c.target);
    // A failing peer makes Send succeed anyway. The failure comes out as a PeerFailed event naming
    // the lease and peer id.
    peer->frame_fails = c.peer_fails;
    std::string sent;
    std::vector<Event> events;
    // Text sends fail, so any text sent by mistake would show.
    ViewerSender sender(
        state, c.session_frames, [](std::string_view) -> Result<void> { return Fail("no text expected"); },
        [&](std::span<const uint8_t> b) -> Result<void> {
          sent.assign(b.begin(), b.end());
          return {};
        },
        std::make_shared<EventSink>([&](Event e) { events.push_back(std::move(e)); }));
    auto r = sender.Send(AsBytes("framebytes"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(journal.Take(), c.journal);
    if (c.emits_failure) {
      ASSERT_EQ(events.size(), 1u);
      auto* failed = std::get_if<PeerFailed>(&events[0]);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->lease, kLease);
      EXPECT_EQ(failed->peer, 1u);
      EXPECT_EQ(failed->err.message(), "peer media send buffer stalled");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// Once keyed, texts and frames alike leave as records the viewer opens in
// order, through the service wrapped with the lease, or over the peer.
TEST(ViewerSenderTest, SealsEverythingOnceKeyed) {
  namespace e2e = protocol::e2e;
  const std::string lease = "0123456789abcdef0123456789abcdef0123456789abcdef";
  // Both sides' keys come from one record key, so the viewer's opener can open what the host
  // seals.
  const e2e::RecordKey secret(std::array<uint8_t, e2e::kRecordKeySize>{7});
  const e2e::SessionKeys host_keys(e2e::SessionKeys::Side::kHost, secret, {});
  const e2e::SessionKeys viewer_keys(e2e::SessionKeys::Side::kViewer, secret, {});
  test::Journal journal;
  auto peer = std::make_shared<FakePeer>(1, peertransport::Options{}, journal);
  SenderState state;
  // With records set, everything leaves sealed.
  state.Set({.route = SendRoute::kRelay, .lease = lease, .records = std::make_shared<e2e::RecordChannels>(host_keys)});
  std::vector<Bytes> sent;
  ViewerSender sender(
      state, true, [](std::string_view) -> Result<void> { return Fail("sent in the clear"); },
      [&](std::span<const uint8_t> b) -> Result<void> {
        sent.emplace_back(b.begin(), b.end());
        return {};
      },
      std::make_shared<EventSink>([](Event) {}));
  // The text also leaves as a wrapped binary record of kind text; the clear text callback would
  // fail.
  ASSERT_TRUE(sender.SendText(R"({"type":"route-ready"})"));
  ASSERT_TRUE(sender.Send(AsBytes("framebytes")));
  ASSERT_EQ(sent.size(), 2u);

  // The opener takes records in send order, text before frame.
  e2e::RecordOpener open(viewer_keys.Receiving(e2e::Channel::kRelay));
  const std::pair<e2e::PayloadKind, std::string> expected[] = {{e2e::PayloadKind::kText, R"({"type":"route-ready"})"},
                                                               {e2e::PayloadKind::kBinary, "framebytes"}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto unwrapped = protocol::UnwrapFrame(sent[i]);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->session_id, lease);
    auto payload = open.Open(unwrapped->frame);
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(payload->kind, expected[i].first);
    EXPECT_EQ(payload->text(), expected[i].second);
  }

  // Switches to direct but keeps the keys. The frame grows by kRecordOverhead: 10 plus the
  // overhead in the journal.
  SendTarget direct = state.Get();
  direct.route = SendRoute::kDirect;
  direct.peer = peer;
  direct.peer_id = 1;
  state.Set(direct);
  ASSERT_TRUE(sender.Send(AsBytes("framebytes")));
  EXPECT_EQ(journal.Take(),
            (std::vector<std::string>{"peer1 frame " +
                                      std::to_string(std::string_view("framebytes").size() + e2e::kRecordOverhead)}));
}

}  // namespace
}  // namespace qv::host
