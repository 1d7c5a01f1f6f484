/*
 * Tests WithThread against a fake capturer that records, in a Log the test owns, how often and on
 * which thread it was created and closed. The table cases check that the body gets a working
 * capturer and that Close runs exactly once on the calling thread. They also fix the result's
 * precedence: a body error wins over a close error, and a close error still surfaces when the body
 * succeeds. Further tests check that Close runs when the body throws, and that a factory failure
 * is returned without running the body.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "capture/capturer.h"

namespace qv::capture {
namespace {

// Records what the code under test did with it; the image is its own.
class FakeCapturer : public Capturer {
 public:
  // Kept in the test rather than in the fake, so it can still be read after WithThread has
  // destroyed the capturer.
  struct Log {
    int closes = 0;
    std::thread::id created_on, closed_on;
  };

  FakeCapturer(Log& log, Result<void> close_result)
      : log_(log), close_result_(std::move(close_result)), img_(4, 3) {
    log_.created_on = std::this_thread::get_id();
  }
  std::pair<int, int> Bounds() override { return {img_.width(), img_.height()}; }
  // Every capture returns a view of the fake's own 4x3 image, which the body checks by size.
  Result<Frame> Capture() override { return Frame{img_.View(), img_.width(), img_.height()}; }
  // Returns the close_result given at construction, so each case chooses whether Close fails.
  Result<void> Close() override {
    ++log_.closes;
    log_.closed_on = std::this_thread::get_id();
    return close_result_;
  }

 private:
  Log& log_;
  Result<void> close_result_;
  Image img_;
};

// close_result is copied into the factory, but log is captured by reference and must outlive the
// call.
Factory MakeFake(FakeCapturer::Log& log, Result<void> close_result = {}) {
  return [&log, close_result]() -> Result<std::unique_ptr<Capturer>> {
    return std::make_unique<FakeCapturer>(log, close_result);
  };
}

TEST(WithThread, ClosesOnceOnTheCallingThreadAndReturnsTheResult) {
  const Error body_failed = Error::New("stream: boom");
  const Error close_failed = Error::New("capture: close failed");
  struct Case {
    const char* name;
    Result<void> body;
    Result<void> close;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"both succeed", {}, {}, std::nullopt},
      {"body fails", Fail(body_failed), {}, body_failed},
      {"body error wins over close error", Fail(body_failed), Fail(close_failed), body_failed},
      {"close error is not lost", {}, Fail(close_failed), close_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapturer::Log log;
    int frames = 0;
    // The body captures once and counts the frame only if it is 4x3, so frames == 1 proves the
    // body ran on the fake.
    auto result = WithThread(MakeFake(log, c.close), [&](Capturer& cap) -> Result<void> {
      auto frame = cap.Capture();
      if (frame && frame->width == 4 && frame->height == 3) ++frames;
      return c.body;
    });
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(log.closes, 1);
    EXPECT_EQ(log.created_on, std::this_thread::get_id());
    EXPECT_EQ(log.closed_on, std::this_thread::get_id());
    if (c.want) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().Is(*c.want)) << result.error().message();
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

TEST(WithThread, ClosesWhenTheBodyThrows) {
  FakeCapturer::Log log;
  // The lambda throws, so Close counting 1 shows cleanup also happens on exception.
  EXPECT_THROW((void)WithThread(MakeFake(log),
                                [](Capturer&) -> Result<void> { throw std::runtime_error("bug"); }),
               std::runtime_error);
  EXPECT_EQ(log.closes, 1);
}

TEST(WithThread, ReturnsTheCreationErrorWithoutRunningTheBody) {
  const Error no_screen = Error::New("capture: cannot open display \":99\"");
  bool ran = false;
  // The factory fails, so no capturer exists and the body must not be called.
  auto result = WithThread([&]() -> Result<std::unique_ptr<Capturer>> { return Fail(no_screen); },
                           [&](Capturer&) -> Result<void> {
                             ran = true;
                             return {};
                           });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(no_screen));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qv::capture
