/*
 * Stands in for one relay connection in tests: it records every text and binary message the hub
 * sends plus the close code, and reports a fixed address. Tests read back what the hub did through
 * the public vectors, and Types and Last parse the recorded texts as JSON on demand.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "qvrelay/hub/hub.h"

namespace qv::hub {

// Records what the hub sends on one connection.
class FakeLink : public Link {
 public:
  explicit FakeLink(std::string address = "192.0.2.1") : address_(std::move(address)) {}
  void SendText(std::string text) override { texts.push_back(std::move(text)); }
  void SendBinary(std::shared_ptr<const std::string> data, std::size_t offset) override {
    // Keeps a copy of the bytes from offset onward.
    binaries.push_back(data->substr(offset));
  }
  // Only records the code; the link keeps accepting messages afterwards.
  void Close(uint16_t code, std::string_view) override { closed = code; }
  const std::string& Address() const override { return address_; }

  // The "type" of every text message, in order.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    // Every recorded text must parse as JSON for value() to succeed; one without "type" yields "".
    for (const auto& t : texts) out.push_back(ParseJson(t).value().value("type", ""));
    return out;
  }
  Json Last(std::string_view type) const {
    // Scans newest first and returns the most recent match, or an empty Json when none matches.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      Json j = ParseJson(*it).value();
      if (j.value("type", "") == type) return j;
    }
    return Json();
  }
  // Clears texts only; binaries and closed are kept.
  void Clear() { texts.clear(); }

  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  std::optional<uint16_t> closed;

 private:
  std::string address_;
};

}  // namespace qv::hub
