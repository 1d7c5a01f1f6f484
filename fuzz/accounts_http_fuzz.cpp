// Requests to the relay service's account routes, served one after another
// by the routes over a fresh database, the way a browser would send them: a
// session cookie the service sets goes with the requests that follow. The
// input is a sequence of records (records.h): the tag's low four bits pick
// the route, bit 4 asks with GET instead of POST and bit 5 leaves out the
// header every POST needs; the bytes are the body. "@id" in a body stands for
// the ID of a device online with access password 12345678; the service runs
// with the development code 123456. Every answer but a redirect is a JSON
// object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "qvrelay/accounts/accounts.h"
#include "qvrelay/hub/hub.h"
#include "records.h"
#include "protocol/relay_messages.h"
#include "qvrelay/accounts/accounts_http.h"
#include "service.h"

namespace {

// The host whose device an account may add.
class HostLink : public qv::hub::Link {
 public:
  void SendText(std::string text) override {
    if (auto reply = qv::protocol::DecodeRegistrationReply(text)) device_id = reply->device_id;
  }
  void SendBinary(std::shared_ptr<const std::string>, std::size_t) override {}
  void Close(uint16_t, std::string_view) override {}
  const std::string& Address() const override { return address_; }

  std::string device_id;

 private:
  std::string address_ = "192.0.2.1";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Service service;
  qv::hub::Hub& hub = service.hub;
  auto host = std::make_shared<HostLink>();
  if (!hub.RegisterHost(host, qv::protocol::Encode(qv::protocol::Registration{.password = "12345678", .name = "pc"}))) {
    __builtin_trap();
  }
  qv::accounts::Accounts accounts(*service.store, hub, {.secret = "a secret for fuzzing only", .dev_code = "123456"},
                             nullptr, qv::fuzz::StillClock());
  qv::accounts::AccountRoutes routes(accounts, nullptr, {.client_address = [](const qv::net::HttpRequest& request) {
                                     return request.remote_address;
                                   }});

  const auto& paths = qv::accounts::AccountRoutes::Paths();
  std::string cookie;
  for (const auto& record : qv::fuzz::Records(data, size)) {
    qv::net::HttpRequest request;
    request.path = paths[(record.tag & 15) % paths.size()];
    request.target = request.path;
    request.method = record.tag & 16 ? "GET" : "POST";
    request.headers = {{"Host", "relay.example"}};
    if (!(record.tag & 32)) request.headers.emplace_back("X-QV-CSRF", "1");
    if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    request.body = qv::fuzz::WithId(record.bytes, host->device_id);
    request.remote_address = "192.0.2.9";

    const qv::net::HttpResponse response = routes.Serve(request);
    if (response.status != 302) {
      auto body = qv::ParseJson(response.body);
      if (!body || !body->is_object()) __builtin_trap();
    }
    for (const auto& [name, value] : response.headers) {
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    }
  }
  return 0;
}
