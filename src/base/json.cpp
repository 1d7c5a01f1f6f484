/*
 * Wraps JSON parsing so errors come back as results, and refuses text nested too deeply before the
 * parser sees it. The ReadField overloads copy one optional member of an object into a typed
 * variable. Each looks the member up through Member, leaves the variable alone when the member is
 * absent or null, and writes it only after the type check passes. The integer overloads share
 * ReadInt, which also checks the range of the target type.
 */
#include "base/json.h"

#include <algorithm>
#include <limits>

namespace qv {
namespace {

Error NotA(std::string_view key, std::string_view what) { return Error::Format("{} is not {}", key, what); }

// The member to read, or null when it is absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

template <typename Int>
Result<void> ReadInt(const Json& obj, std::string_view key, Int& out, std::string_view what) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  using Limits = std::numeric_limits<Int>;
  // The unsigned branch comes first because nlohmann stores non-negative integers as unsigned.
  // Fractions match neither branch and are errors.
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    // For example, 70000 read into a uint16_t exceeds 65535 and yields "key is not a 16-bit
    // unsigned integer".
    if (n <= static_cast<uint64_t>(Limits::max())) {
      out = static_cast<Int>(n);
      return {};
    }
  } else if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    // A negative value read into an unsigned type fails here, because the type's minimum is 0.
    if (n >= static_cast<int64_t>(Limits::min()) && n <= static_cast<int64_t>(Limits::max())) {
      out = static_cast<Int>(n);
      return {};
    }
  }
  return Fail(NotA(key, what));
}

// No record of ours nests deeper; deeper text is refused.
constexpr std::size_t kJsonMaxDepth = 64;

// How deeply arrays and objects nest, counted without parsing: the parser
// recurses and allocates per level, so a message of nested brackets must be
// refused before it reaches it.
std::size_t NestingDepth(std::string_view text, std::size_t limit) {
  // Brackets inside strings are skipped, including those after an escaped quote, so {"a":"[["} has
  // depth 1. A closer at depth 0 is ignored and left for the parser to reject.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Stops counting once the limit is passed, so a huge nested message is not scanned to its
      // end.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  // 64 nested levels reach the parser; 65 are refused.
  if (NestingDepth(text, kJsonMaxDepth) > kJsonMaxDepth) {
    return Fail(Error::Format("JSON nested deeper than {} levels", kJsonMaxDepth));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

Result<void> ReadField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(NotA(key, "a string"));
  out = v->get<std::string>();
  return {};
}

Result<void> ReadField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(NotA(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

Result<void> ReadField(const Json& obj, std::string_view key, double& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_number()) return Fail(NotA(key, "a number"));
  out = v->get<double>();
  return {};
}

Result<void> ReadField(const Json& obj, std::string_view key, int64_t& out) {
  return ReadInt(obj, key, out, "a 64-bit integer");
}

Result<void> ReadField(const Json& obj, std::string_view key, int32_t& out) {
  return ReadInt(obj, key, out, "a 32-bit integer");
}

Result<void> ReadField(const Json& obj, std::string_view key, uint32_t& out) {
  return ReadInt(obj, key, out, "a 32-bit unsigned integer");
}

Result<void> ReadField(const Json& obj, std::string_view key, uint16_t& out) {
  return ReadInt(obj, key, out, "a 16-bit unsigned integer");
}

Result<void> ReadField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Fail(NotA(key, "a list of strings"));
  // Items are gathered apart from `out`, so ["a", 1] leaves `out` unchanged.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return Fail(NotA(key, "a list of strings"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

}  // namespace qv
