// Publishing a release and serving it: the files "qvrelay publish" writes,
// the only paths the service maps to them, and the updater reading them.
#include "protocol/release_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "qvrelay/publish.h"
#include "qvrelay/server.h"
#include "support/http_get.h"
#include "support/program_images.h"
#include "support/relay_service.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace qv::qvrelay {
namespace {

using test::LinuxProgram;

class ReleaseServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([](std::string_view) {});
    ASSERT_TRUE(WriteFileAtomic(key_file_, key_.private_pem, ".t-", ".tmp"));
    Start(release_dir_);
  }
  void TearDown() override {
    Stop();
    log::SetOutput(stderr);
  }
  void Start(const std::string& release_dir) {
    service_.Start({.db_path = dir_ / "relay.db", .release_dir = release_dir});
  }
  void Stop() { service_.Stop(); }

  Result<test::HttpResult> Get(const std::string& path) { return test::HttpGet(Url() + path); }
  std::string Url() const { return service_.Url(); }
  std::string Executable(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(WriteFileAtomic(path, content, ".t-", ".tmp", 0755));
    return path;
  }
  std::string Description() { return ReadFileLimited(release_dir_ + "/release.json", 1 << 20).value_or(""); }
  // Publishing as an operator does, with the release key.
  Result<protocol::Release> PublishSigned(PublishOptions options) {
    options.sign_key_file = key_file_;
    return Publish(options);
  }

  test::TempDir dir_;
  const std::string release_dir_ = dir_ / "release";
  const ed25519::KeyPair key_ = ed25519::Generate().value();
  const std::string key_file_ = dir_ / "release.key";
  test::RelayService service_;
};

TEST_F(ReleaseServiceTest, PublishedReleaseIsServedAndTheUpdaterTakesIt) {
  for (const char* path : {"/dl/release.json", "/dl/release.signed.json"}) {
    auto before = Get(path);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->status, 404) << path;
  }

  const std::string v1 = LinuxProgram(5000, 1);
  auto published = PublishSigned({.release_dir = release_dir_,
                                  .version = "1.3.0",
                                  .notes = {"更快的画面", "修复若干问题"},
                                  .files = {{"linux-amd64", Executable("qvagent", v1)}}});
  ASSERT_TRUE(published) << published.error().message();
  auto description = protocol::DecodeRelease(Description());
  ASSERT_TRUE(description);
  EXPECT_EQ(description->version, "1.3.0");
  EXPECT_EQ(description->notes, (std::vector<std::string>{"更快的画面", "修复若干问题"}));
  EXPECT_EQ(description->published.size(), 10u);  // today, YYYY-MM-DD
  const protocol::Asset& asset = description->assets.at("linux-amd64");
  EXPECT_EQ(asset.path, "/dl/qvagent-linux-amd64");
  EXPECT_EQ(asset.size, 5000);
  EXPECT_EQ(asset.sha256, HexEncode(Sha256(AsBytes(v1))));

  auto json = Get("/dl/release.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, Description());
  // The signed form holds the same text, signed by the release key.
  auto signed_json = Get("/dl/release.signed.json");
  ASSERT_TRUE(signed_json);
  EXPECT_EQ(signed_json->status, 200);
  auto signed_release = protocol::DecodeSignedRelease(signed_json->body);
  ASSERT_TRUE(signed_release) << signed_release.error().message();
  EXPECT_EQ(signed_release->description, Description());
  EXPECT_EQ(protocol::CheckReleaseSignature(*signed_release, std::vector<qv::Bytes>{key_.public_key}),
            protocol::SignatureCheck::kValid);
  auto exe = Get("/dl/qvagent-linux-amd64");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->status, 200);
  EXPECT_TRUE(exe->body == v1);
  // Only what the description names is served.
  for (const char* path : {"/dl/qvagent-386.exe", "/dl/qvagent.exe", "/dl/1.3.0/qvagent-linux-amd64", "/dl/",
                           "/dl/release.json/../1.3.0/qvagent-linux-amd64", "/release.json"}) {
    auto got = Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 404) << path;
  }

  const updater::Platform linux_amd64{protocol::Os::kLinux, "amd64"};
  auto checked = updater::Check(Context::Background(), Url(), linux_amd64, std::vector<qv::Bytes>{key_.public_key});
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(updater::Newer(checked->version, "1.2.1"));
  auto downloaded = updater::Download(Context::Background(), Url(), linux_amd64, dir_ / "updates", *checked,
                                      {.installed = dir_ / "qvagent", .running_version = "1.2.1"});
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_TRUE(ReadFileLimited(*downloaded, 1 << 20).value_or("") == v1);

  // A later release replaces it, with a Windows build beside it.
  const std::string v2 = LinuxProgram(7000, 2);
  const std::string win = test::WindowsProgram();
  ASSERT_TRUE(PublishSigned(
      {.release_dir = release_dir_,
       .version = "1.4.0",
       .published = "2027-01-15",
       .files = {{"linux-amd64", Executable("qvagent2", v2)}, {"windows-386", Executable("qvagent.exe", win)}}}));
  auto exe2 = Get("/dl/qvagent-linux-amd64");
  ASSERT_TRUE(exe2);
  EXPECT_TRUE(exe2->body == v2);
  auto win_exe = Get("/dl/qvagent-386.exe");
  ASSERT_TRUE(win_exe);
  EXPECT_EQ(win_exe->status, 200);
  EXPECT_TRUE(win_exe->body == win);
  EXPECT_EQ(protocol::DecodeRelease(Description()).value().assets.at("windows-386").path, "/dl/qvagent-386.exe");
}

TEST_F(ReleaseServiceTest, RefusedPublicationsKeepTheCurrentRelease) {
  ASSERT_TRUE(PublishSigned({.release_dir = release_dir_,
                             .version = "1.3.0",
                             .files = {{"linux-amd64", Executable("qvagent", LinuxProgram(4096, 1))}}}));
  const std::string current = Description();
  struct Case {
    std::string name;
    PublishOptions options;
  } cases[] = {
      {"bad version", {.release_dir = release_dir_, .version = "1.4", .files = {{"linux-amd64", dir_ / "qvagent"}}}},
      {"version with a path",
       {.release_dir = release_dir_, .version = "../1.4.0", .files = {{"linux-amd64", dir_ / "qvagent"}}}},
      {"unknown platform",
       {.release_dir = release_dir_, .version = "1.4.0", .files = {{"linux-../x", dir_ / "qvagent"}}}},
      {"too small",
       {.release_dir = release_dir_,
        .version = "1.4.0",
        .files = {{"linux-amd64", Executable("small", LinuxProgram(1023, 2))}}}},
      {"missing file", {.release_dir = release_dir_, .version = "1.4.0", .files = {{"linux-amd64", dir_ / "none"}}}},
      {"no files", {.release_dir = release_dir_, .version = "1.4.0"}},
      {"no folder", {.version = "1.4.0", .files = {{"linux-amd64", dir_ / "qvagent"}}}},
      {"a shell script",
       {.release_dir = release_dir_,
        .version = "1.4.0",
        .files = {{"linux-amd64", Executable("run.sh", "#!/bin/sh\n" + std::string(2000, '#'))}}}},
      {"a Windows program as Linux's",
       {.release_dir = release_dir_,
        .version = "1.4.0",
        .files = {{"linux-amd64", Executable("win.exe", test::WindowsProgram())}}}},
      {"a Linux program as Windows'",
       {.release_dir = release_dir_, .version = "1.4.0", .files = {{"windows-386", dir_ / "qvagent"}}}},
      {"a 64-bit Windows program",
       {.release_dir = release_dir_,
        .version = "1.4.0",
        .files = {{"windows-386", Executable("win64.exe", test::WindowsProgram(0x8664))}}}},
  };
  const std::string signed_current = ReadFileLimited(release_dir_ + "/release.signed.json", 1 << 20).value_or("");
  auto refused = [&](const std::string& name, PublishOptions options) {
    EXPECT_FALSE(Publish(options)) << name;
    EXPECT_EQ(Description(), current) << name;
    EXPECT_EQ(ReadFileLimited(release_dir_ + "/release.signed.json", 1 << 20).value_or(""), signed_current) << name;
  };
  for (const auto& c : cases) {
    PublishOptions options = c.options;
    options.sign_key_file = key_file_;
    refused(c.name, options);
  }
  // Without the release key, or with something else in its place.
  const PublishOptions valid{
      .release_dir = release_dir_, .version = "1.4.0", .files = {{"linux-amd64", dir_ / "qvagent"}}};
  refused("no signing key", valid);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "not-a-key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                              ".t-", ".tmp"));
  PublishOptions bad_key = valid;
  bad_key.sign_key_file = dir_ / "not-a-key";
  refused("not a key", bad_key);
}

TEST_F(ReleaseServiceTest, AnEditedDescriptionCannotReachOtherFiles) {
  ASSERT_TRUE(PublishSigned({.release_dir = release_dir_,
                             .version = "1.3.0",
                             .files = {{"linux-amd64", Executable("qvagent", LinuxProgram(4096, 1))}}}));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "secret", "secret", ".t-", ".tmp"));
  protocol::Release edited = protocol::DecodeRelease(Description()).value();
  struct Case {
    std::string name;
    std::function<void(protocol::Release&)> edit;
  } cases[] = {
      {"version climbs out", [](protocol::Release& r) { r.version = ".."; }},
      {"version names a folder", [](protocol::Release& r) { r.version = "../release/1.3.0"; }},
      {"asset path elsewhere", [](protocol::Release& r) { r.assets["linux-amd64"].path = "/dl/../secret"; }},
      {"asset under another key",
       [](protocol::Release& r) {
         r.assets["windows-386"] = r.assets["linux-amd64"];
         r.assets.erase("linux-amd64");
       }},
  };
  for (const auto& c : cases) {
    protocol::Release r = edited;
    c.edit(r);
    ASSERT_TRUE(WriteFileAtomic(release_dir_ + "/release.json", protocol::EncodeRelease(r), ".t-", ".tmp"));
    auto got = Get("/dl/qvagent-linux-amd64");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->status, 404) << c.name;
  }
}

TEST_F(ReleaseServiceTest, WithoutAReleaseFolderNothingIsServed) {
  Stop();
  Start("");
  for (const char* path : {"/dl/release.json", "/dl/qvagent-linux-amd64"}) {
    auto got = Get(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 404) << path;
  }
}

}  // namespace
}  // namespace qv::qvrelay
