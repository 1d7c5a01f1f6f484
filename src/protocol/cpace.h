#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

// CPace, the balanced password-authenticated key exchange of
// draft-irtf-cfrg-cpace, on ristretto255 with SHA-512, in its
// initiator-responder form. Two parties that share a low-entropy secret
// (the password-related string, PRS) each send one group element and end with
// the same intermediate session key (ISK), or with unrelated keys when their
// secrets differ; someone who only watches or relays learns nothing that lets
// them test passwords offline.
//
// This is the primitive only: which bytes become PRS, CI, sid and the
// associated data, and how both sides confirm the key, is the e2e
// handshake's business.
namespace qv::protocol::cpace {

inline constexpr std::size_t kPointSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kIskSize = 64;

using Point = std::array<uint8_t, kPointSize>;
using Scalar = std::array<uint8_t, kScalarSize>;
using Isk = std::array<uint8_t, kIskSize>;

// The session's generator, from the password-related string, the channel
// identifier and the session ID.
Point Generator(std::span<const uint8_t> prs, std::span<const uint8_t> ci, std::span<const uint8_t> sid);

// A uniformly random non-zero scalar from the operating system's source.
Scalar RandomScalar();

// y·g: the element a party sends (Ya or Yb).
Result<Point> Share(const Scalar& y, const Point& g);

// y·Y for the element Y the peer sent: fails when Y is not a canonical
// encoding of a group element or the result is the identity, which is how a
// malformed or malicious element is refused.
Result<Point> SharedSecret(const Scalar& y, std::span<const uint8_t> peer_element);

// ISK for the initiator-responder transcript: the initiator sent Ya with its
// associated data ADa, the responder Yb with ADb.
Isk InitiatorResponderIsk(std::span<const uint8_t> sid, const Point& k, std::span<const uint8_t> ya,
                          std::span<const uint8_t> ad_a, std::span<const uint8_t> yb,
                          std::span<const uint8_t> ad_b);

// The draft's length-value encoding: each part preceded by its length as an
// unsigned LEB128 number.
Bytes LvCat(std::initializer_list<std::span<const uint8_t>> parts);

}  // namespace qv::protocol::cpace
