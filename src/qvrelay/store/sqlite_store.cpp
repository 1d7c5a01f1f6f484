/*
 * Implements the relay's Store on a single SQLite connection: devices with their secret digests,
 * users found by phone or sign-in subject, session digests, pending SMS code MACs, and the devices
 * each user owns. OpenSqlite creates the parent folder, opens the file in serialized mode and runs
 * Migrate before handing out the store. Every public method holds mu_ for its whole run and
 * prepares a fresh Statement, which is finalised when it goes out of scope. Exec covers statements
 * that return no rows. Times and expiry values are plain integers passed in by the caller, and the
 * store itself never reads a clock.
 */
#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "qvrelay/store/store.h"

namespace qv::store {
namespace {

// CreateDevice gives up after 16 drawn IDs that are all taken.
constexpr int kIdAttempts = 16;

// A null db means sqlite3_open_v2 could not allocate a handle. sqlite3_errmsg reports the
// connection's latest error, so this must run before any other call on db, as the rollback in
// PruneDevices does.
Error SqliteError(sqlite3* db, std::string_view what) {
  return Error::Format("store: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// One prepared statement, finalised on every way out.
class Statement {
 public:
  // A length of -1 makes SQLite read the SQL up to its terminating NUL. On failure stmt_ stays
  // null and ok_ false, and callers check ok() before any Bind or Step. Finalising a null
  // statement does nothing.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return ok_; }
  // Parameter indices match the ?N numbers in the SQL. SQLITE_TRANSIENT makes SQLite copy the text
  // at bind time, so `text` may refer to a temporary.
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  int Step() { return sqlite3_step(stmt_); }
  // A SQL NULL comes back as an empty string. The length comes from sqlite3_column_bytes, called
  // after sqlite3_column_text, so embedded zero bytes are kept.
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

class SqliteStore : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  // Owns the handle and closes it here. sqlite3_close_v2 defers the close if any statement is
  // still open.
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  // Runs from OpenSqlite before the store is shared, so it takes no lock. The CREATE IF NOT EXISTS
  // statements make a rerun on an existing database do nothing. WAL journaling and a 5000 ms busy
  // timeout apply to this connection.
  Result<void> Migrate() {
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA busy_timeout=5000;"
        "CREATE TABLE IF NOT EXISTS devices ("
        "  id TEXT PRIMARY KEY,"
        "  name TEXT NOT NULL,"
        "  created INTEGER NOT NULL,"
        "  last_seen INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS users ("
        "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
        "  phone TEXT UNIQUE,"
        "  subject TEXT UNIQUE,"
        "  name TEXT NOT NULL DEFAULT '',"
        "  created INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS sessions ("
        "  digest TEXT PRIMARY KEY,"
        "  user_id INTEGER NOT NULL REFERENCES users(id),"
        "  expires INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS sms_codes ("
        "  phone TEXT PRIMARY KEY,"
        "  mac TEXT NOT NULL,"
        "  expires INTEGER NOT NULL,"
        "  tries INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS owned_devices ("
        "  user_id INTEGER NOT NULL REFERENCES users(id),"
        "  device_id TEXT NOT NULL REFERENCES devices(id),"
        "  added INTEGER NOT NULL,"
        "  PRIMARY KEY (user_id, device_id));";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(SqliteError(db_, "migrate"));
    // Databases made before device secrets gain the column; their devices
    // get a secret at their next registration.
    Statement column(db_, "SELECT 1 FROM pragma_table_info('devices') WHERE name = 'secret_digest'");
    if (!column.ok()) return Fail(SqliteError(db_, "migrate"));
    // A row means the column already exists. SQLITE_DONE means an older database, which gets the
    // column with '' as its value for every existing device.
    int rc = column.Step();
    if (rc == SQLITE_DONE) {
      const char* add = "ALTER TABLE devices ADD COLUMN secret_digest TEXT NOT NULL DEFAULT ''";
      if (sqlite3_exec(db_, add, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(SqliteError(db_, "migrate"));
    } else if (rc != SQLITE_ROW) {
      return Fail(SqliteError(db_, "migrate"));
    }
    return {};
  }

  Result<Device> CreateDevice(std::string_view name, std::string_view secret_digest, int64_t now) override {
    std::lock_guard lock(mu_);
    // Each attempt draws a new ID and prepares a new insert. Only a constraint failure, meaning
    // the drawn ID already exists, leads to another draw, so up to kIdAttempts draws.
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
      auto id = RandomDeviceId();
      if (!id) return Fail(Error::Wrap("store: create device", id.error()));
      Statement insert(db_,
                       "INSERT INTO devices (id, name, created, last_seen, secret_digest) VALUES (?1, ?2, ?3, ?3, ?4)");
      if (!insert.ok()) return Fail(SqliteError(db_, "create device"));
      insert.Bind(1, *id);
      insert.Bind(2, name);
      insert.Bind(3, now);
      insert.Bind(4, secret_digest);
      int rc = insert.Step();
      // created and last_seen both come from ?3, so a new device has both equal to `now`.
      if (rc == SQLITE_DONE) return Device{*id, std::string(name), now, now, std::string(secret_digest)};
      // A taken ID violates the primary key; draw another.
      if (rc != SQLITE_CONSTRAINT) return Fail(SqliteError(db_, "create device"));
    }
    return Fail("store: create device: no free device ID found");
  }

  // An unknown ID gives an empty optional, which is not an error.
  Result<std::optional<Device>> FindDevice(std::string_view id) override {
    std::lock_guard lock(mu_);
    Statement query(db_, "SELECT id, name, created, last_seen, secret_digest FROM devices WHERE id = ?1");
    if (!query.ok()) return Fail(SqliteError(db_, "find device"));
    query.Bind(1, id);
    int rc = query.Step();
    if (rc == SQLITE_DONE) return std::optional<Device>();
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_, "find device"));
    return std::optional<Device>(Device{query.Text(0), query.Text(1), query.Int(2), query.Int(3), query.Text(4)});
  }

  // Only a device whose digest is still '' gets one. The result is true only when exactly one row
  // changed, so an unknown ID and a device that already has a secret both give false. Holding mu_
  // makes sqlite3_changes refer to this UPDATE.
  Result<bool> SetFirstDeviceSecret(std::string_view id, std::string_view secret_digest) override {
    std::lock_guard lock(mu_);
    Statement update(db_, "UPDATE devices SET secret_digest = ?2 WHERE id = ?1 AND secret_digest = ''");
    if (!update.ok()) return Fail(SqliteError(db_, "set device secret"));
    update.Bind(1, id);
    update.Bind(2, secret_digest);
    if (update.Step() != SQLITE_DONE) return Fail(SqliteError(db_, "set device secret"));
    return sqlite3_changes(db_) == 1;
  }

  // BEGIN IMMEDIATE takes the write lock before any change, and the whole prune commits or rolls
  // back as one. A device goes when last_seen < seen_before and its ID is not in `keep`. With
  // seen_before = 1000, last_seen 999 is removed and last_seen 1000 stays. Its ownership rows are
  // deleted first, so no owned_devices row is left pointing at a deleted device.
  Result<int64_t> PruneDevices(int64_t seen_before, const std::vector<std::string>& keep) override {
    std::lock_guard lock(mu_);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(SqliteError(db_, "prune devices"));
    }
    // The error is captured before ROLLBACK so that it reports the failing step rather than the
    // rollback.
    auto rollback = [&](std::string_view what) {
      Error e = SqliteError(db_, what);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    };
    // The IDs to keep go through a temporary table, bound one by one.
    if (sqlite3_exec(db_, "CREATE TEMP TABLE IF NOT EXISTS keep_devices (id TEXT PRIMARY KEY); DELETE FROM keep_devices",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(rollback("prune devices"));
    }
    for (const std::string& id : keep) {
      Statement insert(db_, "INSERT OR IGNORE INTO keep_devices (id) VALUES (?1)");
      if (!insert.ok()) return Fail(rollback("prune devices"));
      insert.Bind(1, id);
      if (insert.Step() != SQLITE_DONE) return Fail(rollback("prune devices"));
    }
    const char* stale = "last_seen < ?1 AND id NOT IN (SELECT id FROM keep_devices)";
    Statement unlink(db_, (std::string("DELETE FROM owned_devices WHERE device_id IN (SELECT id FROM devices WHERE ") +
                           stale + ")")
                              .c_str());
    if (!unlink.ok()) return Fail(rollback("prune devices"));
    unlink.Bind(1, seen_before);
    if (unlink.Step() != SQLITE_DONE) return Fail(rollback("prune devices"));
    Statement remove(db_, (std::string("DELETE FROM devices WHERE ") + stale).c_str());
    if (!remove.ok()) return Fail(rollback("prune devices"));
    remove.Bind(1, seen_before);
    if (remove.Step() != SQLITE_DONE) return Fail(rollback("prune devices"));
    // Read right after the devices DELETE, so the count covers devices only and not their
    // ownership rows.
    const int64_t removed = sqlite3_changes(db_);
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(rollback("prune devices"));
    return removed;
  }

  // An unknown ID changes no row and still succeeds.
  Result<void> TouchDevice(std::string_view id, std::string_view name, int64_t now) override {
    std::lock_guard lock(mu_);
    Statement update(db_, "UPDATE devices SET name = ?2, last_seen = ?3 WHERE id = ?1");
    if (!update.ok()) return Fail(SqliteError(db_, "touch device"));
    update.Bind(1, id);
    update.Bind(2, name);
    update.Bind(3, now);
    if (update.Step() != SQLITE_DONE) return Fail(SqliteError(db_, "touch device"));
    return {};
  }

  Result<User> UserByPhone(std::string_view phone, int64_t now) override {
    std::lock_guard lock(mu_);
    return FindOrCreateUser("phone", phone, "", now);
  }

  Result<User> UserBySubject(std::string_view subject, std::string_view name, int64_t now) override {
    std::lock_guard lock(mu_);
    return FindOrCreateUser("subject", subject, name, now);
  }

  // A user row fills only one of phone and subject. ifnull turns the other one's NULL into "".
  Result<std::optional<User>> FindUser(int64_t id) override {
    std::lock_guard lock(mu_);
    Statement query(db_, "SELECT id, ifnull(phone, ''), ifnull(subject, ''), name FROM users WHERE id = ?1");
    if (!query.ok()) return Fail(SqliteError(db_, "find user"));
    query.Bind(1, id);
    int rc = query.Step();
    if (rc == SQLITE_DONE) return std::optional<User>();
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_, "find user"));
    return std::optional<User>(User{query.Int(0), query.Text(1), query.Text(2), query.Text(3)});
  }

  // A digest that already exists breaks the primary key and is returned as an error.
  Result<void> CreateSession(std::string_view token_digest, int64_t user_id, int64_t expires) override {
    std::lock_guard lock(mu_);
    return Exec("create session", "INSERT INTO sessions (digest, user_id, expires) VALUES (?1, ?2, ?3)",
                [&](Statement& s) {
                  s.Bind(1, token_digest);
                  s.Bind(2, user_id);
                  s.Bind(3, expires);
                });
  }

  // A session counts as live only while expires > now. With expires = 500 and now = 500 it has
  // ended. Then every ended session is deleted, not just this one, and the result is empty.
  Result<std::optional<int64_t>> SessionUser(std::string_view token_digest, int64_t now) override {
    std::lock_guard lock(mu_);
    Statement query(db_, "SELECT user_id, expires FROM sessions WHERE digest = ?1");
    if (!query.ok()) return Fail(SqliteError(db_, "find session"));
    query.Bind(1, token_digest);
    int rc = query.Step();
    if (rc == SQLITE_DONE) return std::optional<int64_t>();
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_, "find session"));
    if (query.Int(1) > now) return std::optional<int64_t>(query.Int(0));
    // Ended sessions go as they are met, along with any others that ended.
    if (auto r = Exec("expire sessions", "DELETE FROM sessions WHERE expires <= ?1", [&](Statement& s) { s.Bind(1, now); });
        !r)
      return Fail(r.error());
    return std::optional<int64_t>();
  }

  // Deleting an unknown digest still succeeds.
  Result<void> DeleteSession(std::string_view token_digest) override {
    std::lock_guard lock(mu_);
    return Exec("delete session", "DELETE FROM sessions WHERE digest = ?1",
                [&](Statement& s) { s.Bind(1, token_digest); });
  }

  // Replaces any pending code for the phone, which also resets its tries.
  Result<void> PutSmsCode(std::string_view phone, std::string_view code_mac, int64_t expires, int tries) override {
    std::lock_guard lock(mu_);
    return Exec("put code", "INSERT OR REPLACE INTO sms_codes (phone, mac, expires, tries) VALUES (?1, ?2, ?3, ?4)",
                [&](Statement& s) {
                  s.Bind(1, phone);
                  s.Bind(2, code_mac);
                  s.Bind(3, expires);
                  s.Bind(4, static_cast<int64_t>(tries));
                });
  }

  // The steps run in this order. An absent code or one that has expired reports kMissing, and an
  // expired one is deleted. tries <= 0 reports kLocked and keeps the row, so the lock lasts until
  // it expires. A matching MAC is deleted, so each code works once. A wrong MAC costs one try:
  // with 3 tries, three wrong answers give kWrong each, and then even the right code gets kLocked.
  Result<CodeCheck> CheckSmsCode(std::string_view phone, std::string_view code_mac, int64_t now) override {
    std::lock_guard lock(mu_);
    Statement query(db_, "SELECT mac, expires, tries FROM sms_codes WHERE phone = ?1");
    if (!query.ok()) return Fail(SqliteError(db_, "check code"));
    query.Bind(1, phone);
    int rc = query.Step();
    if (rc == SQLITE_DONE) return CodeCheck::kMissing;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_, "check code"));
    const std::string mac = query.Text(0);
    const int64_t expires = query.Int(1);
    const int64_t tries = query.Int(2);
    auto forget = [&] {
      return Exec("use code", "DELETE FROM sms_codes WHERE phone = ?1", [&](Statement& s) { s.Bind(1, phone); });
    };
    if (expires <= now) {
      if (auto r = forget(); !r) return Fail(r.error());
      return CodeCheck::kMissing;
    }
    if (tries <= 0) return CodeCheck::kLocked;
    if (ConstantTimeEqual(mac, code_mac)) {
      if (auto r = forget(); !r) return Fail(r.error());
      return CodeCheck::kAccepted;
    }
    if (auto r = Exec("check code", "UPDATE sms_codes SET tries = tries - 1 WHERE phone = ?1",
                      [&](Statement& s) { s.Bind(1, phone); });
        !r)
      return Fail(r.error());
    return CodeCheck::kWrong;
  }

  // Adding a pair that already exists does nothing and keeps the original `added` time.
  Result<void> AddOwnedDevice(int64_t user_id, std::string_view device_id, int64_t now) override {
    std::lock_guard lock(mu_);
    return Exec("add device", "INSERT OR IGNORE INTO owned_devices (user_id, device_id, added) VALUES (?1, ?2, ?3)",
                [&](Statement& s) {
                  s.Bind(1, user_id);
                  s.Bind(2, device_id);
                  s.Bind(3, now);
                });
  }

  // Results are listed by when each device was added, then by ID. The secret digest is not read
  // here.
  Result<std::vector<Device>> OwnedDevices(int64_t user_id) override {
    std::lock_guard lock(mu_);
    Statement query(db_,
                    "SELECT d.id, d.name, d.created, d.last_seen FROM owned_devices o JOIN devices d ON d.id = "
                    "o.device_id WHERE o.user_id = ?1 ORDER BY o.added, d.id");
    if (!query.ok()) return Fail(SqliteError(db_, "list devices"));
    query.Bind(1, user_id);
    std::vector<Device> devices;
    for (int rc = query.Step(); rc != SQLITE_DONE; rc = query.Step()) {
      // Any result other than a row or the end of results stops the listing with an error.
      if (rc != SQLITE_ROW) return Fail(SqliteError(db_, "list devices"));
      devices.push_back(Device{query.Text(0), query.Text(1), query.Int(2), query.Int(3)});
    }
    return devices;
  }

 private:
  // One statement that returns no rows. Called under mu_.
  template <typename BindFn>
  Result<void> Exec(std::string_view what, const char* sql, BindFn bind) {
    Statement s(db_, sql);
    if (!s.ok()) return Fail(SqliteError(db_, what));
    bind(s);
    // Only SQLITE_DONE counts as success, so a statement that returns a row fails here.
    if (s.Step() != SQLITE_DONE) return Fail(SqliteError(db_, what));
    return {};
  }

  // The user whose `column` ("phone" or "subject", never outside input)
  // holds `key`, made when missing. Called under mu_.
  Result<User> FindOrCreateUser(std::string_view column, std::string_view key, std::string_view name, int64_t now) {
    const std::string select =
        fmt::format("SELECT id, ifnull(phone, ''), ifnull(subject, ''), name FROM users WHERE {} = ?1", column);
    const std::string insert = fmt::format("INSERT OR IGNORE INTO users ({}, name, created) VALUES (?1, ?2, ?3)", column);
    if (auto r = Exec("create user", insert.c_str(),
                      [&](Statement& s) {
                        s.Bind(1, key);
                        s.Bind(2, name);
                        s.Bind(3, now);
                      });
        !r)
      return Fail(r.error());
    Statement query(db_, select.c_str());
    if (!query.ok()) return Fail(SqliteError(db_, "find user"));
    query.Bind(1, key);
    // The insert has just made sure the row exists, so no row here is treated as an error.
    if (query.Step() != SQLITE_ROW) return Fail(SqliteError(db_, "find user"));
    return User{query.Int(0), query.Text(1), query.Text(2), query.Text(3)};
  }

 private:
  // Calls are also serialised by this lock, not only by SQLITE_OPEN_FULLMUTEX, so sqlite3_changes
  // and sqlite3_errmsg refer to the caller's own statement.
  std::mutex mu_;  // one connection, used by one caller at a time
  sqlite3* db_;
};

}  // namespace

// CreateDevice calls this afresh on each attempt.
Result<std::string> RandomDeviceId() { return RandomDigits(9); }

// A bare file name has an empty parent path, so no folder is made. A failed open can still return
// a handle, and it is closed here. If Migrate fails, the new store is destroyed, which closes the
// connection.
Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = MakeDirs(dir.string()); !r) return Fail(Error::Wrap("store: open " + path, r.error()));
  }
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, "open " + path);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  auto store = std::make_unique<SqliteStore>(db);
  if (auto r = store->Migrate(); !r) return Fail(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace qv::store
