#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"

// What a viewer that proved the access password asks of the host, only ever
// inside the end-to-end channel, and the host's answers.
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

// Trusted devices: the viewer asks the host to remember it, and the host
// answers with a pairing, an ID and a random 256-bit secret that later
// handshakes prove in place of the access password.
inline constexpr std::size_t kPairingSecretSize = 32;
inline constexpr std::size_t kViewerNameMax = 64;  // bytes of UTF-8
struct PairRequest {
  std::string name;  // the viewer computer's, for the host's list
};
struct PairResult {
  bool ok = false;
  std::string pairing_id;
  Bytes secret;         // kPairingSecretSize bytes when ok
  std::string message;  // for the user, when not ok
};

std::string Encode(const AddOwner& m);
std::string Encode(const AddOwnerResult& m);
std::string Encode(const PairRequest& m);
std::string Encode(const PairResult& m);
// Nothing for any other text, or a malformed one of these.
std::optional<AddOwner> DecodeAddOwner(std::string_view text);
std::optional<AddOwnerResult> DecodeAddOwnerResult(std::string_view text);
std::optional<PairRequest> DecodePairRequest(std::string_view text);
std::optional<PairResult> DecodePairResult(std::string_view text);

}  // namespace qv::protocol
