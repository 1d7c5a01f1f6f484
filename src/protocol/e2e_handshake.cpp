/*
 * Runs the two-party key exchange that turns a shared secret into per-channel record keys, and
 * encodes its messages as JSON. The viewer's Start produces a Hello. The host's Accept answers
 * with a Share carrying its CPace element, acting as initiator. The viewer's OnShare returns a
 * Reply with its own element, capabilities and key confirmation. The host's Finish checks that
 * confirmation and returns its own Confirm along with the SessionKeys, and the viewer's Finish
 * checks the host's Confirm. Both sides derive the same ISK, expand it with HKDF into two
 * confirmation keys and a channel secret, and derive one key per channel and direction from that
 * secret.
 */
#include "protocol/e2e_handshake.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/overloaded.h"

namespace qv::protocol::e2e {
namespace {

constexpr std::string_view kChannelLabel = "quvela e2e v1";
constexpr std::string_view kHelloType = "e2e_hello";
constexpr std::string_view kShareType = "e2e_share";
constexpr std::string_view kReplyType = "e2e_reply";
constexpr std::string_view kConfirmType = "e2e_confirm";
constexpr std::string_view kRefusedType = "e2e_refused";
constexpr std::string_view kKeyScheduleLabel = "quvela e2e v1 keys";

// Everything the handshake derives from the ISK, in the order HKDF gives it.
struct Schedule {
  // The 96 bytes of HKDF output are split in order: bytes 0–31 are the host's confirmation key,
  // 32–63 the viewer's, and 64–95 the channel secret.
  std::array<uint8_t, 32> host_confirm_key{};
  std::array<uint8_t, 32> viewer_confirm_key{};
  RecordKey channel_secret;
  // Only the two confirmation keys are wiped here.
  ~Schedule() {
    sodium_memzero(host_confirm_key.data(), host_confirm_key.size());
    sodium_memzero(viewer_confirm_key.data(), viewer_confirm_key.size());
  }
};

// The session ID binds the binding's session ID to both fresh nonces, viewer first, so each
// handshake gets its own sid and generator. Both sides must pass the nonces in this same order.
Bytes SessionId(const Binding& binding, std::span<const uint8_t> viewer_nonce, std::span<const uint8_t> host_nonce) {
  return cpace::LvCat({AsBytes(binding.session_id), viewer_nonce, host_nonce});
}

// The channel identifier ties the generator to the label and this device.
Bytes ChannelId(const Binding& binding) { return cpace::LvCat({AsBytes(kChannelLabel), AsBytes(binding.device_id)}); }

// A side's associated data: its version and features, length-prefixed so
// that no two different statements encode alike.
Bytes AssociatedData(const Capabilities& caps) {
  // For version 1 with the single feature "a", this yields 0x01 '1' 0x01 'a'.
  const std::string version = std::to_string(caps.version);
  Bytes out = cpace::LvCat({AsBytes(version)});
  for (const auto& feature : caps.features) {
    const Bytes part = cpace::LvCat({AsBytes(feature)});
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// HKDF-SHA-256 (RFC 5869) into `out`. Its inputs are ours, never a peer's,
// so a failure is a fault of this program (or no memory) and ends it.
void Hkdf(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so the fetched handle can be released
  // right away.
  EVP_KDF_free(kdf);
  // The array is non-const because the setter takes char*; a length of 0 has OpenSSL measure the
  // string.
  char digest[] = "SHA256";
  // OpenSSL only reads parameters; its setters just take non-const pointers.
  auto octets = [](const char* name, const void* data, std::size_t size) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<void*>(data), size);
  };
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      octets(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
  };
  // No salt stands for HashLen zero bytes (RFC 5869); OpenSSL refuses an empty one.
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
  params.push_back(OSSL_PARAM_construct_end());
  // A failed fetch leaves ctx null, which counts as failure here and ends the process below.
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    std::fputs("e2e: HKDF-SHA-256 failed\n", stderr);
    std::abort();
  }
}

// The session's schedule, with the session ID as salt.
Schedule DeriveSchedule(const cpace::Isk& isk, std::span<const uint8_t> sid) {
  // One derivation yields the whole schedule; the sid as salt makes it differ per handshake even
  // for an equal ISK.
  std::array<uint8_t, 3 * 32> okm{};
  Hkdf(isk, sid, kKeyScheduleLabel, okm);
  Schedule s;
  const std::span<const uint8_t> all(okm);
  std::copy_n(okm.begin(), 32, s.host_confirm_key.begin());
  std::copy_n(okm.begin() + 32, 32, s.viewer_confirm_key.begin());
  s.channel_secret = RecordKey(all.subspan<64, 32>());
  sodium_memzero(okm.data(), okm.size());
  return s;
}

// There is no salt, and the info string names the channel and direction, e.g. "… direct control
// host to viewer". Sending passes its own side and Receiving passes the other side, so one side's
// sending key equals the peer's receiving key.
RecordKey ChannelKey(const RecordKey& secret, Channel channel, SessionKeys::Side from) {
  constexpr std::string_view kChannels[] = {"relay", "direct control", "direct frames"};
  const std::string info = fmt::format("quvela e2e v1 {} {}", kChannels[static_cast<int>(channel)],
                                       from == SessionKeys::Side::kHost ? "host to viewer" : "viewer to host");
  std::array<uint8_t, kRecordKeySize> key{};
  Hkdf(secret.bytes(), {}, info, key);
  RecordKey out(key);
  sodium_memzero(key.data(), key.size());
  return out;
}

// A side's key confirmation: an HMAC under its own key over its role, so
// neither side's tag can be reflected back as the other's.
Bytes Confirmation(const std::array<uint8_t, 32>& key, std::string_view role) {
  Bytes tag(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const uint8_t*>(role.data()), role.size());
  crypto_auth_hmacsha256_final(&state, tag.data());
  return tag;
}

// Both lengths are checked first, so the constant-time comparison never reads past either span.
bool TagsMatch(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == kConfirmationSize && b.size() == kConfirmationSize && crypto_verify_32(a.data(), b.data()) == 0;
}

// From libsodium, which reads the system's source directly: OpenSSL's
// generator keeps state per thread, and handshakes run on short-lived
// connection threads that may still be ending as the process exits.
Result<Bytes> RandomNonce() {
  if (sodium_init() < 0) return Fail("e2e: no random source");  // idempotent and thread-safe
  Bytes nonce(kNonceSize);
  randombytes_buf(nonce.data(), nonce.size());
  return nonce;
}

// --- JSON ---

Json EncodeCapabilities(const Capabilities& caps) {
  return Json{{"version", caps.version}, {"features", caps.features}};
}

// The capabilities are read from the nested "capabilities" object. The version starts at 0, and
// anything below 1 is refused after both fields are read. If both fields fail, the first error is
// reported.
Result<Capabilities> DecodeCapabilities(const Json& j) {
  const auto it = j.find("capabilities");
  if (it == j.end() || !it->is_object()) return Fail("capabilities missing");
  Capabilities caps;
  caps.version = 0;
  for (auto r : {ReadField(*it, "version", caps.version), ReadField(*it, "features", caps.features)}) {
    if (!r) return Fail(Error::Wrap("capabilities", r.error()));
  }
  if (caps.version < 1) return Fail("capabilities: version missing");
  return caps;
}

// A base64 string field must decode to exactly `size` bytes, or it fails with the field's name and
// the actual size.
Result<Bytes> DecodeBytes(const Json& j, std::string_view key, std::size_t size) {
  std::string text;
  if (auto r = ReadField(j, key, text); !r) return Fail(r.error());
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(Error::Wrapf(bytes.error(), "{}", key));
  if (bytes->size() != size) return Fail(fmt::format("{} is {} bytes, not {}", key, bytes->size(), size));
  return bytes;
}

Result<cpace::Point> DecodePoint(const Json& j, std::string_view key) {
  auto bytes = DecodeBytes(j, key, cpace::kPointSize);
  if (!bytes) return Fail(bytes.error());
  cpace::Point p{};
  std::copy(bytes->begin(), bytes->end(), p.begin());
  return p;
}

// A single table serves both directions: Encode maps reason to name, DecodeHandshake maps name
// back to reason.
constexpr std::pair<Refused::Reason, std::string_view> kReasons[] = {
    {Refused::Reason::kWrongSecret, "wrong_secret"},
    {Refused::Reason::kBlocked, "blocked"},
    {Refused::Reason::kUnknownPairing, "unknown_pairing"},
    {Refused::Reason::kBusy, "busy"},
};

}  // namespace

// These check the types the viewer sends (hello, reply) and the types the host sends (share,
// confirm, refused).
bool IsViewerHandshakeType(std::string_view type) { return type == kHelloType || type == kReplyType; }
bool IsHostHandshakeType(std::string_view type) {
  return type == kShareType || type == kConfirmType || type == kRefusedType;
}

// Each alternative builds its JSON object; byte fields are base64. A Hello omits "pairing" when
// the ID is empty, and a Refused carries "retry_after" only when blocked.
std::string Encode(const HandshakeMessage& message) {
  return std::visit(Overloaded{
                        [](const Hello& m) {
                          Json j{{"type", kHelloType}, {"nonce", Base64Encode(m.nonce)}};
                          if (!m.pairing_id.empty()) j["pairing"] = m.pairing_id;
                          return j;
                        },
                        [](const Share& m) {
                          return Json{{"type", kShareType},
                                      {"nonce", Base64Encode(m.nonce)},
                                      {"y", Base64Encode(m.element)},
                                      {"capabilities", EncodeCapabilities(m.capabilities)}};
                        },
                        [](const Reply& m) {
                          return Json{{"type", kReplyType},
                                      {"y", Base64Encode(m.element)},
                                      {"capabilities", EncodeCapabilities(m.capabilities)},
                                      {"confirm", Base64Encode(m.confirmation)}};
                        },
                        [](const Confirm& m) {
                          return Json{{"type", kConfirmType}, {"confirm", Base64Encode(m.confirmation)}};
                        },
                        [](const Refused& m) {
                          Json j{{"type", kRefusedType}};
                          for (const auto& [reason, name] : kReasons) {
                            if (reason == m.reason) j["reason"] = name;
                          }
                          if (m.reason == Refused::Reason::kBlocked) j["retry_after"] = m.retry_after_seconds;
                          return j;
                        },
                    },
                    message)
      .dump();
}

// The decoder dispatches on "type" and checks every byte field's exact size, so elements, nonces
// and tags that reach the handshake have the expected lengths. Unknown types and refusal reasons
// fail.
Result<HandshakeMessage> DecodeHandshake(std::string_view text) {
  auto wrap = [](const Error& e) { return Fail(Error::Wrap("decode e2e handshake", e)); };
  auto parsed = ParseJson(text);
  if (!parsed) return wrap(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return wrap(Error::New("not a JSON object"));
  std::string type;
  if (auto r = ReadField(j, "type", type); !r) return wrap(r.error());
  if (type == kHelloType) {
    Hello m;
    auto nonce = DecodeBytes(j, "nonce", kNonceSize);
    if (!nonce) return wrap(nonce.error());
    m.nonce = std::move(*nonce);
    if (auto r = ReadField(j, "pairing", m.pairing_id); !r) return wrap(r.error());
    return m;
  }
  if (type == kShareType) {
    auto nonce = DecodeBytes(j, "nonce", kNonceSize);
    if (!nonce) return wrap(nonce.error());
    auto y = DecodePoint(j, "y");
    if (!y) return wrap(y.error());
    auto caps = DecodeCapabilities(j);
    if (!caps) return wrap(caps.error());
    return Share{std::move(*nonce), *y, std::move(*caps)};
  }
  if (type == kReplyType) {
    auto y = DecodePoint(j, "y");
    if (!y) return wrap(y.error());
    auto caps = DecodeCapabilities(j);
    if (!caps) return wrap(caps.error());
    auto confirm = DecodeBytes(j, "confirm", kConfirmationSize);
    if (!confirm) return wrap(confirm.error());
    return Reply{*y, std::move(*caps), std::move(*confirm)};
  }
  if (type == kConfirmType) {
    auto confirm = DecodeBytes(j, "confirm", kConfirmationSize);
    if (!confirm) return wrap(confirm.error());
    return Confirm{std::move(*confirm)};
  }
  if (type == kRefusedType) {
    std::string reason;
    Refused m;
    for (auto r : {ReadField(j, "reason", reason), ReadField(j, "retry_after", m.retry_after_seconds)}) {
      if (!r) return wrap(r.error());
    }
    const auto* known = std::find_if(std::begin(kReasons), std::end(kReasons),
                                     [&](const auto& entry) { return entry.second == reason; });
    if (known == std::end(kReasons)) return wrap(Error::Format("unknown refusal reason \"{}\"", reason));
    m.reason = known->first;
    return m;
  }
  return wrap(Error::Format("not a handshake message: \"{}\"", type));
}

// --- keys ---

RecordKey SessionKeys::Sending(Channel channel) const { return ChannelKey(secret_, channel, side_); }

// The receiving key is the key the other side would derive for sending.
RecordKey SessionKeys::Receiving(Channel channel) const {
  return ChannelKey(secret_, channel, side_ == Side::kHost ? Side::kViewer : Side::kHost);
}

// --- host ---

HostHandshake::HostHandshake(HostHandshake&&) noexcept = default;
HostHandshake& HostHandshake::operator=(HostHandshake&&) noexcept = default;
// The scalar is kept from Accept until Finish and wiped here.
HostHandshake::~HostHandshake() { sodium_memzero(scalar_.data(), scalar_.size()); }

// The host is the CPace initiator. It draws its nonce, builds the sid and generator, and keeps its
// scalar and Share for computing the ISK in Finish.
Result<HostHandshake> HostHandshake::Accept(const Binding& binding, std::span<const uint8_t> secret,
                                            const Capabilities& own, const Hello& hello) {
  if (hello.nonce.size() != kNonceSize) return Fail("e2e: the viewer's nonce has the wrong size");
  auto nonce = RandomNonce();
  if (!nonce) return Fail(nonce.error());
  HostHandshake h;
  h.sid_ = SessionId(binding, hello.nonce, *nonce);
  const cpace::Point g = cpace::Generator(secret, ChannelId(binding), h.sid_);
  h.scalar_ = cpace::RandomScalar();
  auto ya = cpace::Share(h.scalar_, g);
  if (!ya) return Fail(ya.error());
  h.share_ = Share{std::move(*nonce), *ya, own};
  return h;
}

// Any failure here is reported as kErrWrongSecret.
Result<std::pair<Confirm, SessionKeys>> HostHandshake::Finish(const Reply& reply) {
  // A reply whose element is invalid can only come from a peer that is not
  // following the protocol; it counts as a failed attempt all the same.
  auto k = cpace::SharedSecret(scalar_, reply.element);
  if (!k) return Fail(Error::Wrap(k.error().message(), kErrWrongSecret));
  // The host's element and data go in the initiator slots and the viewer's in the responder slots,
  // matching the viewer's OnShare so both sides hash the same text.
  const cpace::Isk isk = cpace::InitiatorResponderIsk(sid_, *k, share_.element, AssociatedData(share_.capabilities),
                                                      reply.element, AssociatedData(reply.capabilities));
  const Schedule schedule = DeriveSchedule(isk, sid_);
  // The viewer's tag is checked before the host's tag is produced, so a wrong secret never yields
  // a host confirmation.
  if (!TagsMatch(reply.confirmation, Confirmation(schedule.viewer_confirm_key, "viewer"))) {
    return Fail(kErrWrongSecret);
  }
  return std::pair{Confirm{Confirmation(schedule.host_confirm_key, "host")},
                   SessionKeys{SessionKeys::Side::kHost, schedule.channel_secret, reply.capabilities}};
}

// --- viewer ---

ViewerHandshake::ViewerHandshake(ViewerHandshake&&) noexcept = default;
ViewerHandshake& ViewerHandshake::operator=(ViewerHandshake&&) noexcept = default;
// The secret is wiped in OnShare on success; this wipe covers handshakes that end before that.
ViewerHandshake::~ViewerHandshake() { sodium_memzero(secret_.data(), secret_.size()); }

Result<ViewerHandshake> ViewerHandshake::Start(const Binding& binding, std::span<const uint8_t> secret,
                                               const Capabilities& own, std::string pairing_id) {
  auto nonce = RandomNonce();
  if (!nonce) return Fail(nonce.error());
  ViewerHandshake v;
  v.binding_ = binding;
  v.secret_.assign(secret.begin(), secret.end());
  v.own_ = own;
  v.hello_ = Hello{std::move(*nonce), std::move(pairing_id)};
  return v;
}

// A second share is refused, so the keys, once set, are never replaced.
Result<Reply> ViewerHandshake::OnShare(const Share& share) {
  if (replied_) return Fail("e2e: a second share from the host");
  if (share.nonce.size() != kNonceSize) return Fail("e2e: the host's nonce has the wrong size");
  const Bytes sid = SessionId(binding_, hello_.nonce, share.nonce);
  const cpace::Point g = cpace::Generator(secret_, ChannelId(binding_), sid);
  cpace::Scalar scalar = cpace::RandomScalar();
  auto yb = cpace::Share(scalar, g);
  // SharedSecret runs only when Share succeeded; otherwise its error carries through to k.
  auto k = yb ? cpace::SharedSecret(scalar, share.element) : Result<cpace::Point>(Fail(yb.error()));
  // The viewer needs its scalar only for this exchange, so it is wiped before any early return.
  sodium_memzero(scalar.data(), scalar.size());
  if (!k) return Fail(Error::Wrap("e2e: the host's share", k.error()));
  const cpace::Isk isk = cpace::InitiatorResponderIsk(sid, *k, share.element, AssociatedData(share.capabilities), *yb,
                                                      AssociatedData(own_));
  const Schedule schedule = DeriveSchedule(isk, sid);
  // State changes only after every step that can fail, so a failed share leaves the handshake as
  // it was.
  replied_ = true;
  peer_ = share.capabilities;
  expected_confirmation_ = Confirmation(schedule.host_confirm_key, "host");
  channel_secret_ = schedule.channel_secret;
  // After the share, the secret is no longer needed.
  sodium_memzero(secret_.data(), secret_.size());
  return Reply{*yb, own_, Confirmation(schedule.viewer_confirm_key, "viewer")};
}

// The host's tag was computed in OnShare, so only a constant-time comparison remains.
Result<SessionKeys> ViewerHandshake::Finish(const Confirm& confirm) {
  if (!replied_) return Fail("e2e: the host confirmed before it shared");
  if (!TagsMatch(confirm.confirmation, expected_confirmation_)) return Fail(kErrWrongSecret);
  return SessionKeys{SessionKeys::Side::kViewer, channel_secret_, peer_};
}

}  // namespace qv::protocol::e2e
