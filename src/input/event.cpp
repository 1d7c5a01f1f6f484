#include "input/event.h"

#include <limits>

#include "base/json.h"

namespace qv::input {
namespace {

Error FieldError(std::string_view key, std::string_view want) {
  return Error::Format("input: decode event: {} is not {}", key, want);
}

Result<void> Read(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Fail(FieldError(key, "a string"));
  out = v.get<std::string>();
  return {};
}

Result<void> Read(const Json& v, std::string_view key, double& out) {
  if (!v.is_number()) return Fail(FieldError(key, "a number"));
  out = v.get<double>();
  return {};
}

Result<void> Read(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return Fail(FieldError(key, "a boolean"));
  out = v.get<bool>();
  return {};
}

template <typename Int>
Result<void> ReadInt(const Json& v, std::string_view key, Int& out) {
  using Limits = std::numeric_limits<Int>;
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(Limits::max())) {
      out = static_cast<Int>(n);
      return {};
    }
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= static_cast<int64_t>(Limits::min()) && n <= static_cast<int64_t>(Limits::max())) {
      out = static_cast<Int>(n);
      return {};
    }
  }
  return Fail(FieldError(key, Limits::is_signed ? "a 32-bit integer" : "a 16-bit unsigned integer"));
}

Result<void> Read(const Json& v, std::string_view key, int32_t& out) { return ReadInt(v, key, out); }
Result<void> Read(const Json& v, std::string_view key, uint16_t& out) { return ReadInt(v, key, out); }

}  // namespace

Result<Event> DecodeEvent(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(Error::Wrap("input: decode event", parsed.error()));
  const Json& obj = *parsed;
  Event ev;
  if (obj.is_null()) return ev;
  if (!obj.is_object()) return Fail(Error::New("input: decode event: not a JSON object"));

  auto field = [&](std::string_view key, auto& out) -> Result<void> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return Read(*it, key, out);
  };
  for (auto r : {field("t", ev.T), field("x", ev.X), field("y", ev.Y), field("b", ev.B),
                 field("d", ev.D), field("h", ev.H), field("vk", ev.VK), field("down", ev.Down),
                 field("ext", ev.Ext), field("text", ev.Text)}) {
    if (!r) return Fail(r.error());
  }
  return ev;
}

}  // namespace qv::input
