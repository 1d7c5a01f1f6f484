#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

using Json = nlohmann::json;

// Parses JSON text without letting an exception escape; the error carries the
// parser's message.
Result<Json> ParseJson(std::string_view text);

// Reads the member `key` of the object `obj` into `out`, as the records of
// our messages and files are decoded: an absent or null member leaves `out`
// as it is, and a member of another type, a fraction or a number out of the
// type's range is an error such as "fps is not a 32-bit integer".
Result<void> ReadField(const Json& obj, std::string_view key, std::string& out);
Result<void> ReadField(const Json& obj, std::string_view key, bool& out);
Result<void> ReadField(const Json& obj, std::string_view key, double& out);
Result<void> ReadField(const Json& obj, std::string_view key, int64_t& out);
Result<void> ReadField(const Json& obj, std::string_view key, int32_t& out);
Result<void> ReadField(const Json& obj, std::string_view key, uint32_t& out);
Result<void> ReadField(const Json& obj, std::string_view key, uint16_t& out);
Result<void> ReadField(const Json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace qv
