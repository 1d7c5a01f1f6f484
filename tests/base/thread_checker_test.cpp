#include "base/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

#ifndef NDEBUG
TEST(ThreadCheckerDeathTest, OnlyTheOwningThreadPasses) {
  ThreadChecker checker;
  checker.Check();
  EXPECT_DEATH(std::thread([&] { checker.Check(); }).join(), "called off its owning thread");

  // Handed over: the new owner passes, the old one no longer does.
  std::thread([&] {
    checker.Attach();
    checker.Check();
  }).join();
  EXPECT_DEATH(checker.Check(), "called off its owning thread");
}
#endif

}  // namespace
}  // namespace qv
