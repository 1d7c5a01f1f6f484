/*
 * Checks the CPace primitives against vectors loaded from a JSON file, then the four-message
 * end-to-end handshake, then the record layer built on its keys. RunHandshake drives a viewer and
 * a host through hello, share, reply and confirm, and reports which side refused first. Each
 * message passes through Relay, which encodes it to text, decodes it back and lets a Tamper hook
 * alter it. An agreed run yields SessionKeys on each side, whose per-channel RecordKey values feed
 * RecordSealer and RecordOpener. The record tests build their keys from fixed bytes instead.
 */
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "protocol/cpace.h"
#include "protocol/e2e_handshake.h"
#include "protocol/e2e_records.h"

namespace qv::protocol::e2e {
namespace {

// --- CPace against the draft's published vectors ---

class CpaceVectors : public ::testing::Test {
 protected:
  // Reads and parses the whole vector file before each test; a fatal failure here keeps the test
  // body from running against an empty doc_.
  void SetUp() override {
    std::ifstream in(QV_TESTDATA_DIR "/cpace-ristretto255-sha512.json");
    ASSERT_TRUE(in) << "missing test vectors";
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = ParseJson(text.str());
    ASSERT_TRUE(parsed) << parsed.error().message();
    doc_ = std::move(*parsed);
  }
  // Vector fields are base64 text; a field that fails to decode records a failure and yields empty
  // bytes, so the comparison that follows fails instead of the test stopping.
  Bytes Get(const Json& obj, const char* key) {
    auto bytes = Base64Decode(obj.at(key).get<std::string>());
    EXPECT_TRUE(bytes) << key;
    return bytes.value_or(Bytes{});
  }
  // Copies a decoded field into an N-byte array; a short field leaves trailing zeros and a long
  // one is cut at N, both flagged by the size check, so a bad vector shows as a mismatch and never
  // writes past out.
  template <std::size_t N>
  std::array<uint8_t, N> Fixed(const Json& obj, const char* key) {
    const Bytes bytes = Get(obj, key);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N) << key;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
  }
  // The parsed vector document, filled by SetUp before each test body.
  Json doc_;
};

TEST_F(CpaceVectors, ReproducesTheGeneratorSharesKeyAndIsk) {
  const Json& v = doc_.at("G_Coffee25519");
  const Bytes prs = Get(v, "PRS"), ci = Get(v, "CI"), sid = Get(v, "sid");
  // The generator depends only on PRS, CI and sid, so it must equal the vector's g byte for byte.
  const cpace::Point g = cpace::Generator(prs, ci, sid);
  EXPECT_EQ(g, (Fixed<32>(v, "g")));

  const auto ya = Fixed<32>(v, "ya"), yb = Fixed<32>(v, "yb");
  auto share_a = cpace::Share(ya, g);
  auto share_b = cpace::Share(yb, g);
  ASSERT_TRUE(share_a && share_b);
  EXPECT_EQ(*share_a, (Fixed<32>(v, "Ya")));
  EXPECT_EQ(*share_b, (Fixed<32>(v, "Yb")));

  // Each side combines its own scalar with the other's share; both results must equal K, which
  // shows the exchange gives one secret from either end.
  auto k_a = cpace::SharedSecret(ya, *share_b);
  auto k_b = cpace::SharedSecret(yb, *share_a);
  ASSERT_TRUE(k_a && k_b);
  EXPECT_EQ(*k_a, (Fixed<32>(v, "K")));
  EXPECT_EQ(*k_b, *k_a);

  // The initiator's share and associated data go before the responder's, matching the IR form of
  // the vector's key.
  const auto isk = cpace::InitiatorResponderIsk(sid, *k_a, *share_a, Get(v, "ADa"), *share_b, Get(v, "ADb"));
  EXPECT_EQ(isk, (Fixed<64>(v, "ISK_IR")));
}

TEST_F(CpaceVectors, MultipliesAValidPointAndRefusesAnInvalidOne) {
  const Json& points = doc_.at("G_Coffee25519_points");
  const Json& valid = points.at("Valid");
  auto product = cpace::SharedSecret(Fixed<32>(valid, "s"), Get(valid, "X"));
  ASSERT_TRUE(product) << product.error().message();
  EXPECT_EQ(*product, (Fixed<32>(valid, "G.scalar_mult_vfy(s,X)")));

  // Three refusals follow: the vector's invalid encoding, the identity (a default Point, all zero
  // bytes) and 31 bytes, one short of a 32-byte point.
  EXPECT_FALSE(cpace::SharedSecret(Fixed<32>(valid, "s"), Get(points, "Invalid Y")));
  const cpace::Point identity{};
  EXPECT_FALSE(cpace::SharedSecret(Fixed<32>(valid, "s"), identity));
  EXPECT_FALSE(cpace::SharedSecret(Fixed<32>(valid, "s"), Bytes(31, 1)));
}

// --- the handshake, with a relay in the middle that may change things ---

const Binding kBinding{.device_id = "123456789", .session_id = "s-42"};
// The host states one feature the viewer lacks, so each side's peer() can be told apart and the
// downgrade cases have a feature to cut.
const Capabilities kHostCaps{.version = 1, .features = {"direct", "records"}};
const Capabilities kViewerCaps{.version = 1, .features = {"records"}};

// What the relay may do to each message on its way; every message also goes
// through its text form, as it does on the wire.
struct Tamper {
  // Each hook, when set, edits the decoded copy of one message before the receiving side sees it;
  // an unset hook leaves the message as decoded.
  std::function<void(Hello&)> hello;
  std::function<void(Share&)> share;
  std::function<void(Reply&)> reply;
  std::function<void(Confirm&)> confirm;
  // The binding handed to the host, by default the viewer's, so a case can make the two ends
  // disagree on device or session.
  Binding host_binding = kBinding;
};

// Which side refused first; kAgreed means both Finish calls succeeded.
enum class Outcome { kAgreed, kHostRefused, kViewerRefused };

// Encodes, decodes the text and takes alternative T, so every handshake run also exercises the
// wire form before any tampering.
template <typename T>
T Relay(const T& message, const std::function<void(T&)>& tamper) {
  auto decoded = DecodeHandshake(Encode(message));
  EXPECT_TRUE(decoded) << decoded.error().message();
  T out = std::get<T>(*decoded);
  if (tamper) tamper(out);
  return out;
}

// Keys are set only for kAgreed; the refusal paths fill outcome alone.
struct HandshakeRun {
  Outcome outcome;
  std::optional<SessionKeys> host, viewer;
};

// Order is hello, share, reply, confirm. The viewer may refuse at OnShare or Finish, the host only
// at Finish, and each host refusal must carry kErrWrongSecret, so a message changed in transit
// reads the same as a wrong secret.
HandshakeRun RunHandshake(std::string_view viewer_secret, std::string_view host_secret, const Tamper& tamper = {}) {
  auto viewer = ViewerHandshake::Start(kBinding, AsBytes(viewer_secret), kViewerCaps);
  EXPECT_TRUE(viewer);
  auto host = HostHandshake::Accept(tamper.host_binding, AsBytes(host_secret), kHostCaps,
                                    Relay(viewer->hello(), tamper.hello));
  EXPECT_TRUE(host);
  auto reply = viewer->OnShare(Relay(host->share(), tamper.share));
  if (!reply) return {Outcome::kViewerRefused};
  auto finished = host->Finish(Relay(*reply, tamper.reply));
  if (!finished) {
    EXPECT_TRUE(finished.error().Is(kErrWrongSecret)) << finished.error().message();
    return {Outcome::kHostRefused};
  }
  // The viewer gets keys only from a confirm that passes its check; a refusal here discards the
  // host's keys and reports kViewerRefused.
  auto keys = viewer->Finish(Relay(finished->first, tamper.confirm));
  if (!keys) return {Outcome::kViewerRefused};
  return {Outcome::kAgreed, std::move(finished->second), std::move(*keys)};
}

// A valid point with no part in the session: a random scalar times a generator from unrelated
// inputs, used to swap in a share neither side made.
cpace::Point OtherPoint() {
  return *cpace::Share(cpace::RandomScalar(), cpace::Generator(AsBytes("x"), AsBytes("y"), AsBytes("z")));
}

TEST(E2eHandshake, TheSameSecretGivesMatchingKeysPerDirectionAndTheStatedCapabilities) {
  auto r = RunHandshake("4815162342", "4815162342");
  ASSERT_EQ(r.outcome, Outcome::kAgreed);
  // Each side reports the capabilities the other stated: the host sees kViewerCaps, the viewer
  // kHostCaps.
  EXPECT_EQ(r.host->peer(), kViewerCaps);
  EXPECT_EQ(r.viewer->peer(), kHostCaps);

  // The host's sending key must pair with the viewer's receiving key on the same channel and the
  // reverse; the new sealers and openers all start at the first record.
  RecordSealer host_out(r.host->Sending(Channel::kRelay)), viewer_out(r.viewer->Sending(Channel::kRelay));
  RecordOpener viewer_in(r.viewer->Receiving(Channel::kRelay)), host_in(r.host->Receiving(Channel::kRelay));
  auto frame = viewer_in.Open(host_out.Seal(PayloadKind::kBinary, Bytes{0xff, 0xd8, 0xff}));
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->kind, PayloadKind::kBinary);
  EXPECT_EQ(frame->data, (Bytes{0xff, 0xd8, 0xff}));
  // The text overload of Seal marks the payload kText, and the opener reports that kind back.
  auto input = host_in.Open(viewer_out.Seal(R"({"type":"key"})"));
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(input->kind, PayloadKind::kText);
  EXPECT_EQ(input->text(), R"({"type":"key"})");

  // Every channel and direction has a key of its own: nothing sealed for one
  // opens on another, nor comes back as the sender's own.
  const std::vector<RecordKey> keys = {
      r.host->Sending(Channel::kRelay),          r.host->Receiving(Channel::kRelay),
      r.host->Sending(Channel::kDirectControl),  r.host->Receiving(Channel::kDirectControl),
      r.host->Sending(Channel::kDirectFrames),   r.host->Receiving(Channel::kDirectFrames)};
  // Every pairing of the six host keys; only the diagonal opens. Each pair gets a new sealer and
  // opener, so sequence numbers always line up and any refusal comes from the key alone.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      RecordSealer sealer(keys[i]);
      RecordOpener opener(keys[j]);
      EXPECT_EQ(opener.Open(sealer.Seal("x")).has_value(), i == j) << i << " " << j;
    }
  }
}

TEST(E2eHandshake, EveryChangeInTransitOrWrongSecretIsRefusedBeforeAnyKeyIsUsed) {
  struct Case {
    const char* name;
    std::string viewer_secret;
    Tamper tamper;
    Outcome expected;
  };
  // An altered but valid element passes the receiver's point check and is refused later by the
  // host at Finish; bytes that are no valid encoding are refused by the viewer at once, and an
  // all-zero Yb by the host.
  const std::vector<Case> cases = {
      {"wrong password", "4815162343", {}, Outcome::kHostRefused},
      {"altered Ya", "4815162342", {.share = [](Share& m) { m.element = OtherPoint(); }}, Outcome::kHostRefused},
      {"invalid Ya", "4815162342", {.share = [](Share& m) { m.element.fill(0xff); }}, Outcome::kViewerRefused},
      {"altered Yb", "4815162342", {.reply = [](Reply& m) { m.element = OtherPoint(); }}, Outcome::kHostRefused},
      {"identity Yb", "4815162342", {.reply = [](Reply& m) { m.element.fill(0); }}, Outcome::kHostRefused},
      {"altered viewer confirmation", "4815162342",
       {.reply = [](Reply& m) { m.confirmation[0] ^= 1; }}, Outcome::kHostRefused},
      {"altered host confirmation", "4815162342",
       {.confirm = [](Confirm& m) { m.confirmation[31] ^= 0x80; }}, Outcome::kViewerRefused},
      {"viewer's nonce swapped", "4815162342",
       {.hello = [](Hello& m) { m.nonce[0] ^= 1; }}, Outcome::kHostRefused},
      {"host's nonce swapped", "4815162342",
       {.share = [](Share& m) { m.nonce[5] ^= 1; }}, Outcome::kHostRefused},
      {"host's features cut (downgrade)", "4815162342",
       {.share = [](Share& m) { m.capabilities.features = {"records"}; }}, Outcome::kHostRefused},
      {"viewer's features cut (downgrade)", "4815162342",
       {.reply = [](Reply& m) { m.capabilities.features.clear(); }}, Outcome::kHostRefused},
      {"version changed", "4815162342",
       {.share = [](Share& m) { m.capabilities.version = 2; }}, Outcome::kHostRefused},
      {"another device's session", "4815162342",
       {.host_binding = {.device_id = "123456780", .session_id = "s-42"}}, Outcome::kHostRefused},
      {"another relay session", "4815162342",
       {.host_binding = {.device_id = "123456789", .session_id = "s-43"}}, Outcome::kHostRefused},
  };
  // The host's secret never changes; only the wrong-password case gives the viewer a different
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(RunHandshake(c.viewer_secret, "4815162342", c.tamper).outcome, c.expected) << c.name;
  }
}

TEST(E2eHandshake, TheHostsConfirmationCannotBeReflectedAsTheViewers) {
  // A relay that sends the host's tag back to it in place of the viewer's.
  auto viewer = ViewerHandshake::Start(kBinding, AsBytes("pw"), kViewerCaps);
  // Both sides run untampered, so the host's confirm is genuine before it is turned back on the
  // host.
  auto host = HostHandshake::Accept(kBinding, AsBytes("pw"), kHostCaps, viewer->hello());
  ASSERT_TRUE(viewer && host);
  auto reply = viewer->OnShare(host->share());
  ASSERT_TRUE(reply);
  Reply reflected = *reply;
  auto finished = host->Finish(*reply);
  ASSERT_TRUE(finished);
  // Only the confirmation changes; the element and capabilities stay those of the real reply, and
  // a second Finish carrying the host's own tag must fail.
  reflected.confirmation = finished->first.confirmation;
  EXPECT_FALSE(host->Finish(reflected));
}

TEST(E2eHandshake, MessagesRoundTripAndMalformedOnesAreRefusedWithTheReason) {
  const std::vector<HandshakeMessage> messages = {
      Hello{Bytes(kNonceSize, 7), "pairing-1"},
      Share{Bytes(kNonceSize, 1), OtherPoint(), kHostCaps},
      Reply{OtherPoint(), kViewerCaps, Bytes(kConfirmationSize, 3)},
      Confirm{Bytes(kConfirmationSize, 4)},
      Refused{Refused::Reason::kBlocked, 240},
      Refused{Refused::Reason::kUnknownPairing, 0},
      Refused{Refused::Reason::kBusy, 0},
  };
  for (const auto& m : messages) {
    const std::string text = Encode(m);
    auto decoded = DecodeHandshake(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
    // Re-encoding the decoded message must give the same text byte for byte, which a decoder that
    // dropped or defaulted a field would fail.
    EXPECT_EQ(Encode(*decoded), text);
  }

  struct Bad {
    const char* text;
    const char* says;
  };
  // Each error must name what was wrong, whether a missing, mistyped or badly sized field or a
  // message that is no handshake at all; only a substring is checked.
  const Bad bad[] = {
      {R"({"type":"e2e_hello","nonce":"AAAA"})", "nonce is 3 bytes"},
      {R"({"type":"e2e_hello"})", "nonce"},
      {R"({"type":"e2e_share","nonce":"AAAAAAAAAAAAAAAAAAAAAA==","y":"!!","capabilities":{"version":1}})", "y"},
      {R"({"type":"e2e_confirm","confirm":7})", "confirm"},
      {R"({"type":"e2e_refused","reason":"tired"})", "unknown refusal reason"},
      {R"({"type":"frame-ack"})", "not a handshake message"},
      {R"([1,2])", "not a JSON object"},
  };
  for (const auto& b : bad) {
    auto decoded = DecodeHandshake(b.text);
    ASSERT_FALSE(decoded) << b.text;
    EXPECT_NE(decoded.error().message().find(b.says), std::string::npos) << decoded.error().message();
  }
}

// --- records ---

TEST(E2eRecords, ReplayedReorderedTruncatedAlteredOrForeignRecordsEndTheChannel) {
  // Two keys that differ in every byte, the second used only for the foreign-key check at the end.
  const RecordKey key(std::span<const uint8_t, kRecordKeySize>(Bytes(kRecordKeySize, 9).data(), kRecordKeySize));
  const RecordKey other(std::span<const uint8_t, kRecordKeySize>(Bytes(kRecordKeySize, 8).data(), kRecordKeySize));
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(std::vector<Bytes>)> relay;  // from three sealed records
    const char* says;
  };
  // Each relay turns three sealed records into what the opener sees. The expected texts show the
  // opener checks each record's sequence against the next it expects (0, then 1) and reports a
  // mismatch that way, while a 10-byte record is reported as truncated and other cut or changed
  // bytes fail authentication.
  const std::vector<Case> cases = {
      {"replayed", [](std::vector<Bytes> r) { return std::vector<Bytes>{r[0], r[0]}; }, "arrived where 1 was expected"},
      {"reordered", [](std::vector<Bytes> r) { return std::vector<Bytes>{r[1], r[0]}; }, "arrived where 0 was expected"},
      {"dropped", [](std::vector<Bytes> r) { return std::vector<Bytes>{r[0], r[2]}; }, "arrived where 1 was expected"},
      {"truncated to its header", [](std::vector<Bytes> r) { r[0].resize(10); return std::vector<Bytes>{r[0]}; }, "truncated"},
      {"last byte cut", [](std::vector<Bytes> r) { r[0].pop_back(); return std::vector<Bytes>{r[0]}; }, "failed authentication"},
      {"payload altered", [](std::vector<Bytes> r) { r[0][9] ^= 1; return std::vector<Bytes>{r[0]}; }, "failed authentication"},
      {"sequence altered in place", [](std::vector<Bytes> r) { r[1][7] = 0; return std::vector<Bytes>{r[0], r[1]}; },
       "arrived where 1 was expected"},
  };
  // A new sealer and opener per case keep sequence state from carrying between cases.
  for (const auto& c : cases) {
    RecordSealer sealer(key);
    std::vector<Bytes> sealed;
    for (const char* text : {"one", "two", "three"}) sealed.push_back(sealer.Seal(text));
    RecordOpener opener(key);
    Result<Payload> last = Payload{};
    // Stops at the first refusal so last holds that error; if every record opened, last would stay
    // a value and the ASSERT would fail.
    for (const auto& record : c.relay(sealed)) {
      last = opener.Open(record);
      if (!last) break;
    }
    ASSERT_FALSE(last) << c.name;
    EXPECT_NE(last.error().message().find(c.says), std::string::npos) << c.name << ": " << last.error().message();
    // The channel stays failed: even the record it expected is refused now.
    EXPECT_FALSE(opener.Open(sealed[0])) << c.name;
  }

  // A first record under another key is refused even though its sequence is the one expected.
  RecordSealer sealer(key);
  RecordOpener foreign(other);
  EXPECT_FALSE(foreign.Open(sealer.Seal("hello")));
}

// Key bytes count up from 0; the 3 MiB payload and then the empty one pass through one sealer and
// opener, so the empty record is sequence 1.
TEST(E2eRecords, LargeAndEmptyPayloadsKeepTheirBytesAndKind) {
  Bytes key_bytes(kRecordKeySize);
  for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<uint8_t>(i);
  const RecordKey key(std::span<const uint8_t, kRecordKeySize>(key_bytes.data(), kRecordKeySize));
  RecordSealer sealer(key);
  RecordOpener opener(key);
  Bytes frame(3 << 20);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31);
  for (const Bytes& payload : {frame, Bytes{}}) {
    const Bytes record = sealer.Seal(PayloadKind::kBinary, payload);
    // The overhead is fixed: the 3 MiB frame and the empty payload each gain exactly
    // kRecordOverhead bytes.
    EXPECT_EQ(record.size(), payload.size() + kRecordOverhead);
    auto opened = opener.Open(record);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->kind, PayloadKind::kBinary);
    EXPECT_EQ(opened->data, payload);
  }
}

}  // namespace
}  // namespace qv::protocol::e2e
