/*
 * Exercises the SQLite-backed store from OpenSqlite against real database files in a temporary
 * directory. Tests often destroy the store, by leaving a scope or resetting its pointer, and then
 * reopen the same path, so what is checked is what reached the file. Results are checked in two
 * layers: the outer Result must hold, and its error message is printed when it does not; for
 * lookups, the optional inside says whether the row exists. The tests cover device ids and
 * renames, quoted ids, upgrading an older devices table, pruning, users, sessions, owned devices
 * and SMS codes with tries and expiry.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "qvrelay/store/store.h"
#include "support/temp_dir.h"

namespace qv::store {
namespace {

TEST(SqliteStore, DevicesSurviveReopeningAndIdsAreNineFreshDigits) {
  test::TempDir dir;
  // The database sits one folder below the temp dir, a folder the test itself never creates.
  const std::string path = (dir.path() / "state/relay.db").string();
  std::set<std::string> ids;
  {
    // The store is destroyed at the end of this scope, which closes the file before the reopen
    // below.
    auto store = OpenSqlite(path);
    ASSERT_TRUE(store) << store.error().message();
    for (int i = 0; i < 50; ++i) {
      auto d = (*store)->CreateDevice("pc " + std::to_string(i), "digest", 1000 + i);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->id.size(), 9u);
      // find_first_not_of returns npos only when every character is a decimal digit, so an id such
      // as 12345678a fails here and is printed.
      EXPECT_EQ(d->id.find_first_not_of("0123456789"), std::string::npos) << d->id;
      ids.insert(d->id);
    }
    // std::set orders the ids, so this renames the smallest one and sets its last_seen to 5000.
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
  // Creation times ran from 1000 to 1049, so created staying below 1050 shows that touching the
  // device changed last_seen but not created.
  EXPECT_LT((*found)->created, 1050);
}

TEST(SqliteStore, UnknownAndHostileIdsAreJustNotFound) {
  test::TempDir dir;
  auto store = OpenSqlite((dir.path() / "relay.db").string());
  ASSERT_TRUE(store);
  // None of these ids exist. The last two contain quotes and SQL text, which must be matched as a
  // plain id.
  for (const char* id : {"123456789", "", "1' OR '1'='1", "'; DROP TABLE devices; --"}) {
    auto found = (*store)->FindDevice(id);
    // A lookup that finds nothing is still a successful Result; only the optional inside it is
    // empty.
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found) << id;
  }
  // The table is still there.
  EXPECT_TRUE((*store)->CreateDevice("x", "", 1));
}

TEST(SqliteStore, OlderDatabasesGainDeviceSecretsOnceEach) {
  test::TempDir dir;
  const std::string path = (dir.path() / "relay.db").string();
  {
    // The devices table as it was before secrets.
    sqlite3* db = nullptr;
    // The old schema is written straight through the SQLite C API before OpenSqlite ever sees the
    // file, so the store has to upgrade an existing database when it opens.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* old =
        "CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, created INTEGER NOT NULL,"
        " last_seen INTEGER NOT NULL);"
        "INSERT INTO devices VALUES ('123456789', 'old pc', 1, 2);";
    // sqlite3_exec runs both statements in the string in order. The row gets created 1 and
    // last_seen 2.
    ASSERT_EQ(sqlite3_exec(db, old, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto store = OpenSqlite(path);
  ASSERT_TRUE(store) << store.error().message();
  auto found = (*store)->FindDevice("123456789");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "old pc");
  // A row that predates secrets reads back with an empty digest.
  EXPECT_EQ((*found)->secret_digest, "");
  // The call yields true only when it stores a digest; here the row has none yet.
  EXPECT_EQ((*store)->SetFirstDeviceSecret("123456789", "first").value(), true);
  // A second call finds a digest already set and yields false, and 'first' stays in place, as the
  // check below shows.
  EXPECT_EQ((*store)->SetFirstDeviceSecret("123456789", "second").value(), false);
  EXPECT_EQ((*store)->SetFirstDeviceSecret("987654321", "none").value(), false);
  EXPECT_EQ((*store)->FindDevice("123456789").value()->secret_digest, "first");
  // Opening again does not migrate twice.
  store->reset();
  store = OpenSqlite(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->FindDevice("123456789").value()->secret_digest, "first");
}

TEST(SqliteStore, PruningForgetsLongUnseenDevicesButNotOnlineOnes) {
  test::TempDir dir;
  auto store = OpenSqlite((dir.path() / "relay.db").string());
  ASSERT_TRUE(store);
  // stale and online are created at 100 and recent at 900, so a cutoff of 500 makes only the first
  // two old enough to go.
  auto stale = (*store)->CreateDevice("stale", "", 100).value();
  auto online = (*store)->CreateDevice("online for months", "", 100).value();
  auto recent = (*store)->CreateDevice("recent", "", 900).value();
  // UserByPhone finds or creates the user. The ownership links show that pruning a device also
  // drops its link.
  auto user = (*store)->UserByPhone("13800000001", 1).value();
  ASSERT_TRUE((*store)->AddOwnedDevice(user.id, stale.id, 100));
  ASSERT_TRUE((*store)->AddOwnedDevice(user.id, recent.id, 900));

  // The keep list spares online despite its age. The quoted SQL string in it matches no device and
  // must not break the query.
  auto removed = (*store)->PruneDevices(500, {online.id, "'; DROP TABLE devices; --"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE((*store)->FindDevice(stale.id).value());
  EXPECT_TRUE((*store)->FindDevice(online.id).value());
  EXPECT_TRUE((*store)->FindDevice(recent.id).value());
  auto owned = (*store)->OwnedDevices(user.id).value();
  // The link to stale went with the device, so only recent is left.
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].id, recent.id);
  // Without the online one kept, it goes the next time.
  EXPECT_EQ((*store)->PruneDevices(500, {}).value(), 1);
}

TEST(SqliteStore, AnUnopenablePathIsAClearError) {
  test::TempDir dir;
  // A directory at the database path cannot be opened as a database, so the open must fail with a
  // message that starts with 'store: '.
  std::filesystem::create_directories(dir.path() / "a-folder.db");
  auto store = OpenSqlite((dir.path() / "a-folder.db").string());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("store: ")) << store.error().message();
}

TEST(SqliteStore, AccountsSessionsAndOwnedDevicesSurviveReopening) {
  test::TempDir dir;
  const std::string path = (dir.path() / "relay.db").string();
  int64_t alice = 0;
  std::string device;
  {
    auto store = OpenSqlite(path);
    ASSERT_TRUE(store);
    // The second argument is a time. A second call with the same phone, at 20, returns the same
    // user instead of making a new one.
    auto u = (*store)->UserByPhone("13800000001", 10);
    ASSERT_TRUE(u) << u.error().message();
    alice = u->id;
    auto again = (*store)->UserByPhone("13800000001", 20);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, alice);
    // A user keyed by subject string is separate from the phone user and takes 'Bob' as its name.
    auto other = (*store)->UserBySubject("https://idp|42", "Bob", 30);
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, alice);
    EXPECT_EQ(other->name, "Bob");
    // A session that ends at 1000 is still valid at 999 and no longer valid at 1000, as the checks
    // after the reopen show.
    ASSERT_TRUE((*store)->CreateSession("digest-a", alice, 1000));
    auto d = (*store)->CreateDevice("pc", "", 5);
    ASSERT_TRUE(d);
    device = d->id;
    ASSERT_TRUE((*store)->AddOwnedDevice(alice, device, 40));
    ASSERT_TRUE((*store)->AddOwnedDevice(alice, device, 50));  // twice is once
  }
  auto store = OpenSqlite(path);
  ASSERT_TRUE(store);
  auto user = (*store)->SessionUser("digest-a", 999);
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, std::optional<int64_t>(alice));
  auto found = (*store)->FindUser(alice);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->phone, "13800000001");
  auto owned = (*store)->OwnedDevices(alice);
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ((*owned)[0].id, device);
  // Looking up the subject again, with an empty name, finds Bob, who owns no devices.
  auto bob = (*store)->UserBySubject("https://idp|42", "", 60);
  ASSERT_TRUE(bob);
  auto none = (*store)->OwnedDevices(bob->id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An ended session is gone for good; a deleted one too.
  ASSERT_TRUE((*store)->CreateSession("digest-b", alice, 2000));
  // At 1000 the session has ended. The query at 0, which is before its end, still finds nothing,
  // so the expired lookup removed the row rather than only hiding it.
  EXPECT_EQ((*store)->SessionUser("digest-a", 1000).value(), std::nullopt);
  EXPECT_EQ((*store)->SessionUser("digest-a", 0).value(), std::nullopt);
  ASSERT_TRUE((*store)->DeleteSession("digest-b"));
  // After DeleteSession, digest-b is absent even at 1000, before its end of 2000.
  EXPECT_EQ((*store)->SessionUser("digest-b", 1000).value(), std::nullopt);
}

TEST(SqliteStore, SmsCodesCountTriesExpireAndAreUsedOnce) {
  test::TempDir dir;
  auto opened = OpenSqlite((dir.path() / "relay.db").string());
  ASSERT_TRUE(opened);
  Store& store = **opened;
  struct Step {
    const char* what;
    std::string mac;
    int64_t now;
    CodeCheck want;
  };
  // A fresh code ("good", 3 tries, until 100) before each row group.
  const std::vector<std::vector<Step>> groups = {
      {{"right", "good", 50, CodeCheck::kAccepted}, {"used up", "good", 51, CodeCheck::kMissing}},
      {{"wrong 1", "bad", 10, CodeCheck::kWrong},
       {"wrong 2", "bad", 11, CodeCheck::kWrong},
       {"wrong 3", "bad", 12, CodeCheck::kWrong},
       {"locked even when right", "good", 13, CodeCheck::kLocked}},
      {{"expired", "good", 100, CodeCheck::kMissing}},
      {{"wrong then right", "bad", 10, CodeCheck::kWrong}, {"right", "good", 11, CodeCheck::kAccepted}},
  };
  // Each PutSmsCode gives the group a code with 3 tries that ends at 100. The last group is
  // accepted after one wrong try even though an earlier group ended locked, so the count of tries
  // starts over.
  for (const auto& group : groups) {
    ASSERT_TRUE(store.PutSmsCode("13800000001", "good", 100, 3));
    for (const Step& step : group) {
      // Three wrong macs use up all 3 tries, so a fourth attempt is kLocked even with the right
      // mac. A time of 100 equals the end and already counts as expired. An accepted code is used
      // up, so the same mac at 51 finds nothing.
      auto got = store.CheckSmsCode("13800000001", step.mac, step.now);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, step.want) << step.what;
    }
  }
  // A phone that never had a code reports kMissing, not an error.
  auto other = store.CheckSmsCode("13800000002", "good", 10);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, CodeCheck::kMissing);
}

}  // namespace
}  // namespace qv::store
