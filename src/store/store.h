#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::store {

// A device this service issued an ID to. Times are Unix seconds.
struct Device {
  std::string id;
  std::string name;
  int64_t created = 0;
  int64_t last_seen = 0;
};

// What the relay service keeps across restarts. Written so that a networked
// database can stand behind it for several relay nodes: every call is one
// self-contained operation, safe from any thread. Access passwords are never
// stored; they live in the hub's memory while their host is online.
class Store {
 public:
  virtual ~Store() = default;

  // Records a new device under a fresh 9-digit ID from the cryptographic
  // source that collides with no stored one, and returns it.
  virtual Result<Device> CreateDevice(std::string_view name, int64_t now) = 0;
  // The device with this ID, or nothing when this service never issued it.
  virtual Result<std::optional<Device>> FindDevice(std::string_view id) = 0;
  // Notes that the device is online now, under the name it announced.
  virtual Result<void> TouchDevice(std::string_view id, std::string_view name, int64_t now) = 0;
};

// The embedded store: one SQLite file, created with its folder when missing.
Result<std::unique_ptr<Store>> OpenSqlite(const std::string& path);

// A device ID: 9 decimal digits from the cryptographic source.
Result<std::string> RandomDeviceId();

}  // namespace qv::store
