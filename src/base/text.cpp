/*
 * Text helpers built on a small UTF-8 codec: DecodeRune checks one sequence and AppendRune writes
 * one, while Quote, CutRunes and CleanLine loop over input with DecodeRune, falling back to a byte
 * escape or U+FFFD on invalid bytes. FormatDuration prints through FixedPoint, which trims a
 * scaled fraction.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cwctype>

namespace qv {
namespace {

// `v` scaled down by 10^digits, printed with the fraction's trailing zeros removed.
std::string FixedPoint(uint64_t v, int digits) {
  // Example: FixedPoint(1005000, 6) has scale 1000000, integer part "1" and fraction 5000, padded
  // to "005000" and trimmed to "005", giving "1.005".
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

}  // namespace

int DecodeRune(std::string_view s, char32_t& rune) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  // The lead byte sets the length; a continuation byte as lead, a lead of 0xF8 or above, or too
  // few bytes left all give 0.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c >= 0xF8 || s.size() < static_cast<size_t>(len)) return 0;
  // The lead keeps 7 − len payload bits: for C3 A9, r starts at 3 and becomes (3 << 6) | 0x29 =
  // U+00E9.
  char32_t r = c & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // The smallest value needing each length; anything below is overlong, such as C0 80 for U+0000.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negates without overflow: for the most negative int64, -(ns + 1) fits, and adding 1 in
  // unsigned gives its magnitude.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1'000'000'000) {
    if (u < 1'000) return sign + std::to_string(u) + "ns";
    if (u < 1'000'000) return sign + FixedPoint(u, 3) + "µs";
    return sign + FixedPoint(u, 6) + "ms";
  }
  // Example: 90 s gives 0 hours, 1 minute and 30 s left, printed "1m30s"; one hour prints
  // "1h0m0s", since minutes appear whenever hours do.
  uint64_t hours = u / 3'600'000'000'000ULL;
  u %= 3'600'000'000'000ULL;
  uint64_t minutes = u / 60'000'000'000ULL;
  u %= 60'000'000'000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + FixedPoint(u, 9) + "s";
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t r = 0;
    int n = DecodeRune(text, r);
    if (n == 0) {
      // An invalid byte is escaped alone and decoding resumes at the next byte, so valid text
      // after it is kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, n);
    text.remove_prefix(n);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += r > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r))
                        : fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t rune) {
  if (rune < 0x10000) {
    out += static_cast<char16_t>(rune);
    return;
  }
  // Example: U+1F600 minus 0x10000 is 0xF600, whose top ten bits 0x3D and low ten bits 0x200 give
  // D83D DE00.
  rune -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (rune >> 10));
  out += static_cast<char16_t>(0xDC00 + (rune & 0x3FF));
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string CutRunes(std::string_view s, std::size_t max_runes) {
  std::string out;
  for (std::size_t runes = 0; !s.empty() && runes < max_runes; ++runes) {
    char32_t rune = 0;
    int n = DecodeRune(s, rune);
    // An invalid byte counts as one character, so max_runes bounds output characters, not input
    // bytes.
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    AppendRune(out, rune);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

std::string CleanLine(std::string_view s, std::size_t max_bytes) {
  std::string out;
  while (!s.empty()) {
    char32_t rune = 0;
    int n = DecodeRune(s, rune);
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
    const bool control = rune < 0x20 || (rune >= 0x7f && rune < 0xa0) || rune == 0x2028 || rune == 0x2029;
    std::string piece;
    AppendRune(piece, control ? U' ' : rune);
    // Stops at the first character that would not fit whole, so the cut never splits a UTF-8
    // sequence.
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
  }
  // Trimming follows the cut, so leading spaces use up part of max_bytes and the result may be
  // shorter than the limit.
  return std::string(TrimSpace(out));
}

}  // namespace qv
