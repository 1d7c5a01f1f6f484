// A test program whose only test never ends: test_main_test runs it with a
// short QV_TEST_TIME_LIMIT to see the limit end it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(TimeLimitProbe, WaitsForEver) { std::this_thread::sleep_for(std::chrono::hours(1)); }
