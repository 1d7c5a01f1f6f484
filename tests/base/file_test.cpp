#include "base/file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t Entries(const fs::path& dir) { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }

TEST(CreateFileAtomic, CreatesOnceAndNeverReplaces) {
  test::TempDir dir;
  const std::string path = dir / "key";
  ASSERT_TRUE(CreateFileAtomic(path, "first", ".key-", ".tmp", 0600));
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = CreateFileAtomic(path, "second", ".key-", ".tmp", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrExists)) << again.error().message();
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(Entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(WriteFileAtomic, ReplacesWholeAndCleansUp) {
  test::TempDir dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", ".config-", ".tmp", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "new", ".config-", ".tmp", 0600));
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Entries(dir.path()), 1u);

  // A target that cannot be replaced (a folder) fails and leaves no temporary file.
  fs::create_directory(dir.path() / "folder");
  fs::create_directory(dir.path() / "folder" / "inside");
  EXPECT_FALSE(WriteFileAtomic(dir / "folder", "x", ".config-", ".tmp", 0600));
  EXPECT_EQ(Entries(dir.path()), 2u);
}

TEST(ReadFileLimited, TellsMissingAndTooLargeApart) {
  test::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "12345", ".t-", ".tmp"));
  EXPECT_EQ(ReadFileLimited(dir / "f", 5).value(), "12345");
  EXPECT_TRUE(ReadFileLimited(dir / "f", 4).error().Is(kErrFileTooLarge));
  EXPECT_TRUE(ReadFileLimited(dir / "nope", 4).error().Is(kErrNotExist));
}

}  // namespace
}  // namespace qv
