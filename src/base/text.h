#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qv {

// A duration as people read it: "0s", "250ms", "12.5ms", "1.5s", "1m30s".
// Sub-second values use the largest unit below a second that keeps an integer
// part; longer ones are hours, minutes and fractional seconds.
std::string FormatDuration(std::chrono::nanoseconds d);

// `text` in double quotes with C-style escapes for quotes, backslashes and
// control characters; printable UTF-8 stays as it is and invalid bytes become
// \xNN.
std::string Quote(std::string_view text);

// Decodes the UTF-8 sequence at the start of `s` (which must not be empty)
// into `rune`; returns its length in bytes, or 0 when it is invalid
// (overlong, a surrogate, beyond U+10FFFF or cut short).
int DecodeRune(std::string_view s, char32_t& rune);
// At most the first `max_runes` characters of `s`, each invalid UTF-8 byte
// replaced by U+FFFD, so the result is always valid UTF-8.
std::string CutRunes(std::string_view s, std::size_t max_runes);
// A name from elsewhere made fit for one line of a list: invalid UTF-8
// becomes U+FFFD, control characters and line breaks become spaces, the
// spaces around it go, and it is cut at a character boundary to at most
// `max_bytes` bytes.
std::string CleanLine(std::string_view s, std::size_t max_bytes);
// Appends `rune` (a Unicode scalar value) in UTF-8.
void AppendRune(std::string& out, char32_t rune);
// Appends `rune` in UTF-16: a surrogate pair beyond the Basic Multilingual Plane.
void AppendUtf16(std::u16string& out, char32_t rune);

// Equal ignoring ASCII case, as host names and header names compare.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the ASCII white space (space, tab, CR, LF, VT, FF) around it.
std::string_view TrimSpace(std::string_view s);

}  // namespace qv
