#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "host/relay_host.h"
#include "support/xvfb.h"

namespace qv::bench {

// A private X server of `width` × `height` that DISPLAY names from now on,
// for the hosts that capture and inject on it. Exits the program with a
// message when it cannot start.
std::unique_ptr<test::Xvfb> StartDisplay(int width, int height);

// The relay host of this process, registered with the service its options
// name, until it is destroyed.
class RelayHost {
 public:
  // Fails when the service has not confirmed a registration within `limit`.
  static Result<std::unique_ptr<RelayHost>> Start(host::RelayOptions options, host::RelayEnvironment env = {},
                                                  std::chrono::seconds limit = std::chrono::seconds(10));
  ~RelayHost();

  const std::string& device_id() const { return device_id_; }
  const std::string& password() const { return password_; }

 private:
  RelayHost() = default;
  std::pair<Context, Context::CancelFunc> ctx_ = Context::WithCancel(Context::Background());
  std::string device_id_, password_;
  std::thread thread_;
};

}  // namespace qv::bench
