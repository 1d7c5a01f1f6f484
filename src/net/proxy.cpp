/*
 * Picks a forward proxy for outgoing connections from environment variables, skipping it for hosts
 * on the no_proxy list, and turns the proxy URL into a host, a port and a Basic authorization
 * value. ProxyFromEnvironment reads each variable's lowercase name before its uppercase one, asks
 * NoProxyMatches about the target host, then parses the URL. NoProxyMatches compares an IP host
 * only with IP or CIDR entries, and a name only with whole domain suffixes.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"

namespace qv::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}


std::string_view Unbracket(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// An IPv4 or IPv6 address as bytes (4 or 16 of them), or nothing for a name.
std::optional<std::array<uint8_t, 16>> ParseIp(std::string_view text, int& bits) {
  // An IPv4 address fills only the first four bytes and sets `bits` to 32; IPv6 sets 128.
  std::string s(text);
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    bits = 32;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    bits = 128;
    return out;
  }
  return std::nullopt;
}

bool IpEntryMatches(std::string_view entry, const std::array<uint8_t, 16>& host, int host_bits) {
  std::string_view address = entry;
  int prefix = -1;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    const std::string digits(entry.substr(slash + 1));
    // A malformed prefix makes the entry not match rather than fail, and at most three digits
    // keeps stoi in range.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    prefix = std::stoi(digits);
  }
  int bits = 0;
  auto net = ParseIp(Unbracket(address), bits);
  if (!net || bits != host_bits) return false;
  // No slash, or a prefix wider than the family, compares every bit.
  if (prefix < 0 || prefix > bits) prefix = bits;
  const int whole = prefix / 8;
  if (std::memcmp(net->data(), host.data(), whole) != 0) return false;
  if (const int rest = prefix % 8; rest != 0) {
    // For /20, whole is 2 and rest is 4, so the mask 0xf0 compares the top four bits of the third
    // byte.
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((net->at(whole) & mask) != (host.at(whole) & mask)) return false;
  }
  return true;
}

// An empty value counts as unset, so the uppercase name is tried next.
const char* FirstSet(const EnvLookup& getenv, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

}  // namespace

std::string Proxy::Address() const {
  // An IPv6 literal is bracketed so the port's colon stays unambiguous, as in "[::1]:8080".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_text) {
  // A lone "*" bypasses the proxy for every host.
  if (TrimSpace(no_proxy) == "*") return true;
  std::string host = Lower(Unbracket(host_text));
  // A trailing dot is dropped, so "example.com." matches the entry "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  int host_bits = 0;
  const auto host_ip = ParseIp(host, host_bits);

  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string entry = Lower(TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    // An IP host skips name entries entirely.
    if (host_ip) {
      if (!entry.empty() && IpEntryMatches(entry, *host_ip, host_bits)) return true;
      continue;
    }
    // Entries ".example.com" and "example.com" both match that host and its subdomains.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The dot boundary keeps "badexample.com" from matching "example.com".
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> ProxyFromEnvironment(bool tls, std::string_view host, const EnvLookup& getenv) {
  const char* setting =
      tls ? FirstSet(getenv, "https_proxy", "HTTPS_PROXY") : FirstSet(getenv, "http_proxy", "HTTP_PROXY");
  if (setting == nullptr) return std::optional<Proxy>();
  if (const char* no_proxy = FirstSet(getenv, "no_proxy", "NO_PROXY"); no_proxy && NoProxyMatches(no_proxy, host)) {
    return std::optional<Proxy>();
  }
  std::string text = setting;
  // A bare "host:port" setting is read as an http URL.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = ParseUrl(text);
  // The setting may hold credentials, so no error repeats it.
  if (!url) return Fail("proxy: invalid proxy URL in the environment");
  if (Lower(url->scheme) != "http")
    return Fail(Error::Format("proxy: unsupported proxy scheme {}", Quote(url->scheme)));
  if (url->host.empty()) return Fail("proxy: proxy URL has no host");
  // A URL without a port gets 1080.
  Proxy proxy{.host = url->host, .port = url->port.empty() ? "1080" : url->port};
  if (url->has_userinfo) {
    const std::string_view info = url->userinfo;
    const auto colon = info.find(':');
    // Without a colon the whole userinfo is the user and the password is empty.
    const std::string user = PercentDecode(info.substr(0, colon));
    const std::string password = colon == std::string_view::npos ? "" : PercentDecode(info.substr(colon + 1));
    proxy.authorization = "Basic " + Base64Encode(AsBytes(user + ":" + password));
  }
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace qv::net
