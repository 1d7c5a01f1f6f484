/*
 * Reports a thread-checker violation in debug builds: prints the calling function and its source
 * position to stderr, then aborts.
 */
#include "base/thread_checker.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

#ifndef NDEBUG
void ThreadChecker::Abort(const std::source_location& where) {
  std::fprintf(stderr, "thread checker: %s (%s:%u) called off its owning thread\n", where.function_name(),
               where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}
#endif

}  // namespace qv
