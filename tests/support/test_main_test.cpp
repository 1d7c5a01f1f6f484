#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "support/child_process.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A test that would wait for ever ends at its limit, its process with it.
TEST(TestMainTest, ATestPastItsTimeLimitEndsItsProcess) {
  setenv("QV_TEST_TIME_LIMIT", "1", 1);
  auto child = ChildProcess::Start(TIME_LIMIT_PROBE_PATH, {});
  unsetenv("QV_TEST_TIME_LIMIT");
  ASSERT_TRUE(child) << child.error().message();
  auto ended = (*child)->Wait(60s);
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().message().find("ended by signal 14"), std::string::npos) << ended.error().message();
}

}  // namespace
}  // namespace qv::test
