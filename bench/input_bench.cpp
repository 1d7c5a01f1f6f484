// Typing text through spare key codes against tapping ordinary keys, on a
// private Xvfb. Each iteration ends with a pointer move, whose screen-size
// query is a round trip, so the server has handled everything sent before.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "input/controller.h"
#include "input/injector.h"
#include "support/xvfb.h"

namespace {

constexpr int kChars = 100;

struct Setup {
  std::unique_ptr<qv::test::Xvfb> xvfb;
  std::unique_ptr<qv::input::Injector> injector;
};

Setup& Shared() {
  static Setup s = [] {
    Setup s;
    auto x = qv::test::Xvfb::Start(640, 480);
    if (!x) std::abort();
    s.xvfb = std::move(*x);
    auto inj = qv::input::OpenInjector(s.xvfb->display());
    if (!inj) std::abort();
    s.injector = std::move(*inj);
    return s;
  }();
  return s;
}

// Reference: kChars taps of the A key.
void BM_KeyTaps(benchmark::State& state) {
  qv::input::Controller ctl(*Shared().injector);
  for (auto _ : state) {
    for (int i = 0; i < kChars; ++i) {
      (void)ctl.Key('A', true, false);
      (void)ctl.Key('A', false, false);
    }
    (void)ctl.MoveMouse(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kChars);
}

// kChars different CJK characters, each needing its own key code mapping.
void BM_TextDistinct(benchmark::State& state) {
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + kChars; ++c) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  qv::input::Controller ctl(*Shared().injector);
  for (auto _ : state) {
    (void)ctl.Text(text);
    (void)ctl.MoveMouse(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kChars);
}

// kChars of one character, which keeps its key code.
void BM_TextRepeated(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < kChars; ++i) text += "中";
  qv::input::Controller ctl(*Shared().injector);
  for (auto _ : state) {
    (void)ctl.Text(text);
    (void)ctl.MoveMouse(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kChars);
}

BENCHMARK(BM_KeyTaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextRepeated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
