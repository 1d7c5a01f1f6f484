// The main of every test program: GoogleTest's, with a time limit on each
// test. The test runner has a limit of its own, but a run was seen to wait
// for ever on one test that it never ended; past QV_TEST_TIME_LIMIT seconds
// the test's process ends itself (SIGALRM), so it fails alone and the run
// goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {

class TimeLimit final : public ::testing::EmptyTestEventListener {
 public:
  explicit TimeLimit(unsigned seconds) : seconds_(seconds) {}
  void OnTestStart(const ::testing::TestInfo&) override { alarm(seconds_); }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

 private:
  unsigned seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* limit = std::getenv("QV_TEST_TIME_LIMIT")) {
    const long seconds = std::strtol(limit, nullptr, 10);
    if (seconds > 0) {
      ::testing::UnitTest::GetInstance()->listeners().Append(new TimeLimit(static_cast<unsigned>(seconds)));
    }
  }
  return RUN_ALL_TESTS();
}
