#pragma once

// An input that plays a whole exchange: a sequence of records, each a tag
// byte, a big-endian 16-bit length and that many bytes (fewer at the end of
// the input). The tag says who sends what; the bytes are what they send.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

struct Record {
  uint8_t tag = 0;
  std::string_view bytes;
};

inline std::vector<Record> Records(const uint8_t* data, size_t size) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t tag = data[at];
    const size_t len = size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    const size_t take = len < size - at ? len : size - at;
    out.push_back({tag, std::string_view(reinterpret_cast<const char*>(data + at), take)});
    at += take;
  }
  return out;
}

// `text` with every "@id" replaced by `id`: a fuzzer cannot guess the random
// ID the service issued in this run, so inputs name it by that mark.
inline std::string WithId(std::string_view text, std::string_view id) {
  std::string out;
  for (size_t at = 0;;) {
    const size_t mark = text.find("@id", at);
    out.append(text.substr(at, mark - at));
    if (mark == std::string_view::npos) return out;
    out.append(id);
    at = mark + 3;
  }
}

}  // namespace qv::fuzz
