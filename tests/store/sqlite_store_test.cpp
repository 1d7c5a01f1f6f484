/*
 * Checks the SQLite store from OpenSqlite on real files in a temporary directory. Device ids are
 * nine fresh digits and survive a reopen together with a rename. Unknown or quote-laden ids are
 * simply not found, and a path that is a directory fails with a message that starts with 'store:
 * '.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/store.h"
#include "support/temp_dir.h"

namespace qv::store {
namespace {

TEST(SqliteStore, DevicesSurviveReopeningAndIdsAreNineFreshDigits) {
  test::TempDir dir;
  const std::string path = (dir.path() / "state/relay.db").string();
  std::set<std::string> ids;
  {
    auto store = OpenSqlite(path);
    ASSERT_TRUE(store) << store.error().message();
    for (int i = 0; i < 50; ++i) {
      // Here CreateDevice takes a name and a creation time. Times from 1000 to 1049 keep created
      // below 1050 for the check after the reopen.
      auto d = (*store)->CreateDevice("pc " + std::to_string(i), 1000 + i);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->id.size(), 9u);
      EXPECT_EQ(d->id.find_first_not_of("0123456789"), std::string::npos) << d->id;
      ids.insert(d->id);
    }
    ASSERT_TRUE((*store)->TouchDevice(*ids.begin(), "renamed", 5000));
  }
  EXPECT_EQ(ids.size(), 50u);

  auto store = OpenSqlite(path);
  ASSERT_TRUE(store) << store.error().message();
  auto found = (*store)->FindDevice(*ids.begin());
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "renamed");
  EXPECT_EQ((*found)->last_seen, 5000);
  // The touch at 5000 set last_seen but left created at its creation time.
  EXPECT_LT((*found)->created, 1050);
}

TEST(SqliteStore, UnknownAndHostileIdsAreJustNotFound) {
  test::TempDir dir;
  auto store = OpenSqlite((dir.path() / "relay.db").string());
  ASSERT_TRUE(store);
  for (const char* id : {"123456789", "", "1' OR '1'='1", "'; DROP TABLE devices; --"}) {
    auto found = (*store)->FindDevice(id);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found) << id;
  }
  // The table is still there.
  EXPECT_TRUE((*store)->CreateDevice("x", 1));
}

TEST(SqliteStore, AnUnopenablePathIsAClearError) {
  test::TempDir dir;
  // A directory at the database path cannot be opened as a database file.
  std::filesystem::create_directories(dir.path() / "a-folder.db");
  auto store = OpenSqlite((dir.path() / "a-folder.db").string());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("store: ")) << store.error().message();
}

}  // namespace
}  // namespace qv::store
