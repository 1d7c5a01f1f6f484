// Release check and download against a local HTTP server on loopback.
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "net/http_server.h"
#include "net_fixture.h"
#include "support/temp_dir.h"
#include "updater/apply.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using net::HttpRequest;
using net::HttpResponse;

// Every Check and Download call in this file asks for this platform, and the tests expect it to
// select the asset stored under "linux-amd64".
const Platform kLinux{protocol::Os::kLinux, "amd64"};

// Deterministic filler. Byte i is (i * 131 + seed) mod 256, so for seed 1 the first bytes are 1,
// 132 and 7 (263 mod 256). Each seed gives different content and therefore a different digest,
// which keeps each test's executable distinct.
std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 256);
  return s;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
// The tests use this to show that a digest in upper case is still accepted and verified.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The hex SHA-256 of `data`, as a description carries it. ReleaseOf uses it so that the asset's
// digest matches exactly the bytes a test serves.
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(AsBytes(data))); }

// A release of version 1.3.0 whose linux-amd64 executable is `content`.
Release ReleaseOf(const std::string& content) {
  // The size is the content length and the digest is that of the content. Serving one byte more or
  // fewer, or flipping a single byte, therefore breaks either the size or the digest check.
  return Release{.version = "1.3.0",
                 .published = "2026-12-01",
                 .notes = {"修复若干问题"},
                 .assets = {{"linux-amd64", Asset{"/dl/qvagent-linux-amd64", Sha256Hex(content),
                                                  static_cast<int64_t>(content.size())}}}};
}

// Files in `dir`, by name.
std::vector<std::string> Listing(const std::string& dir) {
  // Errors go to `ec` instead of throwing, so a folder that was never created lists as empty.
  // Tests rely on this to show that a refused download made nothing.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Sorted so that comparisons against expected vectors do not depend on the order the directory
  // is read in.
  std::sort(names.begin(), names.end());
  return names;
}

// An update service on 127.0.0.1 whose answers each test sets.
class UpdateServiceTest : public ::testing::Test {
 protected:
  // Each route looks up answers_ when a request arrives, so a test can change answers between
  // requests without registering again. A path with no answer gets 404. The handlers run on the
  // server's side, which is why the map is read under mu_.
  void SetUp() override {
    auto route = [this](const std::string& path) {
      served_.server().Handle(path, [this, path](const HttpRequest&) {
        std::lock_guard lock(mu_);
        auto it = answers_.find(path);
        return it == answers_.end() ? HttpResponse(404, "text/plain", "none\n") : it->second;
      });
    };
    route("/dl/release.json");
    route("/dl/release.signed.json");
    route("/dl/qvagent-linux-amd64");
    // "/elsewhere" gives redirects a target that can answer 200 with valid content. A failure
    // after a redirect then shows that the redirect itself was refused.
    route("/elsewhere");
    served_.Start();
    // Only a path is set here. No file is written at it, so downloads see no installed executable.
    installed_ = dir_ / "qvagent";
  }

  // A description is served signed by the trusted key as well, as the
  // service does; other answers stand for both.
  void Answer(const std::string& path, HttpResponse response) {
    std::lock_guard lock(mu_);
    // A 200 description is also served as an envelope signed with key_, whatever its body is.
    // Malformed descriptions therefore pass the signature and reach the later checks. A non-200
    // answer is served on both paths, so Check meets the same failure either way.
    if (path == "/dl/release.json") {
      HttpResponse envelope = response;
      if (response.status == 200)
        envelope.body = protocol::EncodeSignedRelease(protocol::SignRelease(response.body, key_.private_pem).value());
      answers_["/dl/release.signed.json"] = std::move(envelope);
    }
    answers_[path] = std::move(response);
  }
  void Publish(const Release& release) {
    Answer("/dl/release.json", HttpResponse(200, "application/json", protocol::EncodeRelease(release)));
  }
  // The Location is an absolute URL on this same server, built with Url.
  HttpResponse Redirect(const std::string& to) {
    HttpResponse r(302, "text/plain", "moved\n");
    r.headers.emplace_back("Location", Url(to));
    return r;
  }
  // With the default empty path, this is the server's base URL that Check and Download take.
  std::string Url(const std::string& path = "") const { return served_.Url("http", path); }

  Result<std::string> DownloadInto(const std::string& dir, const Release& release,
                                   std::vector<int>* progress = nullptr) {
    // "1.2.1" is below ReleaseOf's "1.3.0", so the downgrade refusal does not interfere. The
    // progress callback records each reported percentage in order.
    DownloadOptions options{.installed = installed_, .running_version = "1.2.1"};
    if (progress) options.progress = [progress](int p) { progress->push_back(p); };
    return Download(Context::Background(), Url(), kLinux, dir, release, options);
  }

  // A fresh key pair for each test. trusted_ is declared after key_, so it is built from an
  // initialized key and trusts only this public key.
  const ed25519::KeyPair key_ = ed25519::Generate().value();
  const std::vector<qv::Bytes> trusted_{key_.public_key};
  test::TempDir dir_;
  std::string installed_;
  std::mutex mu_;
  std::map<std::string, HttpResponse> answers_;
  // Declared last, so it is destroyed first: the server stops before answers_ and mu_, which its
  // handlers use, are destroyed.
  net::testing::ServingServer served_;
};

TEST(OriginTest, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string url;
    std::string base;  // empty when refused
    std::optional<Error> error;
  } cases[] = {
      {"https://relay.example.org", "https://relay.example.org", {}},
      {"https://relay.example.org:8443/", "https://relay.example.org:8443", {}},
      {"http://127.0.0.1:7901", "http://127.0.0.1:7901", {}},
      {"http://127.0.0.1/", "http://127.0.0.1", {}},
      {"http://localhost:7901", "", kErrNeedHttps},
      {"http://relay.example.org", "", kErrNeedHttps},
      {"http://127.0.0.2", "", kErrNeedHttps},
      {"http://[::1]:7901", "", kErrNeedHttps},
      {"ftp://127.0.0.1", "", kErrNeedHttps},
      {"https://relay.example.org/updates", "", kErrInvalidAddress},
      {"https://relay.example.org//", "", kErrInvalidAddress},
      {"https://relay.example.org/?v=1", "", kErrInvalidAddress},
      {"https://relay.example.org?", "", kErrInvalidAddress},
      {"https://relay.example.org/#top", "", kErrInvalidAddress},
      {"https://user:pw@relay.example.org", "", kErrInvalidAddress},
      {"https://", "", kErrInvalidAddress},
      {"relay.example.org", "", kErrInvalidAddress},
      {"", "", kErrInvalidAddress},
  };
  for (const auto& c : cases) {
    auto got = Origin(c.url);
    // Refusals are compared by message text, so each case names the exact error the caller would
    // show.
    if (c.error) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.error->message()) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.base);
    }
  }
}

// The test requires exactly three dot-separated numbers with no leading zeros, signs or spaces,
// each of at most six digits: "1.999999.0" is valid but "1.1000000.0" is not. Comparison is
// numeric, so "1.10.0" beats "1.9.9". A malformed value on either side yields false.
TEST(NewerTest, ComparesThreeCanonicalNumbers) {
  struct Case {
    std::string candidate, current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},  {"1.2.2", "1.2.1", true},        {"2.0.0", "1.999999.999999", true},
      {"1.2.1", "1.2.1", false},  {"1.2.0", "1.2.1", false},       {"0.0.0", "0.0.0", false},
      {"01.2.1", "1.0.0", false}, {"1.2", "1.0.0", false},         {"1.2.1.0", "1.0.0", false},
      {"1.-2.1", "1.0.0", false}, {"1.1000000.0", "1.0.0", false}, {"1.+2.1", "1.0.0", false},
      {"1..1", "1.0.0", false},   {"1.2.1 ", "1.0.0", false},      {"9.9.9", "01.2.1", false},
      {"9.9.9", "1.2", false},    {"9.9.9", "1.1000000.0", false}, {"1.999999.0", "1.99999.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " > " << c.current;
}

TEST_F(UpdateServiceTest, CheckReturnsAValidRelease) {
  Release release = ReleaseOf(Bytes(4096, 1));
  // Extra top-level and per-asset keys are added to a valid description. Answer signs the edited
  // text, so only the parser's tolerance of unknown keys is under test.
  Json extra = Json::parse(protocol::EncodeRelease(release));
  extra["channel"] = "stable";  // unknown keys are ignored
  extra["assets"]["linux-amd64"]["signature"] = "none";
  Answer("/dl/release.json", HttpResponse(200, "application/json", extra.dump()));
  // A trailing "/" on the server URL is dropped.
  auto got = Check(Context::Background(), Url("/"), kLinux, trusted_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->version, "1.3.0");
  EXPECT_EQ(got->published, "2026-12-01");
  EXPECT_EQ(got->notes, std::vector<std::string>{"修复若干问题"});
  EXPECT_EQ(got->assets.at("linux-amd64").sha256, release.assets.at("linux-amd64").sha256);
}

TEST_F(UpdateServiceTest, CheckReportsEachFailureWithItsText) {
  const std::string valid = protocol::EncodeRelease(ReleaseOf(Bytes(4096, 1)));
  // A valid description padded past the 65,536 bytes that are read.
  Json padded = Json::parse(valid);
  // 70,000 characters of notes push the whole description past the read limit, while it stays
  // valid JSON when read in full.
  padded["notes"] = {std::string(70000, 'x')};
  struct Case {
    std::string name;
    std::optional<HttpResponse> answer;  // none: the port is closed
    Error error;
  } cases[] = {
      {"status 500", HttpResponse(500, "text/plain", "down\n"), kErrUnavailable},
      {"status 404", HttpResponse(404, "text/plain", "none\n"), kErrUnavailable},
      {"redirect", Redirect("/elsewhere"), kErrUnreachable},
      {"not json", HttpResponse(200, "application/json", "<html>"), kErrBadDescription},
      {"not an object", HttpResponse(200, "application/json", "[1]"), kErrBadDescription},
      {"notes not a list", HttpResponse(200, "application/json", R"({"version":"1.3.0","notes":"x"})"),
       kErrBadDescription},
      {"size not a number", HttpResponse(200, "application/json", R"({"assets":{"linux-amd64":{"size":"1"}}})"),
       kErrBadDescription},
      {"longer than read", HttpResponse(200, "application/json", padded.dump()), kErrBadDescription},
      {"bad version", HttpResponse(200, "application/json", R"({"version":"1.3"})"), Error::New("无效版本号")},
      {"no asset", HttpResponse(200, "application/json", R"({"version":"1.3.0"})"), kErrBadAsset},
  };
  // The redirect target serves a valid description. The redirect case can only fail as unreachable
  // because redirects are not followed.
  Answer("/elsewhere", HttpResponse(200, "application/json", valid));
  for (const auto& c : cases) {
    // Answer replaces both the description and its signed envelope. Error statuses reach Check
    // from both paths.
    Answer("/dl/release.json", *c.answer);
    auto got = Check(Context::Background(), Url(), kLinux, trusted_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error.message()) << c.name;
  }

  // Nobody listening.
  const std::string closed = Url();
  ASSERT_TRUE(served_.Stop());
  auto got = Check(Context::Background(), closed, kLinux, trusted_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kErrUnreachable.message());
}

TEST_F(UpdateServiceTest, CheckAndDownloadRefuseTheSameInvalidAssets) {
  const std::string content = Bytes(4096, 2);
  // Builds a 1.3.0 release and lets the lambda edit its linux-amd64 asset or the release itself.
  auto with = [&](auto edit) {
    Release r = ReleaseOf(content);
    edit(r.assets.at("linux-amd64"), r);
    return r;
  };
  struct Case {
    std::string name;
    Release release;
    std::optional<Error> error;
  } cases[] = {
      {"smallest size", with([](Asset& a, Release&) { a.size = 1024; }), {}},
      {"largest size", with([](Asset& a, Release&) { a.size = 64 << 20; }), {}},
      {"upper-case digest", with([](Asset& a, Release&) { a.sha256 = Upper(a.sha256); }), {}},
      {"size 1023", with([](Asset& a, Release&) { a.size = 1023; }), kErrBadAsset},
      {"size 64 MiB + 1", with([](Asset& a, Release&) { a.size = (64 << 20) + 1; }), kErrBadAsset},
      {"63 digits", with([](Asset& a, Release&) { a.sha256.pop_back(); }), kErrBadAsset},
      {"65 digits", with([](Asset& a, Release&) { a.sha256 += "0"; }), kErrBadAsset},
      {"not hex", with([](Asset& a, Release&) { a.sha256[5] = 'g'; }), kErrBadAsset},
      {"path elsewhere", with([](Asset& a, Release&) { a.path = "/dl/../etc/passwd"; }), kErrBadAsset},
      {"windows path", with([](Asset& a, Release&) { a.path = "/dl/qvagent-386.exe"; }), kErrBadAsset},
      {"other platform only", with([](Asset& a, Release& r) {
         // The copy is inserted before the erase because `a` refers to the entry being erased.
         // Inserting into the map does not invalidate that reference.
         r.assets["windows-386"] = a;
         r.assets.erase("linux-amd64");
       }),
       kErrBadAsset},
      {"invalid version", with([](Asset&, Release& r) { r.version = "1.3.00"; }), Error::New("无效版本号")},
  };
  for (const auto& c : cases) {
    Publish(c.release);
    auto checked = Check(Context::Background(), Url(), kLinux, trusted_);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error ? c.error->message() : "") << c.name;
    // Valid releases skip the download, since their executable is not served here. Refused ones
    // must fail Download with the same message and leave the folder empty.
    if (!c.error) continue;
    const std::string dir = dir_ / "updates";
    auto downloaded = DownloadInto(dir, c.release);
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_EQ(downloaded.error().message(), c.error->message()) << c.name;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(UpdateServiceTest, DownloadWritesTheVerifiedFileWithProgress) {
  // 307,205 bytes. In pieces of at most 65,536 bytes that is four full pieces (262,144) plus
  // 45,061, so at least five progress reports.
  const std::string content = Bytes(300 * 1024 + 5, 3);
  Answer("/dl/qvagent-linux-amd64", HttpResponse(200, "application/octet-stream", content));
  Release release = ReleaseOf(content);
  auto& asset = release.assets.at("linux-amd64");
  asset.sha256 = Upper(asset.sha256);
  const std::string dir = dir_ / "config/updates";
  ASSERT_TRUE(MakeDirs(dir));
  // A stale file with the target name must be replaced, not kept and not causing a refusal.
  ASSERT_TRUE(WriteFileAtomic(dir + "/quvela-1.3.0-linux-amd64", "an older attempt", ".t-", ".tmp"));

  std::vector<int> progress;
  auto path = DownloadInto(dir, release, &progress);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir + "/quvela-1.3.0-linux-amd64");
  EXPECT_EQ(ReadFileLimited(*path, 1 << 20).value_or(""), content);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one name left means no temporary file from the atomic write remains.
  EXPECT_EQ(Listing(dir), std::vector<std::string>{"quvela-1.3.0-linux-amd64"});
  // Pieces of at most 64 KiB: several values, rising, each once, ending at 100.
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.back(), 100);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
}

TEST_F(UpdateServiceTest, FailedDownloadsLeaveNothingAndKeepTheOldFile) {
  // 204,800 bytes. The cases separate a body that runs past the signed size (size mismatch) from a
  // short or altered one (verification failure).
  const std::string content = Bytes(200 * 1024, 4);
  std::string altered = content;
  // Flips the lowest bit of byte 1000: same length, different digest.
  altered[1000] ^= 1;
  struct Case {
    std::string name;
    HttpResponse answer;
    Error error;
  } cases[] = {
      {"one byte too many", HttpResponse(200, "application/octet-stream", content + "x"), kErrSizeMismatch},
      {"one byte too few", HttpResponse(200, "application/octet-stream", content.substr(1)), kErrVerifyFailed},
      {"other content", HttpResponse(200, "application/octet-stream", altered), kErrVerifyFailed},
      {"status 404", HttpResponse(404, "text/plain", "none\n"), kErrDownloadFailed},
      {"redirect", Redirect("/elsewhere"), kErrDownloadFailed},
  };
  Answer("/elsewhere", HttpResponse(200, "application/octet-stream", content));
  const std::string dir = dir_ / "updates";
  ASSERT_TRUE(MakeDirs(dir));
  const std::string existing = dir + "/quvela-1.3.0-linux-amd64";
  ASSERT_TRUE(WriteFileAtomic(existing, "kept", ".t-", ".tmp"));
  for (const auto& c : cases) {
    Answer("/dl/qvagent-linux-amd64", c.answer);
    std::vector<int> progress;
    auto got = DownloadInto(dir, ReleaseOf(content), &progress);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error.message()) << c.name;
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"quvela-1.3.0-linux-amd64"}) << c.name;
    EXPECT_EQ(ReadFileLimited(existing, 100).value_or(""), "kept") << c.name;
    // Even when more bytes arrive than announced, progress must never report more than 100.
    for (int p : progress) EXPECT_LE(p, 100) << c.name;
  }
}

TEST_F(UpdateServiceTest, ACanceledDownloadLeavesNothing) {
  // A 2 MiB body. The callback cancels at the first report of 10% or more, so the transfer stops
  // partway through. The result must be kCanceled, with nothing left in the folder.
  const std::string content = Bytes(2 << 20, 5);
  Answer("/dl/qvagent-linux-amd64", HttpResponse(200, "application/octet-stream", content));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const std::string dir = dir_ / "updates";
  DownloadOptions options{.progress =
                              [&cancel](int p) {
                                if (p >= 10) cancel();
                              },
                          .installed = installed_,
                          .running_version = "1.2.1"};
  auto got = Download(ctx, Url(), kLinux, dir, ReleaseOf(content), options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().message();
  EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

// The signature comes before every other check: whoever controls the
// service can serve any description, but only the release key can sign one.
TEST_F(UpdateServiceTest, OnlyDescriptionsSignedByATrustedKeyAreRead) {
  // A valid description is signed several ways. Each forgery changes a single thing: the signer,
  // the key name, the text or the signature.
  const std::string description = protocol::EncodeRelease(ReleaseOf(Bytes(4096, 6)));
  const ed25519::KeyPair other = ed25519::Generate().value();
  auto signed_by = [&](const std::string& pem, const std::string& text) {
    return protocol::SignRelease(text, pem).value();
  };
  auto envelope = [](protocol::SignedRelease s) { return protocol::EncodeSignedRelease(s); };
  protocol::SignedRelease altered = signed_by(key_.private_pem, description);
  // Replaces the first character of "1.3.0" after signing, so the text reads "2.3.0" under a
  // signature made for "1.3.0".
  altered.description[altered.description.find("1.3.0")] = '2';
  protocol::SignedRelease impostor = signed_by(other.private_pem, description);
  // Signed by the other key but labelled with the trusted key's ID. The expected result is a bad
  // signature, not an unknown key, so the label selects the key and verification then fails.
  impostor.key_id = protocol::ReleaseKeyId(key_.public_key);  // claims the trusted key's name
  protocol::SignedRelease bare = signed_by(key_.private_pem, description);
  bare.signature.clear();
  protocol::SignedRelease cut = signed_by(key_.private_pem, description);
  cut.signature.pop_back();

  struct Case {
    std::string name;
    std::optional<std::string> served;  // the signed description; none: only the unsigned one
    std::optional<Error> error;
  } cases[] = {
      {"signed by the trusted key", envelope(signed_by(key_.private_pem, description)), {}},
      {"only the unsigned description", std::nullopt, kErrUnsigned},
      {"empty signature", envelope(bare), kErrUnsigned},
      {"signed by another key", envelope(signed_by(other.private_pem, description)), kErrUnknownKey},
      {"another key under the trusted key's name", envelope(impostor), kErrBadSignature},
      {"one byte of the description changed", envelope(altered), kErrBadSignature},
      {"signature one byte short", envelope(cut), kErrBadSignature},
      {"not a signed description", "{\"description\": 1}", kErrBadDescription},
  };
  {
    // The valid unsigned description stays served throughout, so the envelope alone decides each
    // case. It is set directly because Answer would also overwrite the envelope.
    std::lock_guard lock(mu_);
    answers_["/dl/release.json"] = HttpResponse(200, "application/json", description);
  }
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      answers_["/dl/release.signed.json"] =
          c.served ? HttpResponse(200, "application/json", *c.served) : HttpResponse(404, "text/plain", "none\n");
    }
    auto got = Check(Context::Background(), Url(), kLinux, trusted_);
    EXPECT_EQ(got ? "" : got.error().message(), c.error ? c.error->message() : "") << c.name;
  }
}

// Rotating the key: a build trusts exactly the keys it was built with.
TEST_F(UpdateServiceTest, ABuildTrustsTheKeysItWasBuiltWith) {
  const std::string description = protocol::EncodeRelease(ReleaseOf(Bytes(4096, 7)));
  // The cases hold references to these locals, which outlive the loop. A release is taken exactly
  // when the signer's public key is in the build's list.
  const ed25519::KeyPair old_key = key_, new_key = ed25519::Generate().value();
  const std::vector<qv::Bytes> old_build{old_key.public_key}, both{old_key.public_key, new_key.public_key},
      new_build{new_key.public_key};
  struct Case {
    std::string name;
    const ed25519::KeyPair& signer;
    const std::vector<qv::Bytes>& trusted;
    bool taken;
  } cases[] = {
      {"old build, old key", old_key, old_build, true},  {"old build, new key", new_key, old_build, false},
      {"rotating build, old key", old_key, both, true},  {"rotating build, new key", new_key, both, true},
      {"new build, old key", old_key, new_build, false}, {"new build, new key", new_key, new_build, true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      // "/dl/release.json" is never answered in this test. The successful cases show that Check
      // reads the description from the envelope alone.
      answers_["/dl/release.signed.json"] =
          HttpResponse(200, "application/json",
                       protocol::EncodeSignedRelease(protocol::SignRelease(description, c.signer.private_pem).value()));
    }
    auto got = Check(Context::Background(), Url(), kLinux, c.trusted);
    EXPECT_EQ(got ? "" : got.error().message(), c.taken ? "" : kErrUnknownKey.message()) << c.name;
  }
}

// What the signed description says about the executable and the version
// holds at download, and nothing of a refused download is left.
TEST_F(UpdateServiceTest, DownloadHoldsTheSignedAssetAndRefusesDowngrades) {
  const std::string content = Bytes(8192, 8);
  std::string swapped = content;
  // Same length as the signed content but a different digest, so only the hash check can catch it.
  swapped[4000] ^= 1;
  auto version = [&](const std::string& v) {
    Release r = ReleaseOf(content);
    r.version = v;
    return r;
  };
  struct Case {
    std::string name;
    Release release;
    std::string served;
    std::string running;
    std::optional<Error> error;
  } cases[] = {
      {"as signed", ReleaseOf(content), content, "1.2.1", {}},
      {"asset swapped after signing", ReleaseOf(content), swapped, "1.2.1", kErrVerifyFailed},
      {"asset grown after signing", ReleaseOf(content), content + "x", "1.2.1", kErrSizeMismatch},
      {"older version", version("1.0.0"), content, "1.2.1", kErrNotNewer},
      {"same version", version("1.2.1"), content, "1.2.1", kErrNotNewer},
      {"running version unknown", ReleaseOf(content), content, "", kErrNotNewer},
  };
  for (const auto& c : cases) {
    Publish(c.release);
    Answer("/dl/qvagent-linux-amd64", HttpResponse(200, "application/octet-stream", c.served));
    // A signed older release is a valid release; only installing it is refused.
    auto checked = Check(Context::Background(), Url(), kLinux, trusted_);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().message();
    // Each case gets its own folder, named by its index in `cases`. The file kept by a successful
    // case then cannot affect the count for the next one.
    const std::string dir = dir_ / ("updates-" + std::to_string(&c - cases));
    // The release comes from Check, so Download is tested on what the signed description said.
    auto got = Download(Context::Background(), Url(), kLinux, dir, *checked,
                        {.installed = installed_, .running_version = c.running});
    EXPECT_EQ(got ? "" : got.error().message(), c.error ? c.error->message() : "") << c.name;
    // A refused download, whether for content or for version, must leave its folder empty.
    EXPECT_EQ(Listing(dir).size(), c.error ? 0u : 1u) << c.name;
  }
}

// A user who may not write to the program's folder runs a copy the package
// manager installed: nothing is downloaded or started for it.
TEST(PackageManagedTest, DownloadAndInstallerRefuseAtOnce) {
  // Switching to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the check as another user";
  test::TempDir dir;
  const std::string system_dir = dir / "usr-bin";
  ASSERT_EQ(::mkdir(system_dir.c_str(), 0755), 0);
  // mkdir is subject to the umask, hence the explicit chmod calls. The temp folder is opened for
  // traversal, and the updates folder is world-writable. The refusal can then only come from the
  // read-only program folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string installed = system_dir + "/qvagent";
  ASSERT_TRUE(WriteFileAtomic(installed, "old", ".t-", ".tmp", 0755));
  const std::string updates = dir / "updates";
  ASSERT_EQ(::mkdir(updates.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(updates.c_str(), 0777), 0);

  // The child drops privileges and reports through its exit code: 10 means it could not switch
  // user, 11 the download, 12 the installer, 13 a file written. _exit skips test-framework
  // teardown in the forked copy.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As an ordinary user (nobody), for whom the folder is read-only.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // No server runs for this URL, so the expected error must arise before any network request.
    auto downloaded = Download(Context::Background(), "https://relay.example.org", kLinux, updates,
                               ReleaseOf(Bytes(4096, 6)), {.installed = installed});
    if (downloaded || downloaded.error().message() != kErrPackageManaged.message()) ::_exit(11);
    // The installer is refused the same way, even though the update file it is given does not
    // exist.
    auto launched = LaunchInstaller(updates + "/any", installed, std::string(64, '0'), 1);
    if (launched || launched.error().message() != kErrPackageManaged.message()) ::_exit(12);
    ::_exit(Listing(updates).empty() ? 0 : 13);
  }
  int status = 0;
  // Passing requires a normal exit with status 0, meaning every check in the child held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::updater
