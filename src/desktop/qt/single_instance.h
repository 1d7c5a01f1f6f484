#pragma once

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace qv::desktop {

// Where the running window application listens for later launches: a
// socket in the user's runtime folder.
std::string InstanceSocketPath();

// Asks a running instance to raise its main window; true when one answered.
bool ActivateExisting();

// The running instance's end: calls `raise` on the window thread for each
// later launch. Needs the Qt application.
class InstanceServer {
 public:
  static std::unique_ptr<InstanceServer> Listen(std::function<void()> raise);
  ~InstanceServer();

 private:
  explicit InstanceServer(QLocalServer* server) : server_(server) {}
  QLocalServer* server_;
};

}  // namespace qv::desktop
