#include "stream/command.h"

#include "base/json.h"

namespace qv::stream {

Result<Command> DecodeCommand(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Error::Wrap("decode command", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("decode command: not a JSON object");
  Command c;
  auto field = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = field("type")) {
    if (!v->is_string()) return Fail("decode command: type is not a string");
    c.Type = v->get<std::string>();
  }
  if (const Json* v = field("seq")) {
    if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) return Fail("decode command: seq is not a u32");
    c.Seq = static_cast<uint32_t>(v->get<uint64_t>());
  }
  if (const Json* v = field("protocol")) {
    if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX) {
      return Fail("decode command: protocol is not an integer");
    }
    c.Protocol = static_cast<int>(v->get<int64_t>());
  }
  if (const Json* v = field("mode")) {
    if (!v->is_string()) return Fail("decode command: mode is not a string");
    c.Mode = v->get<std::string>();
  }
  return c;
}

}  // namespace qv::stream
