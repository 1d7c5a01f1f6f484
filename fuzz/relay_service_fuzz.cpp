// What hosts and viewers send the relay service, handed to its hub the way
// the service's connections hand it over: a host's first text registers it,
// a viewer's first text joins, later texts and the host's frames are
// forwarded, and a connection the hub closes is gone. The input is a
// sequence of records (records.h); the tag's low three bits pick the sender:
//   0 host text, 1 host binary, 2 host binary under the current session's
//   lease, 3 viewer A text, 4 viewer B text, 5 viewer A leaves, 6 viewer B
//   leaves, 7 host leaves.
// "@id" in a text stands for the device ID the service issued, and tag 2
// writes the lease the host was given over the frame's, as a real host would.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "base/encoding.h"
#include "qvrelay/hub/hub.h"
#include "records.h"
#include "protocol/frame.h"
#include "protocol/relay_messages.h"
#include "service.h"

namespace {

class Link : public qv::hub::Link {
 public:
  explicit Link(std::string address) : address_(std::move(address)) {}

  void SendText(std::string text) override {
    // What a host learns from the service: its device ID and its session.
    if (auto reply = qv::protocol::DecodeRegistrationReply(text)) device_id = reply->device_id;
    if (auto envelope = qv::protocol::DecodeEnvelope(text)) {
      if (auto* join = std::get_if<qv::protocol::ViewerJoin>(&*envelope)) session_id = join->session_id;
      if (std::holds_alternative<qv::protocol::ViewerGone>(*envelope)) session_id.clear();
    }
  }
  void SendBinary(std::shared_ptr<const std::string> data, std::size_t offset) override {
    if (!data || offset > data->size()) __builtin_trap();
  }
  void Close(uint16_t, std::string_view) override { closing = true; }
  const std::string& Address() const override { return address_; }

  bool closing = false;  // the hub closed it; the service then reports it gone
  bool gone = false;
  bool paired = false;  // registered or joined
  std::string device_id;
  std::string session_id;

 private:
  std::string address_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Service service;
  qv::hub::Hub& hub = service.hub;
  auto host = std::make_shared<Link>("192.0.2.1");
  std::shared_ptr<Link> viewers[] = {std::make_shared<Link>("192.0.2.2"), std::make_shared<Link>("192.0.2.3")};

  auto leave_host = [&] {
    host->gone = true;
    hub.HostClosed(*host);
  };
  auto leave_viewer = [&](Link& viewer) {
    viewer.gone = true;
    hub.ViewerClosed(viewer);
  };

  for (const auto& record : qv::fuzz::Records(data, size)) {
    const int sender = record.tag & 7;
    if (sender <= 2) {
      if (host->gone) continue;
      if (sender == 0 && !host->paired) {
        host->paired = hub.RegisterHost(host, record.bytes);
      } else if (sender == 0) {
        hub.HostText(*host, std::string(record.bytes));
      } else if (host->paired) {
        auto frame = std::make_shared<std::string>(record.bytes);
        if (sender == 2 && frame->size() >= qv::protocol::kWrapperSize) {
          auto lease = qv::HexDecode(host->session_id);
          if (lease && lease->size() == qv::protocol::kLeaseSize) {
            std::memcpy(frame->data() + qv::protocol::kFrameTag.size(), lease->data(), lease->size());
          }
        }
        hub.HostBinary(*host, std::move(frame));
      }
    } else if (sender <= 4) {
      Link& viewer = *viewers[sender - 3];
      if (viewer.gone) continue;
      const std::string text = qv::fuzz::WithId(record.bytes, host->device_id);
      if (!viewer.paired) {
        viewer.paired = hub.JoinViewer(viewers[sender - 3], text);
      } else {
        hub.ViewerText(viewer, text);
      }
    } else if (sender <= 6) {
      if (!viewers[sender - 5]->gone) leave_viewer(*viewers[sender - 5]);
    } else if (!host->gone) {
      leave_host();
    }
    // A connection the hub closed reports its end afterwards, as the
    // service's close handler would.
    if (host->closing && !host->gone) leave_host();
    for (auto& viewer : viewers) {
      if (viewer->closing && !viewer->gone) leave_viewer(*viewer);
    }
  }
  return 0;
}
