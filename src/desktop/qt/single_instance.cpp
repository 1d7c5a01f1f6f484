/*
 * Keeps one window application per user. A later launch calls ActivateExisting, which connects to
 * a Unix socket, sends a raise request and waits briefly for any reply. The running instance's
 * InstanceServer listens on that socket through Qt, calls raise on the window thread and answers
 * before disconnecting.
 */
#include "desktop/qt/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <cstdlib>
#include <cstring>

namespace qv::desktop {
namespace {

constexpr char kRequest[] = "raise\n";
constexpr int kAnswerTimeoutMs = 2000;

}  // namespace

std::string InstanceSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset. The fallback keys the socket in /tmp by user id.
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/quvela.instance";
  return "/tmp/quvela-" + std::to_string(getuid()) + ".instance";
}

bool ActivateExisting() {
  const std::string path = InstanceSocketPath();
  sockaddr_un addr{};
  // sun_path must also hold the terminating zero that the memcpy below copies, so a path of that
  // length or longer gives up.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  // MSG_NOSIGNAL keeps a peer that has already closed from ending this process with SIGPIPE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kRequest) - 1)) {
    pollfd p{fd, POLLIN, 0};
    char reply[8];
    // True only when some reply byte arrives within 2 s. The reply's content is not checked, and a
    // refused connection or timeout gives false.
    answered = poll(&p, 1, kAnswerTimeoutMs) == 1 && recv(fd, reply, sizeof(reply), 0) > 0;
  }
  close(fd);
  return answered;
}

std::unique_ptr<InstanceServer> InstanceServer::Listen(std::function<void()> raise) {
  const QString path = QString::fromStdString(InstanceSocketPath());
  // Nobody answered ActivateExisting, so a socket file left there is stale.
  QLocalServer::removeServer(path);
  auto* server = new QLocalServer();
  // Only the same user may connect to the socket.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path)) {
    delete server;
    return nullptr;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server, raise] {
    // Drains every pending connection, since one signal can stand for several.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, raise] {
        // Anything read that does not contain "raise" is ignored, and that socket stays open.
        if (!socket->readAll().contains("raise")) return;
        raise();
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
      });
    }
  });
  return std::unique_ptr<InstanceServer>(new InstanceServer(server));
}

InstanceServer::~InstanceServer() { delete server_; }

}  // namespace qv::desktop
