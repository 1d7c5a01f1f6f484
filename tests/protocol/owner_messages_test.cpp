/*
 * Checks the owner messages. AddOwner and AddOwnerResult encode and decode back field for field,
 * even with a non-ASCII message. Each decoder refuses text meant for the other, and any text with
 * a missing, empty, mistyped or overlong member.
 */
#include "protocol/owner_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::protocol {
namespace {

TEST(OwnerMessagesTest, RoundTripAndMalformedOnesAreNotTaken) {
  const AddOwnerResult refused{.claim = "c1", .ok = false, .message = "添加设备的授权已失效，请重试"};
  EXPECT_EQ(DecodeAddOwner(Encode(AddOwner{"c1"}))->claim, "c1");
  const auto back = DecodeAddOwnerResult(Encode(refused));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->claim, "c1");
  EXPECT_FALSE(back->ok);
  EXPECT_EQ(back->message, refused.message);

  // 129 characters, which DecodeAddOwner must refuse.
  const std::string long_claim(129, 'a');
  for (const std::string& text : std::vector<std::string>{
           R"({"type":"add-owner"})",
           R"({"type":"add-owner","claim":""})",
           R"({"type":"add-owner","claim":7})",
           R"({"type":"add-owner","claim":")" + long_claim + R"("})",
           R"({"type":"add-owner-result","claim":"c1"})",
           R"(["add-owner","c1"])",
           R"({"type":"latency-ping","claim":"add-owner"})",
       }) {
    EXPECT_FALSE(DecodeAddOwner(text)) << text;
  }
  // A result needs a claim and a boolean ok; an add-owner message is refused even when it carries
  // ok.
  for (const std::string text : {
           R"({"type":"add-owner-result","claim":"c1","ok":"yes"})",
           R"({"type":"add-owner-result","ok":true})",
           R"({"type":"add-owner","claim":"c1","ok":true})",
       }) {
    EXPECT_FALSE(DecodeAddOwnerResult(text)) << text;
  }
}

}  // namespace
}  // namespace qv::protocol
