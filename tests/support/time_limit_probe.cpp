// A test program whose only test never ends: test_main_test runs it with a
// short QV_TEST_TIME_LIMIT to see the limit end it.
#include <gtest/gtest.h>
#include <unistd.h>

// Waits for a signal; only the time limit's SIGALRM comes.
TEST(TimeLimitProbe, WaitsForEver) { pause(); }
