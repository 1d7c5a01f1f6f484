#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

using Json = nlohmann::json;

// Parses JSON text without letting an exception escape; the error carries the
// parser's message.
Result<Json> ParseJson(std::string_view text);

}  // namespace qv
