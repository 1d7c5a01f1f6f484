// Our peer against an independent WebRTC stack (aiortc, run by Debian's
// Python), in both roles, so that we are known to speak standard WebRTC and
// not only to ourselves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"
#include "peertransport/webrtc_peer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qv::peertransport::test {
namespace {

using namespace std::chrono_literals;

// The sizes the far end sends, as frames with sequence 1, 2, ...
const size_t kFarEndFrames[] = {8, 16384, 16385, 100000, 4194304};

class FarEnd {
 public:
  // Starts the script in `mode` ("answer" or "offer"); descriptions reach it
  // through a FIFO and come back on its standard error.
  static std::unique_ptr<FarEnd> Start(const std::string& mode) {
    auto f = std::unique_ptr<FarEnd>(new FarEnd);
    const std::string fifo = f->dir_ / "sdp";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto child = qv::test::ChildProcess::Start("/usr/bin/python3", {QV_FAR_END_SCRIPT, mode, fifo});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return nullptr;
    f->child_ = std::move(*child);
    // The script opens the FIFO first thing; a non-blocking open fails until then.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((f->fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline) {
      if (f->child_->Wait(20ms)) return nullptr;
    }
    EXPECT_GE(f->fd_, 0) << "the far end never opened its FIFO";
    return f->fd_ < 0 ? nullptr : std::move(f);
  }
  ~FarEnd() {
    if (fd_ >= 0) close(fd_);
    if (child_) (void)child_->Wait(10s);
  }

  void Send(const protocol::SessionDescription& d) {
    const std::string line =
        nlohmann::json{{"type", d.type == protocol::SdpType::kOffer ? "offer" : "answer"}, {"sdp", d.sdp}}.dump() + "\n";
    ASSERT_EQ(write(fd_, line.data(), line.size()), ssize_t(line.size()));
  }
  Result<protocol::SessionDescription> Receive() {
    auto line = child_->WaitForLine("sdp {", 20s);
    if (!line) return Fail(line.error());
    auto j = nlohmann::json::parse(line->substr(line->find('{')));
    return protocol::SessionDescription{j["type"] == "offer" ? protocol::SdpType::kOffer : protocol::SdpType::kAnswer, j["sdp"]};
  }
  // Whether the far end wrote a line containing `text` in time.
  testing::AssertionResult Line(std::string_view text, std::chrono::milliseconds limit = 20s) {
    auto line = child_->WaitForLine(text, limit);
    if (line) return testing::AssertionSuccess();
    return testing::AssertionFailure() << line.error().message();
  }
  qv::test::ChildProcess& child() { return *child_; }

 private:
  FarEnd() = default;
  qv::test::TempDir dir_;
  std::unique_ptr<qv::test::ChildProcess> child_;
  int fd_ = -1;
};

std::string Sha256Hex(const Bytes& b) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  std::string hex;
  for (uint8_t c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// What both roles check once the channels are open: control both ways, the
// far end's chunked frames through our reassembler, ours through its.
void ExchangeEverything(Peer& peer, Recorder& r, FarEnd& far) {
  ASSERT_TRUE(far.Line("ready"));
  ASSERT_TRUE(r.WaitUntil([&] { return r.ready == 1; }, 10s));
  ASSERT_TRUE(peer.SendControl(AsBytes("hello")));
  ASSERT_TRUE(r.WaitUntil([&] { return !r.controls.empty(); }, 10s));
  ASSERT_TRUE(peer.SendControl(AsBytes("send-frames")));
  ASSERT_TRUE(far.Line("frames-sent"));
  ASSERT_TRUE(r.WaitUntil([&] { return r.frames == std::size(kFarEndFrames) || !r.failures.empty(); }, 30s));
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.controls, std::vector<std::string>{"echo:hello"});
    EXPECT_EQ(r.bad_frames, 0u);
    EXPECT_THAT(r.failures, testing::IsEmpty());
  }
  for (auto [seq, size] : {std::pair<uint32_t, size_t>{7, 8}, {8, 16385}, {9, 3000000}}) {
    const Bytes f = Pattern(seq, size);
    ASSERT_TRUE(peer.SendFrame(f));
    EXPECT_TRUE(far.Line(fmt::format("frame {} {} {}", seq, size, Sha256Hex(f))));
  }
}

Bytes FarEndFrame(size_t n) { return Pattern(uint32_t(n + 1), kFarEndFrames[n % std::size(kFarEndFrames)]); }

// Our peer and the far end in the roles `we_offer` gives, connected.
class FarEndTest : public testing::Test {
 protected:
  void Connect(bool we_offer) {
    far_ = FarEnd::Start(we_offer ? "answer" : "offer");
    ASSERT_TRUE(far_);
    r_.expected = FarEndFrame;
    auto made = NewPeer(we_offer, r_.MakeOptions());
    ASSERT_TRUE(made);
    peer_ = *made;
    if (we_offer) {
      auto offer = peer_->Offer(Context::Background());
      ASSERT_TRUE(offer) << offer.error().message();
      far_->Send(*offer);
      auto answer = far_->Receive();
      ASSERT_TRUE(answer) << answer.error().message();
      ASSERT_TRUE(peer_->AcceptAnswer(*answer));
    } else {
      auto offer = far_->Receive();
      ASSERT_TRUE(offer) << offer.error().message();
      auto answer = peer_->Answer(Context::Background(), *offer);
      ASSERT_TRUE(answer) << answer.error().message();
      far_->Send(*answer);
    }
  }
  void TearDown() override {
    if (peer_) peer_->Close();
  }

  std::unique_ptr<FarEnd> far_;
  Recorder r_;
  std::shared_ptr<Peer> peer_;
};

TEST_F(FarEndTest, AnswersOurOfferAndIsFailedByAnOversizeControlMessage) {
  ASSERT_NO_FATAL_FAILURE(Connect(true));
  ASSERT_NO_FATAL_FAILURE(ExchangeEverything(*peer_, r_, *far_));
  // The far end has no limit of its own; ours fails the peer on receipt.
  ASSERT_TRUE(peer_->SendControl(AsBytes("oversize")));
  ASSERT_TRUE(r_.WaitUntil([&] { return !r_.failures.empty(); }, 10s));
  std::lock_guard lock(r_.mu);
  EXPECT_EQ(r_.failures, std::vector<std::string>{"control message too large"});
}

TEST_F(FarEndTest, OffersToUsWithAStrayChannelAndThenVanishes) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  // The far end also announces a third channel; it reports ready only once
  // that one is closed, and the exchange shows the peer stayed usable.
  ASSERT_NO_FATAL_FAILURE(ExchangeEverything(*peer_, r_, *far_));
  // Killed outright, the far end says nothing more: the connection times out.
  // The 5 s count runs from the last packet heard, which may be before the
  // kill, so only the upper bound is checked; the text shows it was ICE's.
  far_->child().Signal(SIGKILL);
  ASSERT_TRUE(r_.WaitUntil([&] { return !r_.failures.empty(); }, 15s));
  std::lock_guard lock(r_.mu);
  EXPECT_EQ(r_.failures, std::vector<std::string>{"peer connection disconnected"});
}

}  // namespace
}  // namespace qv::peertransport::test
