#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The first value of `key` in a URL query or form body ("a=1&b=x%20y"),
// decoded (%XX, and "+" as a space); nothing when the key is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// `text` with everything but unreserved characters (RFC 3986) as %XX.
std::string QueryEscape(std::string_view text);

// "k1=v1&k2=v2" with keys and values escaped.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qv
