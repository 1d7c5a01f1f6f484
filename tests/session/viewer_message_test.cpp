/*
 * Tests how DecodeViewerMessage turns one JSON text from the viewer into a variant. stream-start,
 * stream-config, frame-ack and latency-ping each become their own record, and any other object
 * becomes an InputMessage whose event is decoded separately. Badly typed shared fields, or JSON
 * that is not an object, fail the whole decode. A second test drives RemoteInput with a recording
 * injector and a clock moved by hand, to check how often it reports failures, what it logs and how
 * it releases a held key.
 */
#include "session/viewer_message.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "session/remote_input.h"
#include "support/recording_injector.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;

TEST(DecodeViewerMessage, EachTypeBecomesItsRecord) {
  // Unknown fields such as extra are ignored.
  auto start = DecodeViewerMessage(R"({"type":"stream-start","protocol":2,"mode":"smooth","extra":[1]})");
  ASSERT_TRUE(start);
  const auto* s = std::get_if<stream::StreamStart>(&*start);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->protocol, 2);
  EXPECT_EQ(s->mode, "smooth");

  auto config = DecodeViewerMessage(R"({"type":"stream-config","protocol":2,"mode":"detail"})");
  ASSERT_TRUE(config);
  ASSERT_NE(std::get_if<stream::StreamConfig>(&*config), nullptr);
  EXPECT_EQ(std::get<stream::StreamConfig>(*config).mode, "detail");

  // 4294967295 is the largest uint32, the top of seq's range; one more is rejected in the
  // malformed cases below.
  auto ack = DecodeViewerMessage(R"({"type":"frame-ack","seq":4294967295})");
  ASSERT_TRUE(ack);
  ASSERT_NE(std::get_if<stream::FrameAck>(&*ack), nullptr);
  EXPECT_EQ(std::get<stream::FrameAck>(*ack).seq, 4294967295u);

  auto ping = DecodeViewerMessage(R"({"type":"latency-ping","seq":7})");
  ASSERT_TRUE(ping);
  ASSERT_NE(std::get_if<LatencyPing>(&*ping), nullptr);
  EXPECT_EQ(std::get<LatencyPing>(*ping).seq, 7u);
}

TEST(DecodeViewerMessage, AnythingElseIsInputAndCarriesItsOwnDecodeError) {
  struct Case {
    const char* json;
    bool event_ok;
    input::Event want;
  } cases[] = {
      {R"({"t":"m","x":0.5,"y":0.25})", true, input::MoveEvent{0.5, 0.25}},
      {R"({"type":"something-new","t":"k","vk":65,"down":true})", true, input::KeyEvent{65, true, false}},
      {R"({})", true, input::NoEvent{}},
      {R"({"t":"m","x":"left"})", false, {}},
  };
  // An unrecognised type still decodes as input, keyed by t. An empty object yields NoEvent. A
  // non-numeric x leaves the event empty while the message itself still decodes.
  for (const auto& c : cases) {
    auto m = DecodeViewerMessage(c.json);
    ASSERT_TRUE(m) << c.json;
    const auto* in = std::get_if<InputMessage>(&*m);
    ASSERT_NE(in, nullptr) << c.json;
    // event is a Result, so a field error stays inside the InputMessage instead of failing
    // DecodeViewerMessage.
    ASSERT_EQ(in->event.has_value(), c.event_ok) << c.json;
    if (c.event_ok) {
      EXPECT_EQ(*in->event, c.want) << c.json;
    }
  }
}

TEST(DecodeViewerMessage, MalformedMessagesAreRejected) {
  // type, seq, protocol and mode are type-checked even when no type names them. seq must be
  // non-negative and fit in 32 bits, and arrays, strings, null and truncated JSON are refused.
  for (const char* bad : {R"({"type":1})", R"({"seq":-1})", R"({"seq":4294967296})", R"({"protocol":"2"})",
                          R"({"mode":true})", "[]", "\"x\"", "null", "{"}) {
    EXPECT_FALSE(DecodeViewerMessage(bad)) << bad;
  }
}

TEST(RemoteInput, ReportsFailuresAtMostOncePerSecondAndReleasesHeldInput) {
  std::vector<std::string> logs;
  // Captures log lines in memory. SetOutput(stderr) near the end sends logging back to stderr.
  log::SetSink([&](std::string_view l) { logs.emplace_back(l); });
  test::RecordingInjector injector;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  RemoteInput input(injector, [&] { return now; });

  // An empty result means no error. Key 16 is left down here, for Release to let go of.
  EXPECT_FALSE(input.Apply(input::Event(input::KeyEvent{16, true, false})));
  injector.fail_all = true;
  auto first = input.Apply(input::Event(input::MoveEvent{0, 0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), "input: refused move 0 0");
  now += 1s;  // exactly a second later is still too soon
  EXPECT_FALSE(input.Apply(input::Event(input::MoveEvent{0, 0})));
  // 1001 ms after the first report the second has passed, so the next failure, a decode error
  // passed straight in, is returned.
  now += 1ms;
  auto undecodable = input.Apply(Result<input::Event>(Fail("input: decode event: x is not a number")));
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(undecodable->message(), "input: decode event: x is not a number");

  injector.fail_all = false;
  // Release sends an up for the key still held, which becomes the injector's last recorded call.
  input.Release();
  EXPECT_EQ(injector.Calls().back(), "key 16 code=1016 up");
  log::SetOutput(stderr);
  // Only two lines are logged: the first refused move and the decode error. The failure held back
  // at exactly one second is not logged.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].ends_with(" qvagent input: input: refused move 0 0\n")) << logs[0];
}

}  // namespace
}  // namespace qv::session
