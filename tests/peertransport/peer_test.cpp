#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "harness.h"
#include "peertransport/chunk.h"
#include "peertransport/webrtc_peer.h"
#include "support/silent_socket.h"

namespace qv::peertransport::test {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Recorder ra, rb;
  std::shared_ptr<Peer> a, b;  // a offers, b answers

  explicit Pair(std::vector<IceServer> servers = {},
                std::chrono::milliseconds frame_deadline = Options{}.frame_deadline) {
    Options oa = ra.MakeOptions(servers), ob = rb.MakeOptions(servers);
    oa.frame_deadline = ob.frame_deadline = frame_deadline;
    auto made_a = NewPeer(true, std::move(oa));
    auto made_b = NewPeer(false, std::move(ob));
    EXPECT_TRUE(made_a && made_b);
    if (made_a) a = *made_a;
    if (made_b) b = *made_b;
  }
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }

  // Offer, answer and accept, as the two ends do through the relay service.
  Result<std::string> Connect() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto offer = a->Offer(ctx);
    if (!offer) return Fail(offer.error());
    auto answer = b->Answer(ctx, *offer);
    if (!answer) return Fail(answer.error());
    if (auto r = a->AcceptAnswer(*answer); !r) return Fail(r.error());
    return offer->sdp + answer->sdp;
  }

  bool BothReady() {
    return ra.WaitUntil([&] { return ra.ready > 0; }, 10s) && rb.WaitUntil([&] { return rb.ready > 0; }, 10s);
  }
};

std::string ErrorOf(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(Peer, ChannelsOpenAndReadyFiresOnce) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  // Before the connection exists nothing can be sent, and descriptions of
  // the wrong type are refused.
  EXPECT_FALSE(p.a->IsOpen());
  EXPECT_EQ(ErrorOf(p.b->SendControl(AsBytes("x"))), "control channel is not open");
  EXPECT_EQ(ErrorOf(p.b->SendFrame(Pattern(1, 8))), "media channel is not open");
  auto wrong = p.b->Answer(Context::Background(), {protocol::SdpType::kAnswer, "v=0"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected offer");
  EXPECT_EQ(ErrorOf(p.a->AcceptAnswer({protocol::SdpType::kOffer, "v=0"})), "expected answer");

  auto sdp = p.Connect();
  ASSERT_TRUE(sdp) << sdp.error().message();
  // Complete descriptions, every candidate on loopback only.
  std::istringstream lines(*sdp);
  int candidates = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate")) continue;
    ++candidates;
    EXPECT_TRUE(line.find(" 127.0.0.1 ") != std::string::npos || line.find(" ::1 ") != std::string::npos) << line;
  }
  EXPECT_GE(candidates, 2);
  ASSERT_TRUE(p.BothReady());
  EXPECT_TRUE(p.a->IsOpen());
  EXPECT_TRUE(p.b->IsOpen());

  // A round trip each way lets any late open handler run before counting.
  ASSERT_TRUE(p.a->SendControl(AsBytes("to b")));
  ASSERT_TRUE(p.b->SendControl(AsBytes("to a")));
  ASSERT_TRUE(p.rb.WaitUntil([&] { return !p.rb.controls.empty(); }, 5s));
  ASSERT_TRUE(p.ra.WaitUntil([&] { return !p.ra.controls.empty(); }, 5s));
  std::lock_guard la(p.ra.mu), lb(p.rb.mu);
  EXPECT_EQ(p.ra.ready, 1);
  EXPECT_EQ(p.rb.ready, 1);
  EXPECT_EQ(p.rb.controls, std::vector<std::string>{"to b"});
  EXPECT_EQ(p.ra.controls, std::vector<std::string>{"to a"});
  EXPECT_THAT(p.ra.failures, testing::IsEmpty());
  EXPECT_THAT(p.rb.failures, testing::IsEmpty());
}

TEST(Peer, ControlMessagesUpToTheLimitPass) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.BothReady());
  const std::string largest(kMaxControlMessage, 'c');
  EXPECT_EQ(ErrorOf(p.a->SendControl(AsBytes(largest + "c"))), "control message too large");
  EXPECT_EQ(ErrorOf(p.b->SendControl(AsBytes(largest + "c"))), "control message too large");
  ASSERT_TRUE(p.a->SendControl(AsBytes(largest)));
  ASSERT_TRUE(p.b->SendControl(AsBytes(largest)));
  ASSERT_TRUE(p.rb.WaitUntil([&] { return !p.rb.controls.empty(); }, 5s));
  ASSERT_TRUE(p.ra.WaitUntil([&] { return !p.ra.controls.empty(); }, 5s));
  std::lock_guard la(p.ra.mu), lb(p.rb.mu);
  EXPECT_EQ(p.rb.controls, std::vector<std::string>{largest});
  EXPECT_EQ(p.ra.controls, std::vector<std::string>{largest});
  EXPECT_THAT(p.ra.failures, testing::IsEmpty());
  EXPECT_THAT(p.rb.failures, testing::IsEmpty());
}

TEST(Peer, FiftyMegabytesOfFramesArriveIntactAndInOrder) {
  // Whole-frame sizes at and around the chunk and buffer limits, the largest
  // allowed first. What is checked is integrity and order, not speed, so a
  // loaded machine under the sanitizers gets far longer than the 2 s a frame
  // has in production.
  const size_t sizes[] = {1000000, 8, 16385, 524289, 16384, 700001};
  auto size_of = [&](size_t n) { return n == 0 ? kMaxFrameSize : sizes[n % std::size(sizes)]; };
  Pair p(/*servers=*/{}, /*frame_deadline=*/60s);
  p.ra.expected = [&](size_t n) { return Pattern(uint32_t(n), size_of(n)); };
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.BothReady());
  size_t sent = 0, total = 0;
  // The host answers and sends frames; the viewer offers and receives them.
  for (; total < 50'000'000; ++sent) {
    const Bytes f = Pattern(uint32_t(sent), size_of(sent));
    auto r = p.b->SendFrame(f);
    ASSERT_TRUE(r) << "frame " << sent << ": " << r.error().message();
    total += f.size();
  }
  ASSERT_TRUE(p.ra.WaitUntil([&] { return p.ra.frames == sent || !p.ra.failures.empty(); }, 90s));
  std::lock_guard lock(p.ra.mu);
  EXPECT_EQ(p.ra.frames, sent);
  EXPECT_EQ(p.ra.bytes, total);
  EXPECT_EQ(p.ra.bad_frames, 0u);
  EXPECT_THAT(p.ra.failures, testing::IsEmpty());
  EXPECT_EQ(ErrorOf(p.b->SendFrame(Bytes(7))), "invalid frame size");
  EXPECT_EQ(ErrorOf(p.b->SendFrame(Pattern(1, kMaxFrameSize + 1))), "invalid frame size");
}

TEST(Peer, OfferWaitEndsOnCloseContextOrGatheringLimit) {
  struct Case {
    std::string name;
    std::string error;  // empty: a description after the gathering limit
    std::chrono::milliseconds min, max;
  };
  const Case cases[] = {
      {"close", "peer closed", 0ms, 1500ms},
      {"cancel", "context canceled", 0ms, 1500ms},
      {"limit", "", 1500ms, 5000ms},
  };
  // A STUN server that never answers keeps gathering going far longer than
  // the peer waits.
  qv::test::SilentSocket stun(SOCK_DGRAM);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto peer = NewPeer(true, r.MakeOptions({{.urls = {"stun:127.0.0.1:" + std::to_string(stun.port())}}}));
    ASSERT_TRUE(peer);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Ends the wait a little after it has begun, from another thread.
    auto [timer, stop_timer] = Context::WithTimeout(Context::Background(), 200ms);
    CancelCallback trigger;
    if (c.name == "close") trigger = timer.OnCancel([p = *peer] { p->Close(); });
    if (c.name == "cancel") trigger = timer.OnCancel(cancel);
    const auto start = std::chrono::steady_clock::now();
    auto offer = (*peer)->Offer(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    trigger = {};
    stop_timer();
    if (c.error.empty()) {
      ASSERT_TRUE(offer) << offer.error().message();
      EXPECT_NE(offer->sdp.find("a=candidate"), std::string::npos);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_EQ(offer.error().message(), c.error);
    }
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    (*peer)->Close();
    cancel();
    EXPECT_THAT(r.failures, testing::IsEmpty());
  }
}

TEST(Peer, NoCallbackAfterClose) {
  Pair p;
  // The far end closes itself from inside its failure callback.
  p.rb.on_failure = [b = std::weak_ptr<Peer>(p.b)] {
    if (auto peer = b.lock()) peer->Close();
  };
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.BothReady());
  // Keep traffic flowing towards a while it closes.
  ASSERT_TRUE(p.b->SendControl(AsBytes("late")));
  p.a->Close();
  p.a->Close();
  const int after_close = p.ra.Callbacks();
  ASSERT_TRUE(p.rb.WaitUntil([&] { return !p.rb.failures.empty(); }, 15s));
  (void)p.b->SendFrame(Pattern(2, 100000));
  // The far end noticed; by now anything a could still have reported has run.
  p.b->Close();
  EXPECT_FALSE(p.b->IsOpen());
  EXPECT_EQ(p.ra.Callbacks(), after_close);
  std::lock_guard la(p.ra.mu), lb(p.rb.mu);
  EXPECT_THAT(p.ra.failures, testing::IsEmpty());
  EXPECT_EQ(p.rb.failures.size(), 1u);
  EXPECT_FALSE(p.a->IsOpen());
  auto offer = p.a->Offer(Context::Background());
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), "peer closed");
}

}  // namespace
}  // namespace qv::peertransport::test
