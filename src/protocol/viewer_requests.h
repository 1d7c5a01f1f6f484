#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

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

// Clipboard text, either way once the viewer is proven, in pieces small
// enough for every route (the relay takes 128 KiB from a viewer, and JSON
// may escape a byte as six): `last` marks a text's final piece.
inline constexpr std::size_t kClipboardPieceBytes = 16 * 1024;
// Larger clipboard text is neither sent nor taken.
inline constexpr std::size_t kClipboardMaxBytes = 16u << 20;
struct ClipboardPiece {
  std::string text;
  bool last = true;
};
// `text` cut into pieces of at most kClipboardPieceBytes, never inside a
// character; the empty text is one empty piece.
std::vector<ClipboardPiece> SplitClipboard(std::string_view text);
// The messages that carry `text`, whatever the desktop copied: bytes that
// are not UTF-8 become U+FFFD first (so no piece grows past the limit in
// JSON); nothing for a text over kClipboardMaxBytes.
std::optional<std::vector<std::string>> EncodeClipboard(std::string_view text);
// Joins the pieces of one text after another, refusing a text over
// `max_bytes` (whose remaining pieces it skips).
class ClipboardJoiner {
 public:
  explicit ClipboardJoiner(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  // The whole text once its last piece is in; an error for a text too large.
  std::optional<Result<std::string>> Add(ClipboardPiece piece);

 private:
  std::size_t max_bytes_;
  std::string text_;
  bool too_large_ = false;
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
std::string Encode(const ClipboardPiece& m);
std::optional<ClipboardPiece> DecodeClipboardPiece(std::string_view text);

}  // namespace qv::protocol
