// Everything the relay protocol decodes from a peer: the messages of both
// sides, the first messages of hosts and viewers, the service's reply to a
// registration, and the frame wrapper and header.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "stream/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::protocol::DecodeEnvelope(text);
  (void)qv::protocol::DecodeMessage(text);
  (void)qv::protocol::DecodeRegistration(text);
  (void)qv::protocol::DecodeJoin(text);
  (void)qv::protocol::DecodeRegistrationReply(text);
  const std::span<const uint8_t> bytes(data, size);
  (void)qv::protocol::UnwrapFrame(bytes);
  (void)qv::stream::ParseHeader(bytes);
  return 0;
}
