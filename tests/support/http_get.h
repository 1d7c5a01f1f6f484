#pragma once

#include <string>

#include "base/error.h"

namespace qv::test {

struct HttpResult {
  long status = 0;
  std::string content_type;
  std::string body;
};

// A GET through libcurl with a 5 s limit and no proxy.
Result<HttpResult> HttpGet(const std::string& url);

}  // namespace qv::test
