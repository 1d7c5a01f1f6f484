/*
 * Parses URLs with uriparser, copying each text range it reports into a Url field, and splits
 * host:port strings by hand; PercentDecode also goes through uriparser.
 */
#include "base/url.h"

#include <uriparser/Uri.h>

namespace qv {
namespace {

// An absent component has null ends and becomes an empty string.
std::string Text(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return std::string(r.first, r.afterLast);
}

}  // namespace

std::string Url::HostPort() const {
  std::string out = host_is_ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  std::string copy(text);
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriA(&uri, copy.c_str(), &error_pos) != URI_SUCCESS) {
    return Fail("invalid URL " + copy);
  }
  Url u;
  u.scheme = Text(uri.scheme);
  // Presence is judged by the range start, not its length.
  u.has_userinfo = uri.userInfo.first != nullptr;
  u.userinfo = Text(uri.userInfo);
  u.host = Text(uri.hostText);
  u.host_is_ipv6 = uri.hostData.ip6 != nullptr;
  // uriparser marks an authority by a non-null host range, even an empty one.
  u.has_authority = uri.hostText.first != nullptr;
  u.port = Text(uri.portText);
  if (uri.absolutePath || (u.has_authority && uri.pathHead != nullptr)) u.path.push_back('/');
  for (UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
    u.path += Text(seg->text);
    if (seg->next != nullptr) u.path += "/";
  }
  u.query = Text(uri.query);
  u.fragment = Text(uri.fragment);
  uriFreeUriMembersA(&uri);
  return u;
}

std::string PercentDecode(std::string_view text) {
  std::string copy(text);
  // Unescaping only shortens the text; '+' stays as it is, as in a URL's user information.
  const char* end = uriUnescapeInPlaceExA(copy.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  copy.resize(static_cast<size_t>(end - copy.data()));
  return copy;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    // The host ends at "]:", so "[::1]:80" gives "::1" and "80", and "[::1]" alone is an error.
    auto close = address.find("]:");
    if (close == std::string_view::npos) return Fail(Error::Format("{}: missing port", address));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits, so "h:80" gives "h" and "80"; "h:" gives an empty port rather than an
    // error.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(Error::Format("{}: missing port", address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace qv
