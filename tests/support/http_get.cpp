/*
 * Runs one GET through the HTTP client and returns the status, the body and the Content-Type of
 * the last response head. A header callback sees each header line as it arrives. A failed request
 * comes back as an error wrapped with the URL.
 */
#include "support/http_get.h"

#include <cctype>
#include <chrono>

#include "httpclient/http_client.h"

namespace qv::test {

Result<HttpResult> HttpGet(const std::string& url, const std::vector<std::string>& headers) {
  HttpResult result;
  // The final head's Content-Type: each status line starts a new head.
  auto header = [&result](std::string_view line) {
    // A status line starts another head, such as after a redirect or an interim reply, so a type
    // kept from an earlier head is dropped here.
    if (line.starts_with("HTTP/")) result.content_type.clear();
    constexpr std::string_view kName = "content-type:";
    if (line.size() < kName.size()) return;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return;
    }
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    result.content_type = value;
  };
  auto response = httpclient::Perform(Context::Background(), {.url = url, .headers = headers},
                                      {.timeout = std::chrono::seconds(5), .no_proxy = "*"}, {.header = header});
  if (!response) return Fail(Error::Wrapf(response.error(), "GET {}", url));
  result.status = response->status;
  result.body = std::move(response->body);
  return result;
}

}  // namespace qv::test
