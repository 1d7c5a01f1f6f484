/*
 * Tests the JSON messages that pass between host, viewer and relay service. Registration and Join
 * encode to exact text with fixed defaults. DecodeEnvelope reads what reaches the host and
 * DecodeMessage what reaches the viewer, each into a variant compared whole.
 * DecodeDisconnectViewer and ClassifyViewerText decide what the service acts on or forwards, and
 * DecodeRegistrationReply turns the service's answer into Registered or an error. Each table pairs
 * a valid text with a same-type text whose one member has the wrong type, which must be refused.
 */
#include "protocol/relay_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace qv::protocol {
namespace {

TEST(MessagesTest, RegistrationAndJoinAreExactJson) {
  // Protocol is written as 2 and sessionFrames as true for a registration here, even with p2p
  // false and an empty deviceId.
  EXPECT_EQ(Encode(Registration{.device_id = "", .password = "12345678", .name = "办公室", .p2p = false}),
            R"({"deviceId":"","password":"12345678","name":"办公室","protocol":2,"p2p":false,"sessionFrames":true})");
  // Join defaults as shown: mode balanced, manage and p2p true; the second call overrides mode and
  // p2p only.
  EXPECT_EQ(Encode(Join{.device_id = "700100200", .password = "secret"}),
            R"({"deviceId":"700100200","password":"secret","protocol":2,"mode":"balanced","manage":true,"p2p":true})");
  EXPECT_EQ(Encode(Join{.device_id = "1", .password = "p", .mode = "detail", .p2p = false}),
            R"({"deviceId":"1","password":"p","protocol":2,"mode":"detail","manage":true,"p2p":false})");

  // Unknown keys such as extra are ignored and the result equals a Registration with default
  // flags; a number where deviceId needs a string is refused.
  auto registration = DecodeRegistration(R"({"deviceId":"9","password":"x","name":"n","protocol":2,"extra":[1]})");
  ASSERT_TRUE(registration) << registration.error().message();
  EXPECT_EQ(*registration, (Registration{.device_id = "9", .password = "x", .name = "n"}));
  EXPECT_FALSE(DecodeRegistration(R"({"deviceId":9})"));
  // Join decodes without protocol or p2p present, but manage must be a boolean.
  auto join = DecodeJoin(R"({"deviceId":"9","password":"x","mode":"smooth","manage":false})");
  ASSERT_TRUE(join) << join.error().message();
  EXPECT_EQ(*join, (Join{.device_id = "9", .password = "x", .mode = "smooth", .manage = false}));
  EXPECT_FALSE(DecodeJoin(R"({"manage":"yes"})"));
}

// Every message type the host receives, decoded from its wire form, and the
// same message with one member of the wrong type.
TEST(MessagesTest, EnvelopeDecodeTable) {
  // A 48-character session id, to show that frame-ack takes one of that length.
  const std::string sid(48, 'a');
  struct Case {
    std::string json;
    Envelope want;
    // The same message type with one member of the wrong JSON type, which must be refused, not
    // skipped.
    std::string wrong;
  } cases[] = {
      {R"({"type":"viewer-join","sessionId":"s1","mode":"smooth","protocol":2,"p2p":true,"x":1})",
       ViewerJoin{.session_id = "s1", .mode = "smooth", .protocol = 2, .p2p = true},
       R"({"type":"viewer-join","sessionId":"s1","protocol":"2"})"},
      {R"({"type":"viewer-gone"})", ViewerGone{}, R"({"type":["viewer-gone"]})"},
      {R"({"type":"p2p-offer","sessionId":"s2","data":{"type":"offer","sdp":"v=0\r\n"}})",
       P2pOffer{.session_id = "s2", .data = {SdpType::kOffer, "v=0\r\n"}},
       R"({"type":"p2p-offer","sessionId":"s2","data":{"type":"offer","sdp":5}})"},
      {R"({"type":"route-select","route":"direct","sessionId":"s3"})",
       RouteSelect{.route = Route::kDirect, .session_id = "s3"}, R"({"type":"route-select","route":true})"},
      {R"({"type":"latency-ping","seq":4294967295})", LatencyPing{.seq = 4294967295u},
       R"({"type":"latency-ping","seq":-1})"},
      {R"({"type":"frame-ack","seq":7,"sessionId":")" + sid + R"("})", FrameAck{.seq = 7, .session_id = sid},
       R"({"type":"frame-ack","seq":7.5})"},
      {R"({"type":"stream-config","protocol":2,"mode":"detail"})", StreamConfig{.protocol = 2, .mode = "detail"},
       R"({"type":"stream-config","mode":2})"},
      {R"({"t":"m","x":0.5,"y":0.25,"sessionId":"s4"})",
       InputEvent{.event = Json::parse(R"({"t":"m","x":0.5,"y":0.25,"sessionId":"s4"})"), .session_id = "s4"},
       R"({"t":"m","sessionId":4})"},
      {R"({"type":"registered","deviceId":"1"})", Other{.type = "registered"}, R"({"type":"registered","msg":{}})"},
      {R"({"type":"error","msg":"no"})", Other{.type = "error", .msg = "no"}, R"({"type":"error","msg":false})"},
  };
  // ViewerJoin ignores extra keys; latency-ping takes 4294967295, the largest 32-bit unsigned seq,
  // but refuses -1; frame-ack refuses 7.5; input events carry no type, keep the whole object and
  // lift sessionId out; registered and error fall into Other, error keeping msg.
  for (const auto& c : cases) {
    auto got = DecodeEnvelope(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
    auto wrong = DecodeEnvelope(c.wrong);
    EXPECT_FALSE(wrong) << c.wrong;
  }
}

TEST(MessagesTest, MessageDecodeTable) {
  struct Case {
    std::string json;
    Message want;
    std::string wrong;
  } cases[] = {
      {R"({"type":"ready","sessionId":"s1","p2p":true})", Ready{.session_id = "s1", .p2p = true},
       R"({"type":"ready","p2p":"true"})"},
      {R"({"type":"busy","extra":null})", Busy{}, R"({"type":1})"},
      {R"({"type":"session-state","connections":3,"controlling":false})",
       SessionState{.connections = 3, .controlling = false}, R"({"type":"session-state","connections":2147483648})"},
      {R"({"type":"error","msg":"密码错误"})", ServiceError{.msg = "密码错误"}, R"({"type":"error","msg":["x"]})"},
      {R"({"type":"p2p-answer","sessionId":"s2","data":{"type":"answer","sdp":"v=0"}})",
       P2pAnswer{.session_id = "s2", .data = {SdpType::kAnswer, "v=0"}},
       R"({"type":"p2p-answer","sessionId":"s2","data":"v=0"})"},
      {R"({"type":"route-ready","sessionId":"s3","route":"relay"})",
       RouteReady{.session_id = "s3", .route = Route::kRelay},
       R"({"type":"route-ready","sessionId":3,"route":"relay"})"},
      {R"({"type":"latency-pong","seq":12,"sessionId":"s4"})", LatencyPong{.seq = 12, .session_id = "s4"},
       R"({"type":"latency-pong","seq":"12"})"},
      {R"({"type":"input-error","msg":"input: no display"})", InputError{.msg = "input: no display"},
       R"({"type":"input-error","msg":1})"},
      {R"({"type":"meta","w":1920,"h":1080})", Other{.type = "meta"}, R"({"type":"meta","msg":0})"},
      {R"({"sessionId":"s5"})", Other{}, R"({"type":{}})"},
  };
  // SessionState refuses 2147483648, one past the largest 32-bit signed value; meta falls into
  // Other by type alone, text with no type gives an empty Other, and a type that is an object is
  // refused.
  for (const auto& c : cases) {
    auto got = DecodeMessage(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
    auto wrong = DecodeMessage(c.wrong);
    EXPECT_FALSE(wrong) << c.wrong;
  }
}

// None of these is a message: wrong top-level kinds, an unknown or missing route, a p2p-offer
// without data or with an unknown or missing SDP type, and for DecodeMessage an SDP type in the
// wrong case.
TEST(MessagesTest, MalformedMessagesAreErrors) {
  for (const char* text :
       {"", "not json", "[1,2]", "\"viewer-gone\"", "42", R"({"type":"route-select","route":"trying"})",
        R"({"type":"route-select"})", R"({"type":"p2p-offer","sessionId":"s"})",
        R"({"type":"p2p-offer","data":{"type":"bogus","sdp":""}})", R"({"type":"p2p-offer","data":{"sdp":"v=0"}})"}) {
    EXPECT_FALSE(DecodeEnvelope(text)) << text;
  }
  for (const char* text : {"", "[]", R"({"type":"route-ready","route":"trying"})",
                           R"({"type":"p2p-answer","data":{"type":"Answer","sdp":""}})"}) {
    EXPECT_FALSE(DecodeMessage(text)) << text;
  }
}

TEST(MessagesTest, EncodedMessagesDecodeToThemselves) {
  const std::vector<Envelope> to_host = {
      ViewerJoin{.session_id = "s", .mode = "balanced", .protocol = 2, .p2p = true},
      ViewerGone{},
      P2pOffer{.session_id = "s", .data = {SdpType::kRollback, ""}},
      P2pOffer{.session_id = "s", .data = {SdpType::kPranswer, "v=0\r\na=x\r\n"}},
      RouteSelect{.route = Route::kDirect, .session_id = "s"},
      RouteSelect{.route = Route::kRelay, .session_id = "s"},
      LatencyPing{.seq = 1},
      LatencyPing{.seq = 2, .session_id = "s"},
      FrameAck{.seq = 3},
      StreamConfig{.protocol = 2, .mode = "smooth", .session_id = "s"},
  };
  for (const auto& m : to_host) {
    // The requires check lets one lambda cover every alternative; one with no Encode would give
    // empty text, which DecodeEnvelope refuses, so the ASSERT would catch it.
    const std::string text = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { Encode(v); }) return Encode(v);
          return "";
        },
        m);
    auto back = DecodeEnvelope(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, m) << text;
  }
  const std::vector<Message> to_viewer = {
      Ready{.session_id = "s", .p2p = true},
      Busy{},
      SessionState{.connections = 2, .controlling = true},
      ServiceError{.msg = "设备不在线"},
      P2pAnswer{.session_id = "s", .data = {SdpType::kAnswer, "v=0"}},
      RouteReady{.session_id = "s", .route = Route::kDirect},
      LatencyPong{.seq = 9, .session_id = "s"},
      InputError{.msg = "bad key"},
  };
  for (const auto& m : to_viewer) {
    const std::string text = std::visit(
        [](const auto& v) -> std::string {
          if constexpr (requires { Encode(v); }) return Encode(v);
          return "";
        },
        m);
    // Viewer-bound messages go back through DecodeMessage, covering the Message variant as the
    // loop above covers Envelope.
    auto back = DecodeMessage(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, m) << text;
  }
  // The messages no receiving record of this side decodes.
  EXPECT_EQ(Encode(DisconnectViewer{}), R"({"type":"disconnect-viewer"})");
  // The session id is written only when one is given.
  EXPECT_EQ(Encode(DisconnectViewer{"ab"}), R"({"type":"disconnect-viewer","sessionId":"ab"})");
  EXPECT_EQ(Encode(InterruptOthers{}), R"({"type":"interrupt-others"})");
  // What viewers send keeps its keys in name order, byte for byte as before.
  EXPECT_EQ(Encode(LatencyPing{.seq = 1}), R"({"seq":1,"type":"latency-ping"})");
  EXPECT_EQ(Encode(FrameAck{.seq = 7, .session_id = "s"}), R"({"seq":7,"sessionId":"s","type":"frame-ack"})");
  EXPECT_EQ(Encode(StreamConfig{.protocol = 2, .mode = "detail"}),
            R"({"mode":"detail","protocol":2,"type":"stream-config"})");
}

TEST(MessagesTest, WhatTheServiceActsOnAndPassesOn) {
  using enum ViewerTextUse;
  struct Case {
    const char* text;
    bool disconnect;
    ViewerTextUse viewer;
  };
  const Case cases[] = {
      {R"({"type":"disconnect-viewer"})", true, kDrop},
      {R"({"type":"disconnect-viewer","sessionId":7})", true, kDrop},
      {R"({"type":"interrupt-others","extra":1})", false, kInterruptOthers},
      {R"({"type":"frame-ack","seq":1})", false, kForward},
      {R"({"type":"p2p-offer","sessionId":"s","data":{}})", false, kForward},
      {R"({"type":"route-select","route":"direct"})", false, kForward},
      {R"({"type":"latency-ping","seq":3})", false, kForward},
      {R"({"type":"stream-config","mode":"smooth"})", false, kForward},
      {R"({"kind":"text","text":"x"})", false, kForward},  // input events carry no type
      // The viewer's half of the end-to-end handshake; the host's half is not
      // the viewer's to send.
      {R"({"type":"e2e_hello","nonce":"x"})", false, kForward},
      {R"({"type":"e2e_reply","y":"x"})", false, kForward},
      {R"({"type":"e2e_share","y":"x"})", false, kDrop},
      {R"({"type":"e2e_confirm","confirm":"x"})", false, kDrop},
      // What only the service may tell a host.
      {R"({"type":"viewer-join","sessionId":"s"})", false, kDrop},
      {R"({"type":"viewer-gone"})", false, kDrop},
      {R"({"type":"registered","deviceId":"1"})", false, kDrop},
      {R"({"type":7})", false, kDrop},
      {R"(["disconnect-viewer"])", false, kDrop},
      {"not json", false, kDrop},
  };
  // DecodeDisconnectViewer accepts disconnect-viewer even with a numeric sessionId.
  // ClassifyViewerText goes by type, and the cases show other members unchecked: forwarded types
  // pass with empty or odd members and untyped objects count as input. Unparseable text,
  // non-objects and a numeric type are dropped.
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeDisconnectViewer(c.text).has_value(), c.disconnect) << c.text;
    EXPECT_EQ(ClassifyViewerText(c.text), c.viewer) << c.text;
  }
}

TEST(MessagesTest, RegistrationReply) {
  // A registered reply with sessionFrames true decodes with that flag set; one encoded with
  // defaults decodes back equal.
  auto ok = DecodeRegistrationReply(R"({"type":"registered","deviceId":"123","sessionFrames":true})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Registered{.device_id = "123", .session_frames = true}));
  EXPECT_EQ(DecodeRegistrationReply(Encode(Registered{.device_id = "5"})).value(), Registered{.device_id = "5"});
  // The device secret travels only when there is one.
  EXPECT_EQ(Encode(Registered{.device_id = "5"}).find("deviceSecret"), std::string::npos);
  // A device secret goes through the reply and the registration as the same text and comes back
  // unchanged.
  const Registered with_secret{.device_id = "5", .device_secret = "c2VjcmV0"};
  EXPECT_EQ(DecodeRegistrationReply(Encode(with_secret)).value(), with_secret);
  const Registration claim{.device_id = "5", .password = "p", .device_secret = "c2VjcmV0"};
  EXPECT_EQ(DecodeRegistration(Encode(claim)).value(), claim);
  EXPECT_EQ(Encode(Registration{.device_id = "5"}).find("deviceSecret"), std::string::npos);

  struct Case {
    std::string json;
    std::string error;
  } refusals[] = {
      {R"({"type":"registered","deviceId":""})", "registration failed: "},
      {R"({"type":"registered"})", "registration failed: "},
      {R"({"type":"error","msg":"invalid password"})", "registration failed: invalid password"},
      {R"({"type":"viewer-gone","deviceId":"123"})", "registration failed: "},
      {R"({"type":"registered","deviceId":123})", "deviceId is not a string"},
      {"[]", "message is not a JSON object"},
  };
  // Anything other than a registered reply with a non-empty string deviceId becomes registration
  // failed plus the service's msg, empty when there is none; only a mistyped deviceId or a
  // non-object gives a different error.
  for (const auto& c : refusals) {
    auto got = DecodeRegistrationReply(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qv::protocol
