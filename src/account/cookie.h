#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::account {

inline constexpr std::string_view kTokenCookie = "qv_token";

// The session token a Set-Cookie header value carries: nothing when it sets
// another cookie or is malformed, the value otherwise, and an empty value
// when its Max-Age is zero or negative (a deletion). Expires is not read.
std::optional<std::string> TokenFromSetCookie(std::string_view header_value);

// The Cookie header line that sends `token`, with bytes a cookie value cannot
// hold dropped so a stored value cannot add headers.
std::string TokenCookieHeader(std::string_view token);

}  // namespace qv::account
