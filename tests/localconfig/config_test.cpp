#include "localconfig/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::localconfig {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, before the next Open
  // reads the file.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> TempFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Save's temporary files start with ".config-", so an empty result means none was left behind.
    if (name.starts_with(".config-")) out.push_back(name);
  }
  return out;
}

TEST(ServerKey, Normalises) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"WSS://Relay.Lan:443/any/path?x=1#f", "https://relay.lan"},
      {"ws://10.0.0.5:8080/", "http://10.0.0.5:8080"},
      {"http://host:443", "http://host:443"},
      {"http://Host:80/x", "http://host"},
      {"https://[::1]:8443/p", "https://[::1]:8443"},
      {"HTTPS://relay.example", "https://relay.example"},
  };
  for (const auto& c : cases) {
    auto key = ServerKey(c.in);
    ASSERT_TRUE(key) << c.in << ": " << key.error().message();
    EXPECT_EQ(*key, c.want) << c.in;
  }
}

TEST(ServerKey, RefusesWithTheRightText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ftp://relay.lan", "server must use http(s) or ws(s)"},
      {"relay.lan", "server must use http(s) or ws(s)"},
      {"https://user:pw@relay.lan", "server URL needs a host and must not contain credentials"},
      {"https://", "server URL needs a host and must not contain credentials"},
      {"https:///path", "server URL needs a host and must not contain credentials"},
      {"https://:443", "server URL needs a host and must not contain credentials"},
      {"http://a b", "invalid server URL"},
  };
  for (const auto& c : cases) {
    auto key = ServerKey(c.in);
    ASSERT_FALSE(key) << c.in;
    EXPECT_EQ(key.error().message(), c.want) << c.in;
  }
}

TEST(Open, MissingFileGivesNewStoreAndWritesNothing) {
  test::TempDir dir;
  // The missing intermediate directories must be created owner-only (0700).
  std::string path = dir / "sub/quvela/config.json";
  auto store = Open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->config.version, 1);
  EXPECT_TRUE(store->config.profiles.empty());
  // Opening alone writes no config file but does create the ".lock" file next to it.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".lock"));
  EXPECT_EQ(fs::status(dir.path() / "sub/quvela").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Open, AcceptsValidFiles) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  struct Case {
    std::string text;
    size_t profiles;
  } cases[] = {
      {"{}", 0},
      {"null", 0},
      {R"({"version":1,"profiles":{"https://a":{"fps":30,"unknown":true}},"extra":[1,2]})", 1},
      {R"({"profiles":{"https://a":null}})", 1},
  };
  for (const auto& c : cases) {
    WriteAll(path, c.text);
    auto store = Open(path);
    ASSERT_TRUE(store) << c.text << ": " << store.error().message();
    EXPECT_EQ(store->config.version, 1);
    EXPECT_EQ(store->config.profiles.size(), c.profiles) << c.text;
  }
}

TEST(Open, RefusesBadFilesAndLeavesThemUntouched) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  // 1,048,577 bytes, one over 1 MiB, starting with "{}" so that only the size is at fault.
  std::string big(1'048'577, ' ');
  big.replace(0, 2, "{}");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"version":1,"profiles":null})", "unsupported or incomplete configuration"},
      {R"({"version":2})", "unsupported or incomplete configuration"},
      {big, "configuration exceeds 1 MiB"},
      {"{", "configuration is invalid; preserve it and repair it: "},
      {R"({"version":"1"})", "configuration is invalid; preserve it and repair it: "},
      {R"({"profiles":{"k":{"fps":1.5}}})", "configuration is invalid; preserve it and repair it: "},
      {R"({"profiles":[]})", "configuration is invalid; preserve it and repair it: "},
      {R"({"profiles":{"k":{"trusted_viewers":{}}}})", "configuration is invalid; preserve it and repair it: "},
      {R"({"profiles":{"k":{"trusted_viewers":[{"first_used":"x"}]}}})",
       "configuration is invalid; preserve it and repair it: "},
      {R"({"profiles":{"k":{"pairings":{"1":{"id":2}}}}})", "configuration is invalid; preserve it and repair it: "},
      {R"({"profiles":{"k":{"pairings":{"1":"secret"}}}})", "configuration is invalid; preserve it and repair it: "},
      {"[]", "configuration is invalid; preserve it and repair it: "},
  };
  for (const auto& c : cases) {
    WriteAll(path, c.text);
    auto store = Open(path);
    ASSERT_FALSE(store) << c.text.substr(0, 40);
    EXPECT_TRUE(store.error().message().starts_with(c.want)) << store.error().message();
    // A refused file is never rewritten.
    EXPECT_EQ(ReadAll(path), c.text);
    // The lock was released: the next Open can take it.
    WriteAll(path, "{}");
    EXPECT_TRUE(Open(path));
  }
}

TEST(Open, ExactlyOneMebibyteIsRead) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  std::string text = R"({"version":1,"theme":"dark"})";
  // Pads the text to exactly 1,048,576 bytes. The limit is inclusive, and trailing spaces still
  // parse.
  text.append(1'048'576 - text.size(), ' ');
  WriteAll(path, text);
  auto store = Open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->config.theme, "dark");
}

// A second process must be refused while the first holds the store; the
// child reports through its exit status.
TEST(OpenDeathTest, SecondProcessIsRefusedUntilClose) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  // Runs in the forked child. _Exit skips destructors and atexit handlers. The exit code reports 0
  // for opened, 3 for the in-use refusal, and 4 for any other error.
  auto open_in_child = [&] {
    auto other = Open(path);
    if (other) std::_Exit(0);
    bool in_use = other.error().message().starts_with(
        "configuration is in use by another agent or cannot be locked: ");
    std::_Exit(in_use ? 3 : 4);
  };
  {
    auto store = Open(path);
    ASSERT_TRUE(store);
    EXPECT_EXIT(open_in_child(), ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(store->Close());
    // Closing twice must succeed both times.
    EXPECT_TRUE(store->Close());
    EXPECT_EXIT(open_in_child(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(Save, WritesTheFileFormatAtomically) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  store->config.server_url = "https://relay.lan";
  Profile b;
  b.device_id = "123456789";
  b.fps = 30;
  b.view_only = true;
  b.recent = {"1", "2"};
  store->config.profiles["https://b"] = b;
  store->config.profiles["https://a"] = Profile{};
  ASSERT_TRUE(store->Save());
  // Two-space indentation and a trailing newline are expected. Unset fields, like theme here and
  // every field of the default profile, are omitted, so that profile is written as {}.
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"server_url\": \"https://relay.lan\",\n"
            "  \"profiles\": {\n"
            "    \"https://a\": {},\n"
            "    \"https://b\": {\n"
            "      \"device_id\": \"123456789\",\n"
            "      \"fps\": 30,\n"
            "      \"view_only\": true,\n"
            "      \"recent\": [\n"
            "        \"1\",\n"
            "        \"2\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The file ends up 0600 whatever the process umask.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(TempFiles(dir.path()).empty());

  ASSERT_TRUE(store->Close());
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config.profiles.at("https://b"), b);
  EXPECT_EQ(again->config.server_url, "https://relay.lan");
}

TEST(Save, TrustedViewersAndPairingsComeBackAsTheyWere) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  Profile p;
  // A non-ASCII name and an empty name must both survive a save and reload unchanged.
  p.trusted_viewers = {{.id = "a", .name = "办公室电脑", .secret_protected = "s1", .first_used = 1, .last_used = 2},
                       {.id = "b", .name = "", .secret_protected = "s2", .first_used = 3, .last_used = 3}};
  p.pairings = {{"123456789", {.id = "c", .secret_protected = "s3"}}};
  {
    auto store = Open(path);
    ASSERT_TRUE(store);
    store->config.profiles["https://a"] = p;
    ASSERT_TRUE(store->Save());
  }
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config.profiles.at("https://a"), p);
}

TEST(Save, EmptyConfigurationStillWritesProfiles) {
  test::TempDir dir;
  auto store = Open(dir / "config.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save());
  // "profiles" is always written, even when empty, while the unset server_url is left out.
  EXPECT_EQ(ReadAll(dir / "config.json"), "{\n  \"version\": 1,\n  \"profiles\": {}\n}\n");
}

TEST(Save, InvalidTextIsAnErrorNotACorruptFile) {
  test::TempDir dir;
  auto store = Open(dir / "config.json");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Save());
  std::string before = ReadAll(dir / "config.json");
  // A lone 0xFF byte is not valid UTF-8, so serialising fails. The previously saved file must stay
  // byte-for-byte the same.
  store->config.theme = "\xff";
  EXPECT_FALSE(store->Save());
  EXPECT_EQ(ReadAll(dir / "config.json"), before);
}

// The write stops partway (the file-size limit makes write() fail with
// EFBIG): the old file must survive whole and no temporary file may remain.
TEST(SaveDeathTest, FailureHalfwayKeepsTheOldFile) {
  test::TempDir dir;
  std::string path = dir / "config.json";
  auto store = Open(path);
  ASSERT_TRUE(store);
  store->config.theme = "dark";
  ASSERT_TRUE(store->Save());
  std::string before = ReadAll(path);

  auto save_with_small_limit = [&] {
    // Ignoring SIGXFSZ makes an oversized write return EFBIG instead of killing the child. The
    // limit is set only in the child, so the parent is not affected.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    // A 64 KiB name pushes the output well past the 4096-byte limit.
    store->config.profiles["https://big"].name = std::string(64 * 1024, 'n');
    auto r = store->Save();
    // Exit code 0 means Save reported the failure. 1 means it wrongly succeeded.
    std::_Exit(r ? 1 : 0);
  };
  EXPECT_EXIT(save_with_small_limit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

}  // namespace
}  // namespace qv::localconfig
