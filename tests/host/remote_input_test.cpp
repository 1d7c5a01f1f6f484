/*
 * Tests RemoteInput with a recording injector and a manual clock. A failed injection is returned
 * as an error only if more than a second has passed since the last reported error, whatever caused
 * it. Each reported error is logged. Release lets go of keys still held.
 */
#include "host/remote_input.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/manual_clock.h"
#include "support/recording_injector.h"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

TEST(RemoteInput, ReportsFailuresAtMostOncePerSecondAndReleasesHeldInput) {
  std::vector<std::string> logs;
  log::SetSink([&](std::string_view l) { logs.emplace_back(l); });
  test::RecordingInjector injector;
  test::ManualClock clock;
  RemoteInput input(injector, clock);

  // A key press that succeeds returns no error and leaves key 16 held, which Release undoes at the
  // end.
  EXPECT_FALSE(input.Apply(protocol::Event(protocol::KeyEvent{16, true, false})));
  injector.fail_all = true;
  auto first = input.Apply(protocol::Event(protocol::MoveEvent{0, 0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), "input: refused move 0 0");
  clock.Advance(1s);  // exactly a second later is still too soon
  // Only 1 s has passed since the refused move, so this refusal is dropped. 1 ms later a decode
  // failure is reported, so the throttle covers errors from any source.
  EXPECT_FALSE(input.Apply(protocol::Event(protocol::MoveEvent{0, 0})));
  clock.Advance(1ms);
  auto undecodable = input.Apply(Result<protocol::Event>(Fail("input: decode event: x is not a number")));
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(undecodable->message(), "input: decode event: x is not a number");

  injector.fail_all = false;
  input.Release();
  // Key 16 was pressed at the start and never released, so Release's last call is its key-up.
  EXPECT_EQ(injector.Calls().back(), "key 16 code=1016 up");
  // The log sink is reset before the checks, so the lambda writing into the local `logs` is no
  // longer called.
  log::SetOutput(stderr);
  // Two lines: the first refusal and the decode failure. The suppressed refusal is not logged.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].ends_with(" qvagent input: input: refused move 0 0\n")) << logs[0];
}

}  // namespace
}  // namespace qv::host
