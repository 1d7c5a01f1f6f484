/*
 * Checks that Protect and Unprotect round-trip secrets through a per-user key kept under the data
 * folder with owner-only permissions. It also checks that they refuse bad input with set messages
 * and fail once the key changes or is gone, that the autostart entry is written and removed, and
 * how ExecArgument quotes a path. The fixture points both folders into a fresh temporary folder,
 * so each test starts with no key and no entry.
 */
#include "localconfig/protect.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "localconfig/autostart.h"
#include "support/temp_dir.h"

namespace qv::localconfig {
namespace {

namespace fs = std::filesystem;

// Points the per-user data and configuration folders at a fresh folder.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument 1 overwrites any value already in the environment, so no test reaches the
    // user's real folders.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  fs::path KeyFile() const { return dir_.path() / "data/quvela/credential.key"; }
  test::TempDir dir_;
};

TEST_F(ProtectTest, RoundTripsAtBothEndsOfTheRange) {
  // 1 and 1,048,576 bytes are the smallest and largest lengths accepted; 0 and 1,048,577 are
  // refused in the next test.
  for (size_t size : {size_t{1}, size_t{1'048'576}}) {
    std::string plain(size, 'x');
    // A leading NUL shows the secret is kept as bytes and not cut off as a C string.
    plain[0] = '\0';
    auto sealed = Protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The secret does not show through: no run of 16 of its bytes survives
    // (random ciphertext holds one with a chance of about 2^-108).
    Bytes blob = Base64Decode(*sealed).value();
    if (size >= 16) {
      EXPECT_EQ(std::string(blob.begin(), blob.end()).find(std::string(16, 'x')), std::string::npos);
    }
    auto opened = Unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  // Masking with perms::all keeps only the permission bits, which must be exactly mode 0600.
  EXPECT_EQ(fs::status(KeyFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The key sits apart from the configuration folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "config"));
}

TEST_F(ProtectTest, SameSecretSealsDifferentlyEachTime) {
  auto a = Protect("12345678"), b = Protect("12345678");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(ProtectTest, RefusesWithTheRightText) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  Bytes blob = Base64Decode(*sealed).value();
  Bytes tampered = blob;
  // Flipping one bit in the middle of the blob must make opening fail.
  tampered[tampered.size() / 2] ^= 1;
  Bytes foreign(64, 7);

  // Each call runs once while the array is built, so the loop only checks stored results, matched
  // by prefix because some texts carry detail after the colon.
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string want_prefix;
  } cases[] = {
      {"empty plain", Protect(""), "invalid credential length"},
      {"too long", Protect(std::string(1'048'577, 'x')), "invalid credential length"},
      {"not base64", Unprotect("not base64!"), "invalid DPAPI credential"},
      {"tampered", Unprotect(Base64Encode(tampered)), "credential protection failed: "},
      {"foreign blob", Unprotect(Base64Encode(foreign)), "credential protection failed: "},
      {"too long blob", Unprotect(Base64Encode(Bytes(1'048'576 + 64, 1))), "invalid credential length"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().message().starts_with(c.want_prefix)) << c.name << ": " << c.got.error().message();
  }
  // An empty sealed text opens to an empty secret, while Protect refuses an empty secret.
  EXPECT_EQ(Unprotect("").value(), "");
}

TEST_F(ProtectTest, AnotherKeyCannotOpen) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  // With the key removed, the next Protect makes a new one, so the earlier sealed text no longer
  // matches any key on disk.
  fs::remove(KeyFile());
  ASSERT_TRUE(Protect("other"));  // makes a new key
  auto opened = Unprotect(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("credential protection failed: ")) << opened.error().message();

  fs::remove(KeyFile());
  auto no_key = Unprotect(*sealed);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().message().starts_with("credential protection failed: ")) << no_key.error().message();
}

TEST_F(ProtectTest, AutostartOnAndOff) {
  EXPECT_FALSE(Autostart());
  EXPECT_TRUE(SetAutostart(false));

  ASSERT_TRUE(SetAutostart(true));
  EXPECT_TRUE(Autostart());
  std::ifstream in(dir_.path() / "config/autostart/quvela.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The entry must launch the running binary, quoted exactly as ExecArgument quotes it.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=" + ExecArgument(exe).value() + "\n"), std::string::npos) << text;

  ASSERT_TRUE(SetAutostart(false));
  EXPECT_FALSE(Autostart());
  EXPECT_FALSE(fs::exists(dir_.path() / "config/autostart/quvela.desktop"));
}

TEST(ExecArgument, QuotesByDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  } cases[] = {
      {"/opt/quvela/qvagent", R"("/opt/quvela/qvagent")"},
      {"/home/a b/qvagent", R"("/home/a b/qvagent")"},
      {"/tmp/100%/q", R"("/tmp/100%%/q")"},
      {"/tmp/$HOME/`x`", R"("/tmp/\\$HOME/\\`x\\`")"},
      {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
      {"/tmp/程序/q", "\"/tmp/程序/q\""},
      {"/tmp/a\"b", ""},
      {"/tmp/a\nb", ""},
      {"/tmp/a\rb", ""},
      {"/tmp/\xff", ""},
  };
  for (const auto& c : cases) {
    auto got = ExecArgument(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), "invalid executable path");
    } else {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace qv::localconfig
