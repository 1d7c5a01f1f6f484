// The qvrelay program as an operator runs it: TLS from PEM files that are
// replaced and reloaded on SIGHUP, and a clean stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "net/websocket.h"
#include "protocol/relay_messages.h"
#include "support/child_process.h"
#include "support/http_get.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qv::qvrelay {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::KeyPair;
using test::TestCa;

constexpr auto kWait = 20s;

class QvrelayProgramTest : public ::testing::Test {
 protected:
  std::string CertPath() const { return dir_ / "cert.pem"; }
  std::string KeyPath() const { return dir_ / "key.pem"; }

  void WriteCertificate(const KeyPair& pair) {
    ASSERT_TRUE(WriteFileAtomic(CertPath(), pair.cert_pem, ".cert-", ".tmp"));
    ASSERT_TRUE(WriteFileAtomic(KeyPath(), pair.key_pem, ".key-", ".tmp"));
  }

  Result<std::unique_ptr<ChildProcess>> StartRelay(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-addr", "127.0.0.1:0", "-db", dir_ / "relay.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess::Start(QVRELAY_PATH, args);
  }

  // The port from the "listening on 127.0.0.1:PORT" line.
  static std::string PortOf(const std::string& line) { return line.substr(line.rfind(':') + 1); }

  static Result<std::shared_ptr<net::Connection>> DialTls(const std::string& port, const std::string& ca) {
    net::DialOptions options;
    options.extra_root_certificates = ca;
    options.handshake_timeout = 10s;
    return net::Dial(Context::Background(), "wss://localhost:" + port + "/ws/agent", options);
  }

  // Registers a host over `conn` and expects the service's answer.
  static void ExpectRegistered(net::Connection& conn) {
    ASSERT_TRUE(conn.SendText(protocol::Encode(protocol::Registration{.password = "13572468", .name = "tls pc"})));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(ParseJson(reply->data).value_or(Json()).value("type", ""), "registered") << reply->data;
  }

  test::TempDir dir_;
};

TEST_F(QvrelayProgramTest, ServesTlsReloadsItOnHangupAndStopsWith1001) {
  const TestCa old_ca("old relay ca");
  const TestCa new_ca("new relay ca");
  WriteCertificate(old_ca.Issue("DNS:localhost,IP:127.0.0.1"));
  auto relay = StartRelay({"-tls-cert", CertPath(), "-tls-key", KeyPath()});
  ASSERT_TRUE(relay) << relay.error().message();
  auto listening = (*relay)->WaitForLine("listening on", kWait);
  ASSERT_TRUE(listening) << listening.error().message();
  const std::string port = PortOf(*listening);

  auto host = DialTls(port, old_ca.cert_pem());
  ASSERT_TRUE(host) << host.error().message();
  ExpectRegistered(**host);

  WriteCertificate(new_ca.Issue("DNS:localhost,IP:127.0.0.1"));
  (*relay)->Signal(SIGHUP);
  auto reloaded = (*relay)->WaitForLine("certificate reloaded", kWait);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_FALSE(DialTls(port, old_ca.cert_pem())) << "the replaced certificate is still served";
  auto renewed = DialTls(port, new_ca.cert_pem());
  ASSERT_TRUE(renewed) << renewed.error().message();
  ExpectRegistered(**renewed);

  // A broken key on the next reload is reported and the good pair stays.
  ASSERT_TRUE(WriteFileAtomic(KeyPath(), "not a key", ".key-", ".tmp"));
  (*relay)->Signal(SIGHUP);
  auto refused = (*relay)->WaitForLine("reload certificate:", kWait);
  ASSERT_TRUE(refused) << refused.error().message();
  auto still = DialTls(port, new_ca.cert_pem());
  ASSERT_TRUE(still) << still.error().message();

  // Connections made before the reload kept their session; on SIGTERM every
  // client hears 1001 and the program ends cleanly.
  (*relay)->Signal(SIGTERM);
  for (auto* conn : {host->get(), renewed->get()}) {
    auto end = conn->Read();
    ASSERT_FALSE(end);
    EXPECT_EQ(conn->PeerCloseCode(), 1001) << end.error().message();
  }
  auto status = (*relay)->Wait(kWait);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
}

TEST_F(QvrelayProgramTest, RefusesToStartWithoutAUsableCertificate) {
  const TestCa ca("relay ca");
  WriteCertificate(ca.Issue("DNS:localhost"));
  const struct Case {
    std::vector<std::string> flags;
    std::string says;
  } cases[] = {
      {{"-tls-cert", CertPath()}, "give both -tls-cert and -tls-key"},
      {{"-tls-cert", CertPath(), "-tls-key", dir_ / "missing.pem"}, "read -tls-key"},
      {{"-tls-cert", KeyPath(), "-tls-key", KeyPath()}, "certificate"},
  };
  for (const auto& c : cases) {
    auto relay = StartRelay(c.flags);
    ASSERT_TRUE(relay) << relay.error().message();
    auto line = (*relay)->WaitForLine(c.says, kWait);
    EXPECT_TRUE(line) << line.error().message();
    auto status = (*relay)->Wait(kWait);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 1) << c.says;
  }
}

// Out of file descriptors, the service waits for some to be freed and goes
// on accepting instead of ending.
TEST_F(QvrelayProgramTest, KeepsServingAfterRunningOutOfDescriptors) {
  auto relay = ChildProcess::Start("/usr/bin/prlimit", {"--nofile=64", QVRELAY_PATH, "-addr", "127.0.0.1:0", "-db",
                                                        dir_ / "relay.db", "-max-conns-per-addr", "0"});
  ASSERT_TRUE(relay) << relay.error().message();
  auto listening = (*relay)->WaitForLine("listening on", kWait);
  ASSERT_TRUE(listening) << listening.error().message();
  const std::string port = PortOf(*listening);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connect_one = [&addr] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // A request and a connection closed unused first: UBSan checks a type's
  // first virtual call through a pipe, which cannot be made with no
  // descriptor free, so the paths used while none is are taken once before.
  ASSERT_TRUE(test::HttpGet("http://127.0.0.1:" + port + "/healthz"));
  {
    // Closed on our side; the service's close of its end shows it took
    // that path.
    const int unused = connect_one();
    shutdown(unused, SHUT_WR);
    timeval limit{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), .tv_usec = 0};
    setsockopt(unused, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_EQ(read(unused, &byte, 1), 0) << "the service kept the unused connection open";
    close(unused);
  }

  // More connections than it has descriptors; each waits for its request.
  std::vector<int> sockets;
  for (int i = 0; i < 100; ++i) sockets.push_back(connect_one());
  auto exhausted = (*relay)->WaitForLine("http accept: too many open files", kWait);
  for (int fd : sockets) close(fd);
  ASSERT_TRUE(exhausted) << exhausted.error().message();

  // The connections left in the backlog are accepted once descriptors are
  // free again, which the service logs; then it answers.
  auto again = (*relay)->WaitForLine("http accept: accepting again", kWait);
  ASSERT_TRUE(again) << again.error().message();
  auto health = test::HttpGet("http://127.0.0.1:" + port + "/healthz");
  ASSERT_TRUE(health) << "no answer after the descriptors were freed: " << health.error().message();
  EXPECT_EQ(health->status, 200);

  (*relay)->Signal(SIGTERM);
  auto status = (*relay)->Wait(kWait);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace qv::qvrelay
