#include "capture/x11_capturer.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_checker.h"
#include "x11/connection.h"
#include "x11/error_trap.h"

namespace qv::capture {
namespace {

using x11::ErrorTrap;

static_assert(std::endian::native == std::endian::little,
              "the conversion reads B, G, R, X bytes as one little-endian word");

Error XFailure(std::string_view call, const ErrorTrap& trap) {
  std::string why = trap.Describe();
  if (why.empty()) return Error::Format("capture: {} failed", call);
  return Error::Format("capture: {} failed: {}", call, why);
}

ImageView ViewOf(XImage* image) {
  return {reinterpret_cast<uint8_t*>(image->data), image->width, image->height,
          image->bytes_per_line};
}

// The one pixel layout the conversion reads: 32 bits per pixel, least
// significant byte first, blue in the low byte. Every usual 24- and 32-bit
// TrueColor server uses it.
Result<void> CheckPixelFormat(Display* dpy, Visual* visual, int depth) {
  int bpp = 0;
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count)) {
    for (int i = 0; i < count; ++i) {
      if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    }
    XFree(formats);
  }
  if (bpp != 32 || ImageByteOrder(dpy) != LSBFirst || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0x00ff00 || visual->blue_mask != 0x0000ff) {
    return Fail(Error::Format("capture: unsupported pixel format (depth {}, {} bits per pixel)",
                              depth, bpp));
  }
  return {};
}

class X11CapturerImpl final : public X11Capturer {
 public:
  static Result<std::unique_ptr<X11Capturer>> Open(const X11Options& options);
  ~X11CapturerImpl() override { (void)Close(); }

  std::pair<int, int> Bounds() override { return {w_, h_}; }
  Result<Frame> Capture() override;
  Result<Frame> CaptureOnce();
  Result<void> Close() override;
  bool shared_memory() const override { return shm_image_ != nullptr; }

 private:
  X11CapturerImpl() { segment_.shmid = -1; }

  Result<std::pair<int, int>> RootSize();
  bool ScreenChanged();
  // Sizes the segment for a w × h screen.
  void Setup(int w, int h);
  Result<void> AttachSegment(int w, int h);
  void ReleaseSegment();
  void DropPlainImage();
  Result<void> Grab();
  Result<void> GrabShared();

  ThreadChecker thread_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool use_shm_ = false;
  int randr_event_base_ = -1;
  XImage* shm_image_ = nullptr;
  // The last XGetImage result, kept as the frame's pixels until the next capture.
  XImage* plain_image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool attached_ = false;
  int w_ = 0;
  int h_ = 0;
  ImageView frame_;
};

Result<std::unique_ptr<X11Capturer>> X11CapturerImpl::Open(const X11Options& options) {
  auto conn = x11::Connection::Open(options.display);
  if (!conn) return Fail(Error::Wrap("capture", conn.error()));
  std::unique_ptr<X11CapturerImpl> c(new X11CapturerImpl());
  c->conn_ = std::move(*conn);
  c->dpy_ = c->conn_->display();

  int screen = DefaultScreen(c->dpy_);
  c->root_ = RootWindow(c->dpy_, screen);
  c->visual_ = DefaultVisual(c->dpy_, screen);
  c->depth_ = DefaultDepth(c->dpy_, screen);
  if (auto ok = CheckPixelFormat(c->dpy_, c->visual_, c->depth_); !ok) return Fail(ok.error());

  int error_base = 0;
  if (XRRQueryExtension(c->dpy_, &c->randr_event_base_, &error_base)) {
    ErrorTrap trap(c->dpy_);
    XRRSelectInput(c->dpy_, c->root_, RRScreenChangeNotifyMask);
    XSync(c->dpy_, False);
    if (trap.caught()) c->randr_event_base_ = -1;
  } else {
    c->randr_event_base_ = -1;
  }
  c->use_shm_ = !options.force_get_image && XShmQueryExtension(c->dpy_);

  auto size = c->RootSize();
  if (!size) return Fail(size.error());
  c->Setup(size->first, size->second);
  return std::unique_ptr<X11Capturer>(std::move(c));
}

Result<std::pair<int, int>> X11CapturerImpl::RootSize() {
  ErrorTrap trap(dpy_);
  Window root_return = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(dpy_, root_, &root_return, &x, &y, &w, &h, &border, &depth) || trap.caught()) {
    return Fail(XFailure("XGetGeometry", trap));
  }
  if (w == 0 || h == 0) return Fail("capture: screen size unavailable");
  return std::pair<int, int>(static_cast<int>(w), static_cast<int>(h));
}

// Drains the event queue; true when RandR reported a new screen
// configuration. Without RandR every capture looks at the size again.
bool X11CapturerImpl::ScreenChanged() {
  bool changed = randr_event_base_ < 0;
  while (XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    if (randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      changed = true;
    }
  }
  return changed;
}

void X11CapturerImpl::Setup(int w, int h) {
  ReleaseSegment();
  DropPlainImage();
  w_ = w;
  h_ = h;
  if (use_shm_) {
    if (auto ok = AttachSegment(w, h); !ok) {
      ReleaseSegment();
      use_shm_ = false;
      log::Printf("capture: shared memory unavailable, reading the screen with XGetImage: {}",
                  ok.error().message());
    }
  }
}

Result<void> X11CapturerImpl::AttachSegment(int w, int h) {
  shm_image_ = XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                               &segment_, static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (shm_image_ == nullptr) return Fail("capture: XShmCreateImage failed");
  size_t bytes = static_cast<size_t>(shm_image_->bytes_per_line) * static_cast<size_t>(h);
  segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment_.shmid < 0) return Fail(Error::Format("capture: shmget failed: {}", std::strerror(errno)));
  void* addr = shmat(segment_.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    return Fail(Error::Format("capture: shmat failed: {}", std::strerror(errno)));
  }
  segment_.shmaddr = shm_image_->data = static_cast<char*>(addr);
  segment_.readOnly = False;

  ErrorTrap trap(dpy_);
  Status status = XShmAttach(dpy_, &segment_);
  XSync(dpy_, False);
  if (!status || trap.caught()) return Fail(XFailure("XShmAttach", trap));
  attached_ = true;
  // Marked for removal now, so the segment cannot outlive both processes.
  shmctl(segment_.shmid, IPC_RMID, nullptr);
  segment_.shmid = -1;
  return {};
}

void X11CapturerImpl::ReleaseSegment() {
  if (attached_) {
    ErrorTrap trap(dpy_);
    XShmDetach(dpy_, &segment_);
    XSync(dpy_, False);
    attached_ = false;
  }
  if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
  if (segment_.shmid >= 0) shmctl(segment_.shmid, IPC_RMID, nullptr);
  if (shm_image_ != nullptr) {
    // The pixels belong to the segment, not to malloc.
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }
  segment_ = {};
  segment_.shmid = -1;
}

// The pixels are converted where the server put them: a second buffer would
// cost another full pass through memory, about as much as the grab itself.
Result<void> X11CapturerImpl::Grab() {
  frame_ = {};
  if (shm_image_ != nullptr) {
    if (auto r = GrabShared(); !r) return r;
    frame_ = ViewOf(shm_image_);
    return {};
  }
  DropPlainImage();
  ErrorTrap trap(dpy_);
  plain_image_ = XGetImage(dpy_, root_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), AllPlanes,
                           ZPixmap);
  if (plain_image_ == nullptr || trap.caught()) {
    DropPlainImage();
    return Fail(XFailure("XGetImage", trap));
  }
  frame_ = ViewOf(plain_image_);
  BgrxToRgba(frame_);
  return {};
}

// The screen is fetched in bands whose requests all go out at once, so the
// server copies band k + 1 while this thread converts band k: the conversion
// overlaps the copy instead of following it. Each band lands at its own
// offset in the one segment, which leaves the whole image in place.
Result<void> X11CapturerImpl::GrabShared() {
  constexpr int kBands = 8;
  xcb_connection_t* conn = XGetXCBConnection(dpy_);
  const int band_rows = (h_ + kBands - 1) / kBands;
  const auto stride = static_cast<uint32_t>(shm_image_->bytes_per_line);
  xcb_shm_get_image_cookie_t cookies[kBands];
  int bands = 0;
  for (int y = 0; y < h_; y += band_rows, ++bands) {
    const int rows = std::min(band_rows, h_ - y);
    cookies[bands] = xcb_shm_get_image(conn, static_cast<xcb_drawable_t>(root_), 0, static_cast<int16_t>(y),
                                       static_cast<uint16_t>(w_), static_cast<uint16_t>(rows), ~0u,
                                       XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(segment_.shmseg),
                                       static_cast<uint32_t>(y) * stride);
  }
  const ImageView whole = ViewOf(shm_image_);
  for (int k = 0; k < bands; ++k) {
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(conn, cookies[k], &error);
    std::free(reply);
    if (error != nullptr || reply == nullptr) {
      const int code = error != nullptr ? error->error_code : 0;
      std::free(error);
      for (int rest = k + 1; rest < bands; ++rest) xcb_discard_reply(conn, cookies[rest].sequence);
      if (code == 0) return Fail("capture: XShmGetImage failed");
      return Fail(Error::Format("capture: XShmGetImage failed: {}", x11::ErrorText(dpy_, code)));
    }
    const int y = k * band_rows;
    BgrxToRgba(whole.Sub({0, y, w_, std::min(band_rows, h_ - y)}));
  }
  return {};
}

void X11CapturerImpl::DropPlainImage() {
  if (plain_image_ != nullptr) XDestroyImage(plain_image_);
  plain_image_ = nullptr;
}

Result<Frame> X11CapturerImpl::Capture() {
  thread_.Check();
  if (dpy_ == nullptr) return Fail("capture: capturer is closed");
  auto frame = CaptureOnce();
  if (!frame && conn_->lost()) return Fail(Error::Wrap("capture", x11::LostError(*conn_)));
  return frame;
}

Result<Frame> X11CapturerImpl::CaptureOnce() {
  if (conn_->lost()) return Fail("capture: connection lost");
  if (ScreenChanged()) {
    auto size = RootSize();
    if (!size) return Fail(size.error());
    if (*size != Bounds()) Setup(size->first, size->second);
  }
  auto grabbed = Grab();
  if (!grabbed) {
    // A screen that shrank before RandR told us fails the grab (BadMatch):
    // look at the size once more and retry at the new one.
    auto size = RootSize();
    if (!size) return Fail(size.error());
    if (*size == Bounds()) return Fail(grabbed.error());
    Setup(size->first, size->second);
    grabbed = Grab();
    if (!grabbed) return Fail(grabbed.error());
  }
  return Frame{frame_, w_, h_};
}

Result<void> X11CapturerImpl::Close() {
  thread_.Check();
  if (dpy_ == nullptr) return {};
  ReleaseSegment();
  DropPlainImage();
  conn_.reset();
  dpy_ = nullptr;
  frame_ = {};
  w_ = h_ = 0;
  return {};
}

}  // namespace

// Plain word operations, each pixel read and written at the same place, let
// the compiler vectorise the loop; the clones pick the widest vectors the
// processor has.
__attribute__((target_clones("avx2", "default"))) void BgrxToRgba(const ImageView& img) {
  for (int y = 0; y < img.height; ++y) {
    uint8_t* row = img.Row(y);
    const int width = img.width;
    for (int x = 0; x < width; ++x) {
      uint32_t p;
      std::memcpy(&p, row + 4 * x, 4);
      uint32_t q = (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | 0xff000000u;
      std::memcpy(row + 4 * x, &q, 4);
    }
  }
}

Result<std::unique_ptr<X11Capturer>> NewX11(const X11Options& options) {
  return X11CapturerImpl::Open(options);
}

Result<std::unique_ptr<Capturer>> New() {
  auto made = NewX11();
  if (!made) return Fail(made.error());
  return std::unique_ptr<Capturer>(std::move(*made));
}

}  // namespace qv::capture
