#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv::test {

struct HttpResult {
  long status = 0;
  std::string content_type;
  std::string body;
};

// A request through libcurl with a 5 s limit and no proxy; `headers` are
// "Name: value" lines that add to or replace curl's own.
Result<HttpResult> HttpGet(const std::string& url, const std::vector<std::string>& headers = {});

}  // namespace qv::test
