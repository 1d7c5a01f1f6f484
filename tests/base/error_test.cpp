#include "base/error.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace qv {
namespace {

const Error kSentinel = Error::Sentinel("waiting for complete frame");

TEST(Error, WrapFormatsContextAndKeepsIdentity) {
  Error wrapped = Error::Wrapf(Error::Wrap("decode desktop", kSentinel), "open {}", "/tmp/x");
  EXPECT_EQ(wrapped.message(), "open /tmp/x: decode desktop: waiting for complete frame");
  EXPECT_TRUE(wrapped.Is(kSentinel));
  // Same text, different identity.
  EXPECT_FALSE(wrapped.Is(Error::New("waiting for complete frame")));
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.message());
}

TEST(Error, JoinKeepsEveryCause) {
  Error other = Error::New("b failed");
  Error joined = Error::Join({kSentinel, other});
  EXPECT_EQ(joined.message(), "waiting for complete frame\nb failed");
  EXPECT_TRUE(joined.Is(kSentinel));
  EXPECT_TRUE(joined.Is(other));
  EXPECT_TRUE(Error::Join({other}).Is(other));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd");
}

// A thread that outlives main() (as the network pool's do) keeps wrapping a
// sentinel, logging and setting alarms while exit() runs the static
// destructors; under the sanitizers, any of them freed first ends the child
// with a report instead of a clean exit.
TEST(Error, SentinelsLoggingAndAlarmsOutliveStaticDestruction) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log::SetOutput(std::fopen("/dev/null", "w"));
    static std::atomic<int> rounds = 0;
    std::thread([] {
      for (;;) {
        log::Line(Error::Wrap("late", kSentinel).message());
        Clock::Steady().At(Clock::Steady().Now() + std::chrono::hours(1), [] {});
        ++rounds;
      }
    }).detach();
    // Exits once the thread is well into its loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rounds < 100) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
      std::this_thread::yield();
    }
    std::exit(0);
  }
  const int process_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(process_fd, 0);
  pollfd p{process_fd, POLLIN, 0};
  const bool ended = poll(&p, 1, 20000) == 1;
  close(process_fd);
  if (!ended) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(ended) << "the child hung at exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace qv
