#include "protocol/viewer_message.h"

#include <gtest/gtest.h>


namespace qv::protocol {
namespace {

using namespace std::chrono_literals;

TEST(DecodeViewerMessage, EachTypeBecomesItsRecord) {
  auto start = DecodeViewerMessage(R"({"type":"stream-start","protocol":2,"mode":"smooth","extra":[1]})");
  ASSERT_TRUE(start);
  const auto* s = std::get_if<StreamStart>(&*start);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->protocol, 2);
  EXPECT_EQ(s->mode, "smooth");

  auto config = DecodeViewerMessage(R"({"type":"stream-config","protocol":2,"mode":"detail"})");
  ASSERT_TRUE(config);
  ASSERT_NE(std::get_if<StreamConfig>(&*config), nullptr);
  EXPECT_EQ(std::get<StreamConfig>(*config).mode, "detail");

  auto ack = DecodeViewerMessage(R"({"type":"frame-ack","seq":4294967295})");
  ASSERT_TRUE(ack);
  ASSERT_NE(std::get_if<FrameAck>(&*ack), nullptr);
  EXPECT_EQ(std::get<FrameAck>(*ack).seq, 4294967295u);

  auto ping = DecodeViewerMessage(R"({"type":"latency-ping","seq":7})");
  ASSERT_TRUE(ping);
  ASSERT_NE(std::get_if<LatencyPing>(&*ping), nullptr);
  EXPECT_EQ(std::get<LatencyPing>(*ping).seq, 7u);
}

TEST(DecodeViewerMessage, AnythingElseIsInputAndCarriesItsOwnDecodeError) {
  struct Case {
    const char* json;
    bool event_ok;
    protocol::Event want;
  } cases[] = {
      {R"({"t":"m","x":0.5,"y":0.25})", true, protocol::MoveEvent{0.5, 0.25}},
      {R"({"type":"something-new","t":"k","vk":65,"down":true})", true, protocol::KeyEvent{65, true, false}},
      {R"({})", true, protocol::NoEvent{}},
      {R"({"t":"m","x":"left"})", false, {}},
  };
  for (const auto& c : cases) {
    auto m = DecodeViewerMessage(c.json);
    ASSERT_TRUE(m) << c.json;
    const auto* in = std::get_if<InputMessage>(&*m);
    ASSERT_NE(in, nullptr) << c.json;
    ASSERT_EQ(in->event.has_value(), c.event_ok) << c.json;
    if (c.event_ok) {
      EXPECT_EQ(*in->event, c.want) << c.json;
    }
  }
}

TEST(DecodeViewerMessage, MalformedMessagesAreRejected) {
  for (const char* bad : {R"({"type":1})", R"({"seq":-1})", R"({"seq":4294967296})", R"({"protocol":"2"})",
                          R"({"mode":true})", "[]", "\"x\"", "null", "{"}) {
    EXPECT_FALSE(DecodeViewerMessage(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::protocol
