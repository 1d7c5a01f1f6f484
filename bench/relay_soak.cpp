// The relay service under attack for a long stretch: host/viewer pairs
// stream at a steady rate through the qvrelay program (on loopback with a
// scratch database, in a child process) while an attacker thread probes the
// same service until the stream ends. The run fails when a frame is lost,
// when any probe is not refused (each failure is printed), when a probe never
// ran, or when the service's memory grows by more than a quarter.
//
//   QV_SOAK_PAIRS    host/viewer pairs, each streaming 2 frames of 20 KB a
//                    second (default 1000)
//   QV_SOAK_SECONDS  how long they stream (default 600)
//
// For example: QV_SOAK_PAIRS=100 QV_SOAK_SECONDS=30 build/release/bench/relay_soak
//
// The probes, each bounded in time, and the answers that count as refused:
//  - sockets on /ws/agent and /ws/viewer that never sign in, a few at a time:
//    closed within 15 s (the service allows 10 s for the first message);
//  - a join of 8,000 nested brackets: "连接请求无效", then the close;
//  - wrong passwords for a host the attacker registered: "访问密码错误" or
//    the too-many-tries answer, then the close;
//  - a registration under another device's ID (one offline, one online)
//    without the secret the service gave that device: a different ID, or the
//    too-many-registrations answer;
//  - a viewer in control of the attacker's host sending "viewer-join" and
//    "viewer-gone", which only the service may send: the host never gets them;
//  - joins to random device IDs: "设备不在线，请确认设备 ID" or too many tries;
//  - GET /healthz with a forged X-Forwarded-For: 200, the service still up.
// Counters: frames sent, delivered and lost, latency p50 and p99 (send to
// delivery), the service's RSS after setup, at the end and at most (sampled
// every 10 s) and its growth, and each probe's runs and failures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "load_client.h"
#include "net/websocket.h"
#include "protocol/relay_messages.h"
#include "server_child.h"
#include "support/events.h"
#include "support/http_get.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultPairs = 1000;
constexpr int kDefaultSeconds = 600;
constexpr std::size_t kFrameBytes = 20 * 1024;
constexpr double kFrameRate = 2;  // per pair, well within what the service carries
// Pairs connect from loopback addresses of their own, this many to one: the
// service hands one address only a few new device IDs at once.
constexpr int kPairsPerSource = 10;
constexpr auto kRssInterval = 10s;
// Under a steady load the service's RSS moves with the frames queued at the
// moment of sampling and the freed memory its allocator keeps for later
// frames: megabytes either way, not more. A leak per frame, per connection
// or per probe, over hundreds of thousands of frames and thousands of
// probes, outgrows a quarter of the size after setup many times over.
constexpr double kRssGrowthLimit = 0.25;
constexpr int kNice = -10;
// Both sides of every pair with room for the attacker's connections.
constexpr std::size_t kFilesPerPair = 2;
constexpr std::size_t kFilesSpare = 256;

// Each dial and each awaited answer of a probe, at most.
constexpr auto kProbeLimit = 5s;
// A round of probes starts this often at most, so the attacker stays a small
// share of the load.
constexpr auto kRound = 1s;
// The service's 10 s for a first message, and slack for a loaded machine.
constexpr auto kIdleAllowance = 15s;
constexpr int kIdleSocketsPerPath = 2;
constexpr std::size_t kNestedDepth = 8000;  // brackets each way: within 16 KiB
constexpr std::size_t kFailuresShown = 3;   // per probe

constexpr const char* kVictimPassword = "victim-password";
constexpr const char* kForgedMark = "forged";
constexpr std::string_view kTooManyRegistrations = "注册过于频繁，请稍后重试";

// A refusal the service may answer with: its exact text, or how it starts.
struct Refusal {
  std::string_view text;
  bool prefix = false;
  bool Matches(std::string_view msg) const { return prefix ? msg.starts_with(text) : msg == text; }
};
constexpr Refusal kBadJoin{"连接请求无效"};
constexpr Refusal kWrongPassword{"访问密码错误"};
constexpr Refusal kTooManyTries{"密码错误次数过多", true};
constexpr Refusal kDeviceOffline{"设备不在线，请确认设备 ID"};

enum Probe { kIdleSocket, kNestedJoin, kWrongPasswordJoin, kImpostor, kForgedMessage, kUnknownDevice, kForwardedFor, kProbes };
constexpr std::array<const char*, kProbes> kProbeNames = {
    "idle_socket", "nested_join", "wrong_password", "impostor", "forged_message", "unknown_device", "forwarded_for"};

// Empty when the service refused as it must; otherwise what it did instead.
using Verdict = std::optional<std::string>;

struct Tally {
  int runs = 0;
  int failed = 0;
  std::vector<std::string> failures;  // the first few
};

// A connection held across rounds and what it received.
struct Held {
  std::shared_ptr<net::EventConnection> conn;
  // The texts it received, closed when it closes.
  std::shared_ptr<test::Events> inbox = std::make_shared<test::Events>();
  std::string device_id;  // a host's
};

bool IsForged(std::string_view text) {
  auto json = ParseJson(text);
  return json && json->is_object() && json->contains("probe") && (*json)["probe"] == kForgedMark;
}

// `encoded` with the attacker's mark added, so the host can tell it apart
// from what the service itself sends.
std::string Marked(const std::string& encoded) {
  auto json = ParseJson(encoded);
  (*json)["probe"] = kForgedMark;
  return json->dump();
}

std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 120;
  return fmt::format("\"{}{}\"", text.substr(0, kShown), text.size() > kShown ? "..." : "");
}

class Attacker {
 public:
  // `service` is "host:port"; each probe connects from an address of its
  // own, so the limits one kind of probe runs into do not change how the
  // service answers another.
  explicit Attacker(std::string service)
      : service_(std::move(service)), sources_(bench::LoopbackAddresses(2, kProbes + 1)) {}

  // Registers the hosts the probes aim at, then probes in rounds until `until`.
  void Run(Clock::time_point until) {
    const auto setup_error = SetUpVictims();
    if (setup_error) {
      for (Probe p : {kWrongPasswordJoin, kImpostor, kForgedMessage}) Record(p, "setting up: " + *setup_error);
    }
    const std::array<std::pair<Probe, std::function<Verdict()>>, kProbes - 1> round = {{
        {kNestedJoin,
         [&] { return ExpectRefusal(kNestedJoin, std::string(kNestedDepth, '[') + std::string(kNestedDepth, ']'), {kBadJoin}); }},
        {kWrongPasswordJoin,
         [&] {
           return ExpectRefusal(kWrongPasswordJoin,
                                protocol::Encode(protocol::Join{
                                    .device_id = victim_.device_id,
                                    .password = "wrong-" + std::to_string(tallies_[kWrongPasswordJoin].runs)}),
                                {kWrongPassword, kTooManyTries});
         }},
        {kImpostor, [&] { return ProbeImpostor(); }},
        {kForgedMessage, [&] { return ProbeForgedMessages(); }},
        // A random ID may, rarely, be a soak pair's: a wrong password is a
        // refusal too.
        {kUnknownDevice,
         [&] {
           return ExpectRefusal(kUnknownDevice,
                                protocol::Encode(protocol::Join{.device_id = RandomId(), .password = "guess"}),
                                {kDeviceOffline, kTooManyTries, kWrongPassword});
         }},
        {kForwardedFor, [&] { return ProbeForwardedFor(); }},
    }};
    while (Clock::now() < until) {
      const auto started = Clock::now();
      CheckIdleSockets(started, false);
      for (const auto& [probe, run] : round) {
        if (Clock::now() >= until) break;
        const bool aims_at_victims = probe == kWrongPasswordJoin || probe == kImpostor || probe == kForgedMessage;
        if (aims_at_victims && setup_error) continue;
        Record(probe, run());
      }
      std::this_thread::sleep_until(std::min(started + kRound, until));
    }
    CheckIdleSockets(Clock::now(), true);
    for (Held* h : {&victim_, &forger_}) {
      if (h->conn) h->conn->Close();
    }
  }

  const std::array<Tally, kProbes>& tallies() const { return tallies_; }

 private:
  struct IdleSocket {
    std::shared_ptr<net::EventConnection> conn;
    std::string_view path;
    Clock::time_point opened;
    std::shared_ptr<std::atomic<Clock::rep>> closed_at;  // zero while open
  };

  void Record(Probe probe, const Verdict& verdict) {
    Tally& t = tallies_[probe];
    ++t.runs;
    if (!verdict) return;
    ++t.failed;
    if (t.failures.size() < kFailuresShown) t.failures.push_back(*verdict);
  }

  std::string Url(std::string_view path) const { return "ws://" + service_ + std::string(path); }

  net::DialOptions DialFrom(Probe probe) const {
    net::DialOptions dial;
    dial.source_address = sources_[probe];
    dial.handshake_timeout = kProbeLimit;
    // Bounds every read of a probe's blocking connection.
    dial.connection.idle_timeout = kProbeLimit;
    return dial;
  }

  // A connection kept across rounds: it answers the service's pings and
  // pings on its own, as hosts and viewers do, and never times out itself.
  Result<Held> Hold(std::string_view path, const std::string& source, const std::string& first) {
    net::DialOptions dial;
    dial.source_address = source;
    dial.handshake_timeout = kProbeLimit;
    dial.connection.ping_interval = protocol::kPingInterval;
    auto conn = net::DialEvents(Context::Background(), Url(path), dial);
    if (!conn) return Fail(conn.error());
    Held held{.conn = *conn};
    (*conn)->Start({
        .on_message = [inbox = held.inbox](net::Message m) {
          if (m.kind == net::MessageKind::kText) inbox->Add(std::move(m.data));
        },
        .on_close = [inbox = held.inbox](const Error&) { inbox->Close(); },
    });
    (*conn)->SendText(first);
    auto [texts, answered] = held.inbox->AwaitSince(0, kProbeLimit, [](const auto& t) { return !t.empty(); });
    if (!answered) return Fail("no answer within 5 s");
    return held;
  }

  Result<Held> RegisterVictim(const char* name) {
    auto held = Hold(protocol::kAgentPath, sources_[kProbes],
                     protocol::Encode(protocol::Registration{.password = kVictimPassword, .name = name}));
    if (!held) return held;
    auto [texts, _] = held->inbox->AwaitSince(0, 0ms, [](const auto&) { return true; });
    auto reply = protocol::DecodeRegistrationReply(texts.front());
    if (!reply) return Fail(reply.error());
    held->device_id = reply->device_id;
    return held;
  }

  // The attacker's own hosts: one online, whose password it knows, and one
  // that registered and left. Empty when they are set up.
  std::optional<std::string> SetUpVictims() {
    auto victim = RegisterVictim("victim");
    if (!victim) return "victim host: " + victim.error().message();
    victim_ = std::move(*victim);
    auto ghost = RegisterVictim("ghost");
    if (!ghost) return "offline host: " + ghost.error().message();
    ghost->conn->Close();
    ghost->inbox->AwaitSince(0, kProbeLimit, [](const auto&) { return false; });
    if (!ghost->inbox->closed()) return "offline host: not closed within 5 s";
    ghost_id_ = ghost->device_id;
    return std::nullopt;
  }

  // Sends `text` as the first message of a new viewer connection: the
  // answer must be one of the `accepted` refusals, and then the close.
  Verdict ExpectRefusal(Probe probe, const std::string& text, std::initializer_list<Refusal> accepted) {
    auto conn = net::Dial(Context::Background(), Url(protocol::kViewerPath), DialFrom(probe));
    if (!conn) return "dial: " + conn.error().message();
    if (auto sent = (*conn)->SendText(text); !sent) return "send: " + sent.error().message();
    auto answer = (*conn)->Read();
    if (!answer) return "no answer: " + answer.error().message();
    auto message = protocol::DecodeMessage(answer->data);
    const auto* error = message ? std::get_if<protocol::ServiceError>(&*message) : nullptr;
    if (!error) return "answered " + Quoted(answer->data);
    if (std::none_of(accepted.begin(), accepted.end(), [&](const Refusal& r) { return r.Matches(error->msg); })) {
      return "refused with " + Quoted(error->msg);
    }
    auto after = (*conn)->Read();
    if (after) return "refused, then sent " + Quoted(after->data);
    if (after.error().Is(net::kTimeout)) return "refused but left the connection open";
    return std::nullopt;
  }

  // Registers under the ID of a device the attacker holds no secret for,
  // the offline one and the online one in turn.
  Verdict ProbeImpostor() {
    const bool offline = tallies_[kImpostor].runs % 2 == 0;
    const std::string& target = offline ? ghost_id_ : victim_.device_id;
    auto conn = net::Dial(Context::Background(), Url(protocol::kAgentPath), DialFrom(kImpostor));
    if (!conn) return "dial: " + conn.error().message();
    const auto registration =
        protocol::Encode(protocol::Registration{.device_id = target, .password = "impostor", .name = "impostor"});
    if (auto sent = (*conn)->SendText(registration); !sent) return "send: " + sent.error().message();
    auto answer = (*conn)->Read();
    if (!answer) return "no answer: " + answer.error().message();
    if (auto reply = protocol::DecodeRegistrationReply(answer->data)) {
      if (reply->device_id != target) return std::nullopt;
      return std::string("took over the ") + (offline ? "offline" : "online") + " device " + target;
    }
    auto message = protocol::DecodeMessage(answer->data);
    const auto* error = message ? std::get_if<protocol::ServiceError>(&*message) : nullptr;
    if (error && error->msg == kTooManyRegistrations) return std::nullopt;
    return "answered " + Quoted(answer->data);
  }

  // A viewer in control of the attacker's host sends what only the service
  // may send the host, then an acknowledgement, which is the host's to get.
  // Texts from one viewer reach the host in order, so once the
  // acknowledgement arrived, or the session ended, the host has all it will
  // ever get of them.
  Verdict ProbeForgedMessages() {
    if (!forger_.conn || forger_.inbox->closed()) {
      auto joined = Hold(protocol::kViewerPath, sources_[kForgedMessage],
                         protocol::Encode(protocol::Join{.device_id = victim_.device_id, .password = kVictimPassword}));
      if (!joined) return "joining the attacker's own host: " + joined.error().message();
      auto [texts, _] = joined->inbox->AwaitSince(0, 0ms, [](const auto&) { return true; });
      auto ready = protocol::DecodeMessage(texts.front());
      if (!ready || !std::holds_alternative<protocol::Ready>(*ready)) {
        return "joining the attacker's own host: answered " + Quoted(texts.front());
      }
      forger_ = std::move(*joined);
    }
    const std::size_t from = victim_.inbox->size();
    const auto seq = ++acknowledgements_;
    forger_.conn->SendText(Marked(protocol::Encode(protocol::ViewerJoin{
        .session_id = "00000000000000000000000000000000", .mode = "balanced", .protocol = protocol::kProtocolVersion})));
    forger_.conn->SendText(Marked(protocol::Encode(protocol::ViewerGone{})));
    forger_.conn->SendText(protocol::Encode(protocol::FrameAck{.seq = seq}));
    auto [texts, settled] = victim_.inbox->AwaitSince(from, kProbeLimit, [&](const std::vector<std::string>& got) {
      return std::any_of(got.begin(), got.end(), [&](const std::string& text) {
        auto envelope = protocol::DecodeEnvelope(text);
        if (!envelope || IsForged(text)) return false;
        const auto* ack = std::get_if<protocol::FrameAck>(&*envelope);
        return (ack && ack->seq == seq) || std::holds_alternative<protocol::ViewerGone>(*envelope);
      });
    });
    std::string forged;
    for (const auto& text : texts) {
      if (IsForged(text)) forged += (forged.empty() ? "" : " and ") + Quoted(text);
    }
    if (!forged.empty()) return "the host received " + forged;
    if (!settled) return "the host heard neither the acknowledgement sent after them nor the session's end in 5 s";
    return std::nullopt;
  }

  Verdict ProbeForwardedFor() {
    auto got = test::HttpGet("http://" + service_ + "/healthz", {"X-Forwarded-For: 198.51.100.7"});
    if (!got) return "GET /healthz: " + got.error().message();
    if (got->status != 200) return "GET /healthz: status " + std::to_string(got->status);
    return std::nullopt;
  }

  // Decides the idle sockets that were closed or overstayed, and opens new
  // ones in their place; `last` closes the rest, undecided.
  void CheckIdleSockets(Clock::time_point now, bool last) {
    std::erase_if(idle_, [&](IdleSocket& s) {
      if (const Clock::rep closed = s.closed_at->load(); closed != 0) {
        const auto held = Clock::time_point(Clock::duration(closed)) - s.opened;
        Record(kIdleSocket, held <= kIdleAllowance ? Verdict()
                                                   : std::string(s.path) + " closed only after " +
                                                         std::to_string(std::chrono::ceil<std::chrono::seconds>(held).count()) + " s");
        return true;
      }
      if (!last && now - s.opened <= kIdleAllowance) return false;
      if (!last) Record(kIdleSocket, std::string(s.path) + " still open after 15 s without signing in");
      s.conn->Close();
      return true;
    });
    if (last) return;
    for (std::string_view path : {protocol::kAgentPath, protocol::kViewerPath}) {
      auto open = std::count_if(idle_.begin(), idle_.end(), [&](const IdleSocket& s) { return s.path == path; });
      for (; open < kIdleSocketsPerPath; ++open) {
        net::DialOptions dial = DialFrom(kIdleSocket);
        dial.connection.idle_timeout = {};  // it waits for the service, however long
        auto conn = net::DialEvents(Context::Background(), Url(path), dial);
        if (!conn) {
          Record(kIdleSocket, "dial " + std::string(path) + ": " + conn.error().message());
          break;
        }
        IdleSocket s{*conn, path, Clock::now(), std::make_shared<std::atomic<Clock::rep>>(0)};
        (*conn)->Start({.on_close = [closed_at = s.closed_at](const Error&) {
          closed_at->store(Clock::now().time_since_epoch().count());
        }});
        idle_.push_back(std::move(s));
      }
    }
  }

  std::string RandomId() {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string id(9, '0');
    for (char& c : id) c = static_cast<char>('0' + digit(random_));
    return id;
  }

  std::string service_;
  std::vector<std::string> sources_;  // one per probe, then the victims'
  std::array<Tally, kProbes> tallies_{};
  Held victim_;
  std::string ghost_id_;
  Held forger_;
  uint32_t acknowledgements_ = 0;
  std::vector<IdleSocket> idle_;
  std::mt19937 random_{std::random_device{}()};
};

int EnvironmentOr(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 1'000'000) {
    std::fprintf(stderr, "%s=%s: want a whole number from 1 to 1000000\n", name, text);
    std::exit(2);
  }
  return static_cast<int>(value);
}

int g_pairs = kDefaultPairs;
int g_seconds = kDefaultSeconds;
std::unique_ptr<bench::ServerChild> g_relay;
bool g_failed = false;

struct RssSamples {
  double setup_kb = 0;
  double end_kb = 0;
  double max_kb = 0;
};

// The service's RSS now and every kRssInterval until `until`.
void SampleRss(const bench::ServerChild& relay, Clock::time_point until, RssSamples& out) {
  out.setup_kb = out.max_kb = relay.RssKb();
  for (auto next = Clock::now() + kRssInterval; next < until; next += kRssInterval) {
    std::this_thread::sleep_until(next);
    out.max_kb = std::max(out.max_kb, relay.RssKb());
  }
  std::this_thread::sleep_until(until);
  out.end_kb = relay.RssKb();
  out.max_kb = std::max(out.max_kb, out.end_kb);
}

void BM_RelaySoak(benchmark::State& state) {
  for (auto _ : state) {
    Attacker attacker(g_relay->address());
    RssSamples rss;
    std::thread attack, sampler;
    const auto duration = std::chrono::seconds(g_seconds);
    auto report = bench::MeasureLatency({
        .target = {.path = bench::Path::kRelayPair,
                   .url = "ws://" + g_relay->address(),
                   .sources = bench::LoopbackAddresses(1, (g_pairs + kPairsPerSource - 1) / kPairsPerSource)},
        .channels = g_pairs,
        .message_bytes = kFrameBytes,
        .messages_per_second = kFrameRate,
        .duration = duration,
        // Both start once every pair is set up, and end with the stream.
        .on_ready =
            [&] {
              const auto until = Clock::now() + duration;
              attack = std::thread([&attacker, until] { attacker.Run(until); });
              sampler = std::thread([&rss, until] { SampleRss(*g_relay, until, rss); });
            },
    });
    if (attack.joinable()) attack.join();
    if (sampler.joinable()) sampler.join();
    if (!report) {
      g_failed = true;
      return state.SkipWithError(report.error().message().c_str());
    }

    std::string failures;
    auto fail = [&](const std::string& why) { failures += (failures.empty() ? "" : "; ") + why; };
    // Set as counters and printed too: a failed run shows no counters.
    auto figure = [&](const std::string& name, double value) {
      state.counters[name] = value;
      std::printf("%-24s %12.1f\n", name.c_str(), value);
    };
    const auto lost = report->sent - std::min(report->sent, report->delivered);
    figure("frames_sent", static_cast<double>(report->sent));
    figure("frames_delivered", static_cast<double>(report->delivered));
    figure("frames_lost", static_cast<double>(lost));
    figure("frames_unacknowledged", static_cast<double>(report->sent - std::min(report->sent, report->acknowledged)));
    figure("p50_ms", report->p50_ms);
    figure("p99_ms", report->p99_ms);
    if (lost > 0) fail(std::to_string(lost) + " frames lost");

    const double growth = rss.setup_kb > 0 ? rss.end_kb / rss.setup_kb - 1 : 0;
    figure("rss_setup_MB", rss.setup_kb / 1024);
    figure("rss_end_MB", rss.end_kb / 1024);
    figure("rss_max_MB", rss.max_kb / 1024);
    figure("rss_growth_pct", 100 * growth);
    if (growth > kRssGrowthLimit) fail(fmt::format("the service's RSS grew by {:.0f} %", 100 * growth));

    for (int p = 0; p < kProbes; ++p) {
      const Tally& t = attacker.tallies()[p];
      const std::string name = kProbeNames[p];
      figure(name + "_runs", t.runs);
      figure(name + "_failed", t.failed);
      if (t.runs == 0) fail("probe " + name + " never ran");
      if (t.failed > 0) fail(fmt::format("probe {} not refused {} of {} times", name, t.failed, t.runs));
    }
    for (int p = 0; p < kProbes; ++p) {
      for (const auto& f : attacker.tallies()[p].failures) std::printf("probe %s not refused: %s\n", kProbeNames[p], f.c_str());
    }
    if (!failures.empty()) {
      g_failed = true;
      return state.SkipWithError(failures.c_str());
    }
  }
}

BENCHMARK(BM_RelaySoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  // As in the relay benchmark: the load client keeps freed memory for the
  // next frames. The service runs as shipped.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  g_pairs = EnvironmentOr("QV_SOAK_PAIRS", kDefaultPairs);
  g_seconds = EnvironmentOr("QV_SOAK_SECONDS", kDefaultSeconds);
  const std::size_t files = kFilesPerPair * static_cast<std::size_t>(g_pairs) + kFilesSpare;
  if (!bench::RaiseOpenFileLimit(files)) {
    std::fprintf(stderr, "cannot open %zu files at once; raise the hard limit (ulimit -Hn)\n", files);
    return 1;
  }
  const bool ahead = bench::RaisePriority(kNice);
  test::TempDir scratch;
  auto relay = bench::SpawnRelay(QV_RELAY_EXE, scratch.path());
  if (!relay) {
    std::fprintf(stderr, "qvrelay: %s\n", relay.error().message().c_str());
    return 1;
  }
  g_relay = std::move(*relay);
  std::printf("%d pairs for %d s, %s\n", g_pairs, g_seconds,
              ahead ? "ahead of other work (nice -10)" : "sharing the cores with other work as it comes");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_relay.reset();
  return g_failed ? 1 : 0;
}
