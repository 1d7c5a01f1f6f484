#include "protocol/viewer_requests.h"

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
  for (const std::string text : {
           R"({"type":"add-owner-result","claim":"c1","ok":"yes"})",
           R"({"type":"add-owner-result","ok":true})",
           R"({"type":"add-owner","claim":"c1","ok":true})",
       }) {
    EXPECT_FALSE(DecodeAddOwnerResult(text)) << text;
  }
}

TEST(PairMessagesTest, RoundTripAndMalformedOnesAreNotTaken) {
  EXPECT_EQ(DecodePairRequest(Encode(PairRequest{"办公室电脑"}))->name, "办公室电脑");
  EXPECT_EQ(DecodePairRequest(Encode(PairRequest{"a\nb"}))->name, "a b") << "the host lists it on one line";
  const PairResult granted{.ok = true, .pairing_id = "p1", .secret = Bytes(kPairingSecretSize, 7)};
  const auto back = DecodePairResult(Encode(granted));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ok);
  EXPECT_EQ(back->pairing_id, "p1");
  EXPECT_EQ(back->secret, granted.secret);
  const auto refused = DecodePairResult(Encode(PairResult{.message = "受信任设备已满"}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->message, "受信任设备已满");

  EXPECT_FALSE(DecodePairRequest(R"({"type":"pair","name":7})"));
  const std::string short_secret = Base64Encode(Bytes(16, 1));
  for (const std::string& text : std::vector<std::string>{
           R"({"type":"pair-result","ok":true,"pairing":"p1"})",
           R"({"type":"pair-result","ok":true,"pairing":"","secret":")" + Base64Encode(granted.secret) + R"("})",
           R"({"type":"pair-result","ok":true,"pairing":"p1","secret":")" + short_secret + R"("})",
           R"({"type":"pair-result","ok":true,"pairing":"p1","secret":"not base64!"})",
           R"({"type":"pair-result","ok":"yes"})",
           R"({"type":"pair","name":"pair-result"})",
       }) {
    EXPECT_FALSE(DecodePairResult(text)) << text;
  }
}

TEST(ClipboardPiecesTest, SplitNeverInsideACharacterAndJoinedWhole) {
  std::string text;
  while (text.size() < 3 * kClipboardPieceBytes) text += "剪贴板 clip ";
  const std::string cases[] = {"", "short", text, std::string(kClipboardPieceBytes, 'a')};
  for (const std::string& c : cases) {
    const auto pieces = SplitClipboard(c);
    ClipboardJoiner joiner(1 << 20);
    std::optional<Result<std::string>> joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].text.size(), kClipboardPieceBytes);
      EXPECT_EQ(pieces[i].last, i + 1 == pieces.size());
      // Each piece is whole characters, so it travels as JSON text unchanged.
      auto back = DecodeClipboardPiece(Encode(pieces[i]));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->text, pieces[i].text);
      joined = joiner.Add(*back);
      EXPECT_EQ(joined.has_value(), pieces[i].last);
    }
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(**joined == c) << c.size();
  }

  ClipboardJoiner small(10);
  EXPECT_FALSE(small.Add({.text = "0123456789a", .last = false}));
  auto refused = small.Add({.text = "b", .last = true});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "a text over the limit";
  auto next = small.Add({.text = "ok", .last = true});
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "ok") << "the next text starts afresh";

  EXPECT_EQ(DecodeClipboardPiece(Encode(ClipboardPiece{.text = "a\xff"}))->text, "a\uFFFD");
  // A piece of bytes that are not UTF-8 is repaired before it is cut, so
  // none grows past what the decoder takes.
  const auto broken = EncodeClipboard(std::string(kClipboardPieceBytes, '\xff'));
  ASSERT_TRUE(broken);
  for (const std::string& message : *broken) EXPECT_TRUE(DecodeClipboardPiece(message)) << message.size();
  EXPECT_FALSE(EncodeClipboard(std::string(kClipboardMaxBytes + 1, 'a')));
  EXPECT_FALSE(DecodeClipboardPiece(R"({"type":"clipboard","text":"x","more":"yes"})"));
  EXPECT_FALSE(DecodeClipboardPiece(Encode(ClipboardPiece{.text = std::string(kClipboardPieceBytes + 1, 'a')})));
}

}  // namespace
}  // namespace qv::protocol
