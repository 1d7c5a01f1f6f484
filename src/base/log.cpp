/*
 * Keeps the process-wide logger state in a single heap Logger guarded by its mutex. The setters
 * change the FILE, the test sink and the program name. Line formats outside the lock, then writes
 * to the sink when one is set, otherwise to the FILE.
 */
#include "base/log.h"

#include <ctime>
#include <mutex>

namespace qv::log {
namespace {

struct Logger {
  std::mutex mu;
  std::FILE* out = stderr;
  std::function<void(std::string_view)> sink;
  std::string program = "qvagent";
};

Logger& Get() {
  // Never destroyed: threads that run until the process ends may log during
  // static destruction at exit.
  static auto* logger = new Logger;
  return *logger;
}

}  // namespace

void SetOutput(std::FILE* out) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.out = out;
  // Clears any sink so the FILE takes effect again.
  l.sink = nullptr;
}

void SetSink(std::function<void(std::string_view)> sink) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
}

void SetProgram(std::string_view name) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.program = std::string(name);
}

std::string FormatLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  std::string program;
  {
    Logger& l = Get();
    std::lock_guard lock(l.mu);
    // The name is copied and the lock is released before formatting, because Line calls FormatLine
    // before taking the same non-recursive lock.
    program = l.program;
  }
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, program, message);
  // A newline is added only when missing, so "done\n" is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Line(std::string_view message) {
  std::string line = FormatLine(std::time(nullptr), message);
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  if (l.sink) {
    l.sink(line);
    return;
  }
  // A null output drops lines.
  if (l.out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), l.out);
  std::fflush(l.out);
}

}  // namespace qv::log
