/*
 * Parses one JSON text into a Command, rejecting anything that is not a JSON object.
 */
#include "stream/command.h"

#include "base/json.h"

namespace qv::stream {

Result<Command> DecodeCommand(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Error::Wrap("decode command", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("decode command: not a JSON object");
  Command c;
  // All four fields are read before any result is checked. The first failing read, in list order,
  // decides the error.
  for (auto r : {ReadField(j, "type", c.type), ReadField(j, "seq", c.seq), ReadField(j, "protocol", c.protocol),
                 ReadField(j, "mode", c.mode)}) {
    if (!r) return Fail(Error::Wrap("decode command", r.error()));
  }
  return c;
}

}  // namespace qv::stream
