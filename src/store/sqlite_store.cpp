/*
 * Implements Store on one SQLite connection. OpenSqlite creates the folder, opens the file in
 * serialized mode and runs Migrate before handing the store out. Every method then takes mu_,
 * prepares a Statement, binds its parameters, steps it and maps the SQLite result code to a
 * Result. Device IDs come from RandomDeviceId, and CreateDevice retries when the primary key
 * rejects one that is already taken.
 */
#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "store/store.h"

namespace qv::store {
namespace {

// How many IDs CreateDevice draws before giving up when each one is already taken.
constexpr int kIdAttempts = 16;

Error SqliteError(sqlite3* db, std::string_view what) {
  return Error::Format("store: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// One prepared statement, finalised on every way out.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and ok() false; callers must check ok() before binding, and
  // finalising a null statement does nothing.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return ok_; }
  // Parameter indices start at 1 and match the ?N placeholders. SQLITE_TRANSIENT makes SQLite copy
  // the text, so the view may go out of scope before Step.
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  int Step() { return sqlite3_step(stmt_); }
  std::string Text(int col) const {
    // The text is fetched before its byte count, as SQLite requires; a NULL column yields an empty
    // string.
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
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  Result<void> Migrate() {
    // WAL mode and a 5000 ms busy timeout apply to this connection. CREATE IF NOT EXISTS means
    // reopening an existing file keeps its rows.
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA busy_timeout=5000;"
        "CREATE TABLE IF NOT EXISTS devices ("
        "  id TEXT PRIMARY KEY,"
        "  name TEXT NOT NULL,"
        "  created INTEGER NOT NULL,"
        "  last_seen INTEGER NOT NULL);";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(SqliteError(db_, "migrate"));
    return {};
  }

  Result<Device> CreateDevice(std::string_view name, int64_t now) override {
    std::lock_guard lock(mu_);
    // Each attempt prepares a fresh statement, so no bindings or step state carry over from a
    // rejected ID.
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
      auto id = RandomDeviceId();
      if (!id) return Fail(Error::Wrap("store: create device", id.error()));
      Statement insert(db_, "INSERT INTO devices (id, name, created, last_seen) VALUES (?1, ?2, ?3, ?3)");
      if (!insert.ok()) return Fail(SqliteError(db_, "create device"));
      insert.Bind(1, *id);
      insert.Bind(2, name);
      insert.Bind(3, now);
      int rc = insert.Step();
      // Binding ?3 twice makes created and last_seen the same value, so the returned Device
      // matches the stored row.
      if (rc == SQLITE_DONE) return Device{*id, std::string(name), now, now};
      // A taken ID violates the primary key; draw another.
      if (rc != SQLITE_CONSTRAINT) return Fail(SqliteError(db_, "create device"));
    }
    return Fail("store: create device: no free device ID found");
  }

  Result<std::optional<Device>> FindDevice(std::string_view id) override {
    std::lock_guard lock(mu_);
    Statement query(db_, "SELECT id, name, created, last_seen FROM devices WHERE id = ?1");
    if (!query.ok()) return Fail(SqliteError(db_, "find device"));
    query.Bind(1, id);
    int rc = query.Step();
    // No row for the ID means the device is unknown; this is not an error.
    if (rc == SQLITE_DONE) return std::optional<Device>();
    if (rc != SQLITE_ROW) return Fail(SqliteError(db_, "find device"));
    return std::optional<Device>(Device{query.Text(0), query.Text(1), query.Int(2), query.Int(3)});
  }

  Result<void> TouchDevice(std::string_view id, std::string_view name, int64_t now) override {
    std::lock_guard lock(mu_);
    Statement update(db_, "UPDATE devices SET name = ?2, last_seen = ?3 WHERE id = ?1");
    if (!update.ok()) return Fail(SqliteError(db_, "touch device"));
    update.Bind(1, id);
    update.Bind(2, name);
    update.Bind(3, now);
    // An unknown ID updates no rows and still ends in SQLITE_DONE, so it succeeds silently.
    if (update.Step() != SQLITE_DONE) return Fail(SqliteError(db_, "touch device"));
    return {};
  }

 private:
  std::mutex mu_;  // one connection, used by one caller at a time
  sqlite3* db_;
};

}  // namespace

Result<std::string> RandomDeviceId() {
  // Rejection sampling keeps every ID equally likely.
  constexpr uint64_t kRange = 1'000'000'000;
  // The largest multiple of 10^9 that fits in 64 bits. Values at or above it are drawn again, so
  // that v % kRange is uniform.
  constexpr uint64_t kLimit = (UINT64_MAX / kRange) * kRange;
  for (;;) {
    auto bytes = RandomBytes(8);
    if (!bytes) return Fail(bytes.error());
    uint64_t v = 0;
    // The 8 bytes are packed into one integer, most significant byte first.
    for (uint8_t b : *bytes) v = (v << 8) | b;
    if (v >= kLimit) continue;
    std::string id = std::to_string(v % kRange);
    // Left-pads with zeros to exactly 9 digits, so 42 becomes "000000042".
    return std::string(9 - id.size(), '0') + id;
  }
}

Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = MakeDirs(dir.string()); !r) return Fail(Error::Wrap("store: open " + path, r.error()));
  }
  sqlite3* db = nullptr;
  // FULLMUTEX puts the connection in serialized mode; CREATE makes the file when it is missing.
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before closing, because SQLite may hand back a handle even when the open
    // fails. With no handle at all, SqliteError reports out of memory.
    Error err = SqliteError(db, "open " + path);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  auto store = std::make_unique<SqliteStore>(db);
  if (auto r = store->Migrate(); !r) return Fail(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace qv::store
