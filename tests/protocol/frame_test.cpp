/*
 * Tests the wrapping of a frame under a lease. WrapFrame writes a 4-byte tag, then the 24 bytes
 * that a 48-digit hex lease decodes to, then the frame, all into a buffer the caller owns.
 * UnwrapFrame reads the lease back as lowercase hex along with the frame.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::protocol {
namespace {

// The same 48 hex digits in both cases, so the two must wrap to identical bytes.
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(FrameTest, WrapsWithTagAndLease) {
  Bytes frame(1000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  Bytes lower;
  Bytes upper;
  ASSERT_TRUE(WrapFrame(kLower, frame, lower));
  ASSERT_TRUE(WrapFrame(kUpper, frame, upper));
  EXPECT_EQ(lower, upper);
  // 1000 frame bytes plus a 28-byte header: 4 tag bytes, then 24 lease bytes running from 0x01,
  // 0x23 to 0xef.
  ASSERT_EQ(lower.size(), 1028u);
  EXPECT_EQ(std::string(lower.begin(), lower.begin() + 4), "QVR1");
  EXPECT_EQ(lower[4], 0x01);
  EXPECT_EQ(lower[5], 0x23);
  EXPECT_EQ(lower[27], 0xef);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), lower.begin() + 28));

  auto unwrapped = UnwrapFrame(upper);
  ASSERT_TRUE(unwrapped) << unwrapped.error().message();
  EXPECT_EQ(unwrapped->session_id, kLower);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), unwrapped->frame.begin(), unwrapped->frame.end()));
}

// After a 4096-byte frame the buffer keeps its storage: a 10-byte frame yields 38 bytes in place,
// and an empty one yields the 28-byte header alone.
TEST(FrameTest, ReusesTheBufferForSmallerFrames) {
  Bytes out;
  ASSERT_TRUE(WrapFrame(kLower, Bytes(4096, 1), out));
  const uint8_t* storage = out.data();
  ASSERT_TRUE(WrapFrame(kLower, Bytes(10, 2), out));
  EXPECT_EQ(out.size(), 38u);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.back(), 2);
  ASSERT_TRUE(WrapFrame(kLower, {}, out));
  EXPECT_EQ(out.size(), 28u);
}

TEST(FrameTest, InvalidLeases) {
  std::string non_hex = kLower;
  non_hex[17] = 'g';
  // Lengths 47, 49 and 46, a g among the digits, empty, spaces, and an 0x prefix that keeps 48
  // characters but adds a non-hex one.
  for (const std::string& id : {kLower.substr(0, 47), kLower + "0", kLower.substr(0, 46), non_hex, std::string(),
                                std::string(48, ' '), "0x" + kLower.substr(2)}) {
    Bytes out{9, 9};
    auto got = WrapFrame(id, Bytes(100), out);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().message(), "invalid frame lease");
    EXPECT_TRUE(got.error().Is(kInvalidFrameLease));
  }
}

TEST(FrameTest, UnwrapRefusesShortOrUntaggedMessages) {
  Bytes wrapped;
  ASSERT_TRUE(WrapFrame(kLower, {}, wrapped));
  EXPECT_TRUE(UnwrapFrame(wrapped));
  // 27 bytes is one short of the header, and changing the last tag byte leaves the message
  // untagged.
  EXPECT_FALSE(UnwrapFrame(std::span(wrapped).first(27)));
  wrapped[3] = '2';
  EXPECT_FALSE(UnwrapFrame(wrapped));
}

}  // namespace
}  // namespace qv::protocol
