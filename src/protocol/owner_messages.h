#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::protocol {

// Adding an account as an owner of a device without the service ever
// learning the device's access password: the signed-in viewer gets a
// one-time claim from the service, hands it to the host inside the
// end-to-end channel (after proving the password to the host), and the host
// presents it to the service over its own registered connection. The same
// two messages travel viewer → host → service and back.
struct AddOwner {
  std::string claim;
};
struct AddOwnerResult {
  std::string claim;  // the one it answers
  bool ok = false;
  std::string message;  // for the user, when not ok
};

std::string Encode(const AddOwner& m);
std::string Encode(const AddOwnerResult& m);
// Nothing for any other text, or a malformed one of these.
std::optional<AddOwner> DecodeAddOwner(std::string_view text);
std::optional<AddOwnerResult> DecodeAddOwnerResult(std::string_view text);

}  // namespace qv::protocol
