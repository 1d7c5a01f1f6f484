#include "account/cookie.h"

#include <charconv>

#include "base/text.h"

namespace qv::account {
namespace {


// The bytes a cookie value may hold, as browsers and Go's net/http accept
// them: printable ASCII without '"', ';' and '\'.
bool ValidValueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The seconds of a Max-Age attribute; a value that is not a plain integer,
// or has a leading zero, is ignored like a missing one.
std::optional<long long> ParseMaxAge(std::string_view value) {
  long long secs = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (secs != 0 && value.front() == '0') return std::nullopt;
  return secs;
}

}  // namespace

std::optional<std::string> TokenFromSetCookie(std::string_view header_value) {
  std::string_view rest = header_value;
  auto next_part = [&rest] {
    size_t semi = rest.find(';');
    std::string_view part = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    return part;
  };
  std::string_view pair = next_part();
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != kTokenCookie) return std::nullopt;
  std::string_view value = TrimSpace(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (char c : value) {
    if (!ValidValueByte(c)) return std::nullopt;
  }
  bool deleted = false;
  while (!rest.empty()) {
    std::string_view attr = next_part();
    size_t attr_eq = attr.find('=');
    if (attr_eq == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(attr.substr(0, attr_eq)), "Max-Age")) {
      if (auto secs = ParseMaxAge(TrimSpace(attr.substr(attr_eq + 1)))) deleted = *secs <= 0;
    }
  }
  if (deleted) return std::string();
  return std::string(value);
}

std::string TokenCookieHeader(std::string_view token) {
  std::string value;
  for (char c : token) {
    if (ValidValueByte(c)) value.push_back(c);
  }
  // A value with a space or comma travels quoted.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  return "Cookie: " + std::string(kTokenCookie) + "=" + value;
}

}  // namespace qv::account
