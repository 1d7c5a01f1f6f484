#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::log {

// The process-wide logger. Each line reads
// "YYYY/MM/DD HH:MM:SS qvagent message" in local time. Output goes to
// standard error until redirected; writes are serialised.
void SetOutput(std::FILE* out);
// The program name each line carries ("qvagent" until set).
void SetProgram(std::string_view name);
// Hands each finished line (with its line feed) to `sink` instead; for tests.
void SetSink(std::function<void(std::string_view line)> sink);

void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// The line as it would be written for `message` at the given Unix time.
std::string FormatLine(std::time_t when, std::string_view message);

}  // namespace qv::log
