/*
 * Encodes and decodes the two owner-claim messages as JSON objects told apart by their "type".
 * Both decoders go through ObjectOfType and then check their own members. For any text that is not
 * a well-formed message of their kind they return nothing, not an error.
 */
#include "protocol/owner_messages.h"

#include "base/json.h"

namespace qv::protocol {

namespace {

constexpr std::string_view kAddOwnerType = "add-owner";
constexpr std::string_view kAddOwnerResultType = "add-owner-result";
// A claim is 32 random bytes in base64url; anything much longer is not one.
constexpr std::size_t kClaimMax = 128;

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
  // A successful result carries no msg member at all.
  if (!m.ok) j["msg"] = m.message;
  return j.dump();
}

std::optional<AddOwner> DecodeAddOwner(std::string_view text) {
  auto j = ObjectOfType(text, kAddOwnerType);
  if (!j) return std::nullopt;
  auto claim = j->find("claim");
  if (claim == j->end() || !claim->is_string()) return std::nullopt;
  std::string value = claim->get<std::string>();
  // An empty claim is refused, and so is one of 129 characters or more.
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
  // msg is optional and is read only for a failure; a missing msg, or one that is not a string,
  // leaves the message empty.
  if (auto msg = j->find("msg"); !result.ok && msg != j->end() && msg->is_string()) {
    result.message = msg->get<std::string>();
  }
  return result;
}

}  // namespace qv::protocol
