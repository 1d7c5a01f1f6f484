#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct _XDisplay;
struct _XGC;

namespace qv::test {

// A client that draws at random on an X server, in the ways a desktop
// changes: fills, lines, text, scrolls (copies), small windows mapped, moved
// and destroyed; sometimes nothing. The same seed draws the same steps.
class RandomDrawing {
 public:
  RandomDrawing(const std::string& display, uint32_t seed);
  ~RandomDrawing();
  RandomDrawing(const RandomDrawing&) = delete;
  RandomDrawing& operator=(const RandomDrawing&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // One step of up to three drawings; returns once the server has drawn it.
  void Step();
  // A filled rectangle; returns once the server has drawn it.
  void Fill(int x, int y, int w, int h, uint32_t rgb);

 private:
  int Pick(int lo, int hi);
  void Window();

  _XDisplay* dpy_;
  std::mt19937 rng_;
  unsigned long root_ = 0;
  _XGC* gc_ = nullptr;
  int w_ = 0, h_ = 0;
  std::vector<unsigned long> windows_;
};

}  // namespace qv::test
