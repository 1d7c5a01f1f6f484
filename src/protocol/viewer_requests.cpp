/*
 * Encodes and decodes the JSON messages a proven viewer and the host exchange: owner claims,
 * pairing and clipboard text. Each decoder first calls ObjectOfType, which returns the parsed
 * object only when its "type" is exactly the one wanted. It then checks each member's JSON type
 * and size, and returns nothing on any mismatch. Clipboard text travels as a series of pieces:
 * EncodeClipboard repairs the text and splits it with SplitClipboard, and a ClipboardJoiner on the
 * receiving side appends decoded pieces until one is marked last.
 */
#include "protocol/viewer_requests.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace qv::protocol {

namespace {

constexpr std::string_view kAddOwnerType = "add-owner";
constexpr std::string_view kAddOwnerResultType = "add-owner-result";
constexpr std::string_view kPairType = "pair";
constexpr std::string_view kPairResultType = "pair-result";
constexpr std::string_view kClipboardType = "clipboard";
// A pairing ID is 16 random bytes in base64url.
constexpr std::size_t kPairingIdMax = 64;
// A claim is 32 random bytes in base64url; anything much longer is not one.
constexpr std::size_t kClaimMax = 128;

// The substring test is only a cheap filter. "pair" also occurs in a "pair-result" text, which is
// then parsed in full and rejected by the exact comparison of "type" below.
std::optional<Json> ObjectOfType(std::string_view text, std::string_view type) {
  // Most texts are other messages: skip them without parsing.
  if (text.find(type) == std::string_view::npos) return std::nullopt;
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto t = j->find("type");
  if (t == j->end() || !t->is_string() || t->get<std::string>() != type) return std::nullopt;
  return std::move(*j);
}

}  // namespace

std::string Encode(const AddOwner& m) { return Json{{"type", kAddOwnerType}, {"claim", m.claim}}.dump(); }

std::string Encode(const AddOwnerResult& m) {
  Json j{{"type", kAddOwnerResultType}, {"claim", m.claim}, {"ok", m.ok}};
  if (!m.ok) j["msg"] = m.message;
  return j.dump();
}

std::optional<AddOwner> DecodeAddOwner(std::string_view text) {
  auto j = ObjectOfType(text, kAddOwnerType);
  if (!j) return std::nullopt;
  auto claim = j->find("claim");
  if (claim == j->end() || !claim->is_string()) return std::nullopt;
  std::string value = claim->get<std::string>();
  // An empty claim, or one over kClaimMax (128) bytes, is refused.
  if (value.empty() || value.size() > kClaimMax) return std::nullopt;
  return AddOwner{std::move(value)};
}

std::optional<AddOwnerResult> DecodeAddOwnerResult(std::string_view text) {
  auto j = ObjectOfType(text, kAddOwnerResultType);
  if (!j) return std::nullopt;
  auto ok = j->find("ok");
  auto claim = j->find("claim");
  if (ok == j->end() || !ok->is_boolean() || claim == j->end() || !claim->is_string()) return std::nullopt;
  AddOwnerResult result{.claim = claim->get<std::string>(), .ok = ok->get<bool>()};
  // "msg" is read only for a failed result; when "ok" is true any "msg" is dropped. This matches
  // Encode, which writes it only when not ok.
  if (auto msg = j->find("msg"); !result.ok && msg != j->end() && msg->is_string()) {
    result.message = msg->get<std::string>();
  }
  return result;
}

std::string Encode(const PairRequest& m) { return Json{{"type", kPairType}, {"name", m.name}}.dump(); }

std::string Encode(const PairResult& m) {
  Json j{{"type", kPairResultType}, {"ok", m.ok}};
  if (m.ok) {
    j["pairing"] = m.pairing_id;
    j["secret"] = Base64Encode(m.secret);
  } else {
    j["msg"] = m.message;
  }
  return j.dump();
}

std::optional<PairRequest> DecodePairRequest(std::string_view text) {
  auto j = ObjectOfType(text, kPairType);
  if (!j) return std::nullopt;
  PairRequest request;
  if (!ReadField(*j, "name", request.name)) return std::nullopt;
  // The host lists it: one line, and short.
  request.name = CleanLine(request.name, kViewerNameMax);
  return request;
}

std::optional<PairResult> DecodePairResult(std::string_view text) {
  auto j = ObjectOfType(text, kPairResultType);
  if (!j) return std::nullopt;
  PairResult result;
  if (!ReadField(*j, "ok", result.ok) || !ReadField(*j, "msg", result.message)) return std::nullopt;
  // A refusal needs no pairing or secret. Only a successful result must carry a non-empty ID of at
  // most 64 bytes and a secret that decodes to exactly kPairingSecretSize bytes.
  if (!result.ok) return result;
  std::string secret;
  if (!ReadField(*j, "pairing", result.pairing_id) || !ReadField(*j, "secret", secret)) return std::nullopt;
  if (result.pairing_id.empty() || result.pairing_id.size() > kPairingIdMax) return std::nullopt;
  auto bytes = Base64Decode(secret);
  if (!bytes || bytes->size() != kPairingSecretSize) return std::nullopt;
  result.secret = std::move(*bytes);
  return result;
}

std::vector<ClipboardPiece> SplitClipboard(std::string_view text) {
  std::vector<ClipboardPiece> pieces;
  // A do-while, so the body runs once even for an empty text and yields the single empty last
  // piece.
  do {
    std::size_t n = std::min(text.size(), kClipboardPieceBytes);
    // Back to the start of the character the cut would split.
    if (n < text.size()) {
      // Steps back over at most three continuation bytes (10xxxxxx) and cuts before the lead or
      // ASCII byte found. Example: a three-byte character at 16383..16385 makes text[16384] a
      // continuation byte, so start moves to 16383 and the piece holds 16383 bytes. When text[n]
      // is not a continuation byte, the cut stays at n.
      std::size_t start = n;
      while (start > 0 && n - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      if (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) n = start;
    }
    pieces.push_back({.text = std::string(text.substr(0, n)), .last = n == text.size()});
    text.remove_prefix(n);
  } while (!text.empty());
  return pieces;
}

std::optional<std::vector<std::string>> EncodeClipboard(std::string_view text) {
  // The size limit applies to the repaired text. That text can be longer than the input when
  // invalid bytes become the three-byte U+FFFD.
  const std::string repaired = CutRunes(text, text.size());
  if (repaired.size() > kClipboardMaxBytes) return std::nullopt;
  std::vector<std::string> messages;
  for (const auto& piece : SplitClipboard(repaired)) messages.push_back(Encode(piece));
  return messages;
}

std::optional<Result<std::string>> ClipboardJoiner::Add(ClipboardPiece piece) {
  // Once a text has gone over max_bytes_, its later pieces are dropped and the buffer stays empty.
  // The flag is cleared at the last piece, so the next text starts fresh.
  if (!too_large_) {
    if (text_.size() + piece.text.size() > max_bytes_) {
      too_large_ = true;
      text_.clear();
    } else {
      text_ += piece.text;
    }
  }
  if (!piece.last) return std::nullopt;
  // Both members are reset before returning, whether the text is refused or delivered.
  const bool refused = std::exchange(too_large_, false);
  std::string whole = std::exchange(text_, {});
  if (refused) return Result<std::string>(Fail("clipboard text too large"));
  return Result<std::string>(std::move(whole));
}

std::string Encode(const ClipboardPiece& m) {
  Json j{{"type", kClipboardType}, {"text", m.text}};
  if (!m.last) j["more"] = true;
  // Whatever the desktop copied: bytes that are not UTF-8 become U+FFFD.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<ClipboardPiece> DecodeClipboardPiece(std::string_view text) {
  auto j = ObjectOfType(text, kClipboardType);
  if (!j) return std::nullopt;
  ClipboardPiece piece;
  bool more = false;
  // Encode writes "more" only on pieces that are not last, so a missing "more" leaves it false and
  // the piece counts as last.
  if (!ReadField(*j, "text", piece.text) || !ReadField(*j, "more", more)) return std::nullopt;
  // A piece larger than SplitClipboard ever makes is refused.
  if (piece.text.size() > kClipboardPieceBytes) return std::nullopt;
  piece.last = !more;
  return piece;
}

}  // namespace qv::protocol
