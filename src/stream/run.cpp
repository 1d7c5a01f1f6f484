#include "stream/run.h"

#include <algorithm>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "base/thread_checker.h"
#include "protocol/viewer_message.h"
#include "stream/flow.h"
#include "stream/frame.h"

namespace qv::stream {
namespace {

using namespace std::chrono_literals;
using time_point = Clock::time_point;

constexpr auto kAckTimeout = 12s;
constexpr auto kStatsInterval = 10s;
// With change tracking, change reports that miss pixels are caught by a
// sweep: every kCheckInterval one of kCheckSlices horizontal slices is read
// and compared whatever the reports say, so the whole screen is checked every
// kCheckSlices intervals. Checking it all every second would cost a still
// screen about a fifth of a full-frame change each second.
constexpr auto kCheckInterval = 1s;
constexpr int kCheckSlices = 16;
// How long the screen stays still before cut quality and width are restored,
// unless the last acknowledgement waited longer than kSlowAck beyond the
// fastest round trip (the encoder's "large delay").
constexpr auto kRecoverAfter = 1s;
constexpr auto kSlowAck = 220ms;
// How long captures may keep failing for now before the stream gives up.
constexpr auto kTemporaryLimit = 10s;

// Ticks every `period` from the start. A tick that falls due while the loop
// is busy waits; every further one missed meanwhile is dropped.
class Ticker {
 public:
  Ticker(time_point start, std::chrono::nanoseconds period) : due_(start + period), period_(period) {}
  time_point due() const { return due_; }
  // The tick to handle at `now`, if one is due.
  std::optional<time_point> Take(time_point now) {
    if (now < due_) return std::nullopt;
    time_point tick = due_;
    auto missed = (now - due_) / period_;
    due_ += period_ * (missed + 1);
    return tick;
  }

 private:
  time_point due_;
  std::chrono::nanoseconds period_;
};

class Loop {
 public:
  Loop(Options opt, const SendText& send_text, const SendFrame& send_frame, Clock& clock)
      : opt_(Normalize(opt)),
        send_text_(send_text),
        send_frame_(send_frame),
        clock_(clock),
        encoder_(opt_, clock),
        flow_(opt_.fps, opt_.max_kbps) {}

  Result<void> Run(const Context& done, CommandQueue& commands, capture::Capturer& capturer) {
    thread_.Check();
    if (capturer.TracksChanges()) return RunOnChanges(done, commands, capturer);
    Ticker ticker(clock_.Now(), period_);
    for (;;) {
      if (done.Done()) return {};
      if (auto tick = ticker.Take(clock_.Now())) {
        if (auto r = Tick(*tick, capturer, false); !r) return r;
      }
      // When ticks keep falling due this waits for nothing, but still takes
      // one queued command, so a busy loop cannot starve the commands.
      std::optional<Command> cmd = commands.PopUntil(done, ticker.due(), clock_);
      if (cmd) Handle(std::move(*cmd));
    }
  }

 private:
  // With a capturer that reports changes there is no ticker: a change is
  // captured as soon as the last capture is a frame period old, and a still
  // screen is only swept, one slice per kCheckInterval.
  Result<void> RunOnChanges(const Context& done, CommandQueue& commands, capture::Capturer& capturer) {
    capturer.OnChange([&commands] { commands.Wake(); });
    struct Unhook {
      capture::Capturer& c;
      ~Unhook() { c.OnChange(nullptr); }
    } unhook{capturer};
    for (;;) {
      if (done.Done()) return {};
      const time_point now = clock_.Now();
      const bool check = now >= last_check_ + kCheckInterval;
      const bool due = (check || want_frame_ || capturer.Changed()) && now >= last_capture_at_ + period_;
      if (auto r = Tick(now, capturer, check, due); !r) return r;
      std::optional<Command> cmd = commands.PopUntil(done, NextStep(capturer), clock_);
      if (cmd) Handle(std::move(*cmd));
    }
  }

  // When RunOnChanges has something to do next unless a command or a change
  // comes first.
  time_point NextStep(capture::Capturer& capturer) {
    if (!streaming_) return time_point::max();
    time_point next = time_point::max();
    if (!flow_.pending.empty()) next = flow_.pending.front().sent + kAckTimeout + 1ns;
    // Refused frames wait for an acknowledgement, and so does a deferred
    // reconfiguration.
    if (acknowledged_ && !flow_.Allow(clock_.Now())) return next;
    if (deferred_ && !flow_.pending.empty()) return next;
    const time_point earliest = std::max(next_capture_, last_capture_at_ + period_);
    time_point capture = std::max(earliest, last_check_ + kCheckInterval);
    if (want_frame_ || capturer.Changed()) capture = earliest;
    if (acknowledged_ && flow_.pending.empty() && !last_ack_slow_ && Cut()) {
      capture = std::min(capture, std::max(earliest, last_frame_ + kRecoverAfter));
    }
    return std::min(next, capture);
  }

  Rect NextSlice(capture::Capturer& capturer) {
    const auto [w, h] = capturer.Bounds();
    const int slice = next_slice_;
    next_slice_ = (next_slice_ + 1) % kCheckSlices;
    const int top = slice * h / kCheckSlices;
    return {0, top, w, (slice + 1) * h / kCheckSlices - top};
  }

  bool Cut() const {
    const Options& o = encoder_.options();
    return encoder_.quality() < o.jpeg_quality || encoder_.width() < o.max_width;
  }

  void Start(int protocol, const std::string& mode) {
    ModeSettings m = SettingsForMode(opt_, mode);
    Encoder next(Options{opt_.fps, m.quality, m.width, m.kbps}, clock_);
    next.set_seq(encoder_.seq());
    encoder_ = std::move(next);
    flow_ = FlowControl(opt_.fps, m.kbps);
    next_capture_ = time_point::min();
    acknowledged_ = protocol > 1;
    streaming_ = true;
    want_frame_ = true;
    last_ack_slow_ = false;
    log::Printf("stream: viewer connected mode={} protocol={}", mode, protocol);
  }

  void Handle(Command cmd) {
    std::visit(Overloaded{
                   [&](const FrameAck& ack) {
                     const time_point now = clock_.Now();
                     const time_point sent = flow_.pending.empty() ? now : flow_.pending.front().sent;
                     if (auto delay = flow_.Ack(ack.seq, now)) {
                       encoder_.Feedback(*delay);
                       // The frame's own size (its pacing time) says nothing
                       // about the link; the wait beyond the fastest round trip does.
                       last_ack_slow_ = now - sent - flow_.base > kSlowAck;
                     }
                   },
                   [&](const ViewerGone&) {
                     // Hosts also stop before every start; only a stop that
                     // ends a stream is worth a line.
                     if (streaming_) log::Line("stream: viewer disconnected");
                     streaming_ = false;
                     flow_ = FlowControl(opt_.fps, opt_.max_kbps);
                     encoder_.Reset();
                     deferred_.reset();
                   },
                   [&](const ViewerJoin& join) {
                     deferred_.reset();
                     Start(join.protocol, join.mode);
                   },
                   [&](const StreamStart& start) {
                     deferred_.reset();
                     Start(start.protocol, start.mode);
                   },
                   // Applied once nothing is in flight, so the viewer never
                   // paints a rectangle of the new geometry over the old image.
                   [&](const StreamConfig& config) {
                     if (streaming_) deferred_ = config;
                   },
               },
               cmd.message);
    if (cmd.applied) cmd.applied->Fire();
  }

  // One step at `tick`: the acknowledgement time-out, a deferred
  // reconfiguration, recovery, and (when `capture`) a capture that becomes a
  // frame if flow control and pacing allow; `check` also reads and compares
  // the sweep's next slice whatever the capturer reported.
  // A temporary capture failure is tried again at the next frame time; one
  // that lasts kTemporaryLimit, or any other, ends the stream.
  Result<void> CaptureFailed(const Error& err, time_point at) {
    if (!err.Is(capture::kErrCaptureTemporary)) return Fail(err);
    if (!failing_since_) {
      failing_since_ = at;
      log::Printf("stream: {}; trying again", err);
    } else if (at - *failing_since_ >= kTemporaryLimit) {
      return Fail(err);
    }
    want_frame_ = true;
    return {};
  }

  Result<void> Tick(time_point tick, capture::Capturer& capturer, bool check, bool capture = true) {
    thread_.Check();
    if (!streaming_) return {};
    if (!flow_.pending.empty() && clock_.Now() - flow_.pending.front().sent > kAckTimeout) {
      return Fail("stream: browser render acknowledgement timed out");
    }
    if (deferred_) {
      if (!flow_.pending.empty()) return {};
      StreamConfig c = std::move(*deferred_);
      deferred_.reset();
      Start(c.protocol, c.mode);
    }
    // A still screen says nothing about the link: undo cuts the last busy
    // spell made, with one whole frame. A slow link cuts them again.
    if (acknowledged_ && flow_.pending.empty() && !last_ack_slow_ && clock_.Now() >= last_frame_ + kRecoverAfter &&
        encoder_.Recover()) {
      want_frame_ = true;
      log::Printf("stream: screen still, back to quality={} maxWidth={}", encoder_.quality(), encoder_.width());
    }
    if (!capture) return {};
    if (acknowledged_ && !flow_.Allow(tick)) return {};
    if (tick < next_capture_) return {};

    time_point before = clock_.Now();
    last_capture_at_ = before;
    auto frame = check ? capturer.CaptureChecking(NextSlice(capturer)) : capturer.Capture();
    if (check) last_check_ = before;
    if (!frame) return CaptureFailed(frame.error(), before);
    failing_since_.reset();
    auto capture_took = clock_.Now() - before;

    std::optional<std::span<const Rect>> updated;
    if (frame->updated) updated = *frame->updated;
    auto encoded = encoder_.Encode(frame->image, !acknowledged_, capture_took, updated);
    if (!encoded) return Fail(encoded.error());
    if (encoded->empty()) return {};
    want_frame_ = false;
    const Header& header = encoded->header;
    std::span<const uint8_t> bytes = encoded->message;
    last_capture_ = capture_took;
    last_encode_ms_ = header.encode_ms;

    if (!acknowledged_) {
      if (auto r = send_text_(protocol::Encode(protocol::FrameSize{header.frame_width, header.frame_height})); !r) {
        return r;
      }
      bytes = encoded->Jpeg();
    }
    time_point t1 = clock_.Now();
    if (auto r = send_frame_(bytes); !r) return r;
    auto send_took = clock_.Now() - t1;

    // The cap is kept by spacing captures, not by dropping data.
    std::chrono::nanoseconds pacing = PacingDelay(bytes.size(), encoder_.options().max_kbps);
    if (acknowledged_) {
      flow_.Record(PendingFrame{encoder_.seq(), t1, static_cast<int>(bytes.size()),
                                std::max<std::chrono::nanoseconds>(send_took, pacing)});
    }
    next_capture_ = t1 + pacing;
    last_frame_ = t1;

    ++stats_frames_;
    stats_bytes_ += static_cast<int64_t>(bytes.size());
    time_point now = clock_.Now();
    if (!last_stats_ || now - *last_stats_ > kStatsInterval) {
      log::Printf("stream: frames={} bytes={} capture={} encode+diff={}ms quality={} maxWidth={} window={} inFlight={}",
                  stats_frames_, stats_bytes_, FormatDuration(last_capture_), last_encode_ms_, encoder_.quality(),
                  encoder_.width(), flow_.window, flow_.pending.size());
      stats_frames_ = 0;
      stats_bytes_ = 0;
      last_stats_ = now;
    }
    return {};
  }

  ThreadChecker thread_;
  const Options opt_;
  const std::chrono::nanoseconds period_ = std::chrono::nanoseconds(std::chrono::seconds(1)) / opt_.fps;
  const SendText& send_text_;
  const SendFrame& send_frame_;
  Clock& clock_;
  Encoder encoder_;
  FlowControl flow_;
  bool streaming_ = false;
  bool acknowledged_ = false;
  time_point next_capture_ = time_point::min();
  time_point last_capture_at_ = time_point::min();
  time_point last_check_ = time_point::min();
  int next_slice_ = 0;
  time_point last_frame_ = time_point::min();
  // A frame is due without a change: the first of a stream, or the whole
  // frame of a recovery.
  bool want_frame_ = false;
  // When the current run of temporary capture failures began.
  std::optional<time_point> failing_since_;
  bool last_ack_slow_ = false;
  std::optional<StreamConfig> deferred_;
  int64_t stats_frames_ = 0;
  int64_t stats_bytes_ = 0;
  std::optional<time_point> last_stats_;
  std::chrono::nanoseconds last_capture_{0};
  uint32_t last_encode_ms_ = 0;
};

}  // namespace

std::chrono::nanoseconds PacingDelay(size_t bytes, int kbps) {
  return std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 8 * 1'000'000'000LL / (static_cast<int64_t>(kbps) * 1000));
}

ModeSettings SettingsForMode(const Options& o, const std::string& mode) {
  if (mode == "detail") return {85, 16384, 6000};
  if (mode == "smooth") return {std::min(o.jpeg_quality, 50), std::min(o.max_width, 1280), std::min(o.max_kbps, 1500)};
  return {o.jpeg_quality, o.max_width, o.max_kbps};
}

Result<void> Run(const Context& done, CommandQueue& commands, Options opt, const SendText& send_text,
                 const SendFrame& send_frame, const Environment& env) {
  Clock& clock = env.clock ? *env.clock : Clock::Steady();
  capture::Factory make = env.capturer ? env.capturer : capture::Factory(capture::New);
  return capture::WithThread(make, [&](capture::Capturer& capturer) {
    Loop loop(opt, send_text, send_frame, clock);
    return loop.Run(done, commands, capturer);
  });
}

}  // namespace qv::stream
