// Typing text through spare key codes against tapping ordinary keys, on a
// private Xvfb. Each iteration ends with a pointer move, whose screen-size
// query is a round trip, so the server has handled everything sent before.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "host/held_input.h"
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
  qv::host::HeldInput ctl(*Shared().injector);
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
  for (char32_t c = 0x4E00; c < 0x4E00 + kChars; ++c) qv::AppendRune(text, c);
  qv::host::HeldInput ctl(*Shared().injector);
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
  qv::host::HeldInput ctl(*Shared().injector);
  for (auto _ : state) {
    (void)ctl.Text(text);
    (void)ctl.MoveMouse(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kChars);
}

// Long texts, 2,000 characters each, as a viewer pastes them: ASCII letters,
// distinct CJK characters and distinct emoji (outside the BMP, two UTF-16
// units each). "Batched" is how the controller types them now; "OneByOne"
// maps a key code per character, as typing did before batching, and is the
// reference for the ratio.
constexpr int kLongText = 2000;

std::u32string LongText(int script) {
  std::u32string text;
  for (int i = 0; i < kLongText; ++i) text += script == 0 ? U'a' + i % 26 : script == 1 ? 0x4E00 + i : 0x1F300 + i;
  return text;
}

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) qv::AppendRune(out, c);
  return out;
}

std::u16string Utf16(const std::u32string& text) {
  std::u16string out;
  for (char32_t c : text) qv::AppendUtf16(out, c);
  return out;
}

const char* kScripts[] = {"ascii", "cjk", "emoji"};

void BM_LongTextBatched(benchmark::State& state) {
  const std::string text = Utf8(LongText(static_cast<int>(state.range(0))));
  state.SetLabel(kScripts[state.range(0)]);
  qv::host::HeldInput ctl(*Shared().injector);
  for (auto _ : state) {
    (void)ctl.Text(text);
    (void)ctl.MoveMouse(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kLongText);
}

void BM_LongTextOneByOne(benchmark::State& state) {
  const std::u16string units = Utf16(LongText(static_cast<int>(state.range(0))));
  state.SetLabel(kScripts[state.range(0)]);
  auto& injector = *Shared().injector;
  qv::host::HeldInput ctl(injector);
  for (auto _ : state) {
    for (char16_t u : units) {
      (void)injector.Unicode(u, true);
      (void)injector.Unicode(u, false);
    }
    (void)ctl.MoveMouse(0, 0);
  }
  state.SetItemsProcessed(state.iterations() * kLongText);
}

BENCHMARK(BM_KeyTaps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextRepeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongTextOneByOne)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongTextBatched)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
