#include "capture/x11_capturer.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// Reads the root window into one image that stays valid across captures.
// With DAMAGE, a capture asks the server for the region damaged since the
// previous one and reads only the rows it covers; a watcher thread waits on
// the connection's socket so that the owner learns of damage without asking.
class X11CapturerImpl final : public X11Capturer {
 public:
  static Result<std::unique_ptr<X11Capturer>> Open(const X11Options& options);
  ~X11CapturerImpl() override { (void)Close(); }

  std::pair<int, int> Bounds() override { return {w_, h_}; }
  Result<Frame> Capture() override { return CaptureChecked(std::nullopt); }
  Result<Frame> CaptureChecking(const Rect& region) override { return CaptureChecked(region); }
  Result<void> Close() override;
  bool shared_memory() const override { return shm_image_ != nullptr; }
  bool damage() const override { return damage_ != 0 && shm_image_ != nullptr; }

  bool TracksChanges() const override { return damage(); }
  bool Changed() override;
  void OnChange(std::function<void()> notify) override;

 private:
  // Rows y .. y + rows − 1, read whole: the server writes a full-width band
  // in place in the segment, where a narrower one would need another copy.
  struct Band {
    int y, rows;
    int x0, x1;  // the damaged columns in it
  };

  X11CapturerImpl() { segment_.shmid = -1; }

  Result<Frame> CaptureChecked(const std::optional<Rect>& check);
  Result<Frame> CaptureOnce(const std::optional<Rect>& check);
  Result<std::pair<int, int>> RootSize();
  // Handles queued events; true when RandR reported a new screen configuration.
  bool DrainEvents();
  // Sizes the segment for a w × h screen.
  void Setup(int w, int h);
  Result<void> AttachSegment(int w, int h);
  void ReleaseSegment();
  void DropPlainImage();
  Result<void> Grab();
  Result<void> GrabShared(const std::vector<Band>& bands);
  // The region damaged since the last call, emptying it on the server.
  std::vector<Rect> TakeDamage();
  std::vector<Band> BandsOf(std::vector<Rect> rects) const;
  void StartWatcher();
  void StopWatcher();
  void Arm();
  void Disarm();
  // Turns the watcher's interest in the socket on or off.
  void WatchSocket(uint32_t events);
  void Watch(std::stop_token stop);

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

  int damage_event_base_ = -1;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  // The segment holds no complete screen (new, or a read failed half-way).
  bool stale_ = true;
  bool screen_event_pending_ = false;
  std::atomic<bool> changed_{true};

  // The watcher: it waits for the socket while armed, and reports one change
  // per arming. The owner arms and disarms it by changing the socket's entry
  // in the epoll set, which wakes the watcher only when the socket is
  // readable: a capture costs it no wake-up. Stopping goes through the eventfd.
  std::mutex notify_mu_;
  std::function<void()> notify_;
  std::atomic<bool> armed_{false};
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  std::jthread watcher_;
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

  int fixes_event = 0, fixes_error = 0, damage_error = 0;
  if (options.damage && c->use_shm_ && XFixesQueryExtension(c->dpy_, &fixes_event, &fixes_error) &&
      XDamageQueryExtension(c->dpy_, &c->damage_event_base_, &damage_error)) {
    int major = 0, minor = 0;
    ErrorTrap trap(c->dpy_);
    XFixesQueryVersion(c->dpy_, &major, &minor);
    XDamageQueryVersion(c->dpy_, &major, &minor);
    // NonEmpty: one event when the damage stops being empty, which is all
    // the watcher needs; the rectangles come with the next capture.
    c->damage_ = XDamageCreate(c->dpy_, c->root_, XDamageReportNonEmpty);
    c->parts_ = XFixesCreateRegion(c->dpy_, nullptr, 0);
    XSync(c->dpy_, False);
    if (trap.caught()) {
      log::Printf("capture: damage tracking unavailable: {}", trap.Describe());
      c->damage_ = 0;
      c->parts_ = 0;
    }
  }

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

bool X11CapturerImpl::DrainEvents() {
  bool screen = false;
  while (XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    if (randr_event_base_ >= 0 && event.type == randr_event_base_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      screen = true;
    } else if (damage_ != 0 && event.type == damage_event_base_ + XDamageNotify) {
      changed_ = true;
    }
  }
  return screen;
}

void X11CapturerImpl::Setup(int w, int h) {
  ReleaseSegment();
  DropPlainImage();
  w_ = w;
  h_ = h;
  stale_ = true;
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
  shm_image_ = XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &segment_,
                               static_cast<unsigned>(w), static_cast<unsigned>(h));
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

// The whole screen. The pixels are converted where the server put them: a
// second buffer would cost another full pass through memory, about as much
// as the grab itself.
Result<void> X11CapturerImpl::Grab() {
  frame_ = {};
  if (shm_image_ != nullptr) {
    // Eight bands, so conversion overlaps the server's copy (see GrabShared).
    constexpr int kBands = 8;
    const int band_rows = (h_ + kBands - 1) / kBands;
    std::vector<Band> bands;
    for (int y = 0; y < h_; y += band_rows) bands.push_back({y, std::min(band_rows, h_ - y), 0, w_});
    if (auto r = GrabShared(bands); !r) return r;
    frame_ = ViewOf(shm_image_);
    return {};
  }
  DropPlainImage();
  ErrorTrap trap(dpy_);
  plain_image_ = XGetImage(dpy_, root_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), AllPlanes, ZPixmap);
  if (plain_image_ == nullptr || trap.caught()) {
    DropPlainImage();
    return Fail(XFailure("XGetImage", trap));
  }
  frame_ = ViewOf(plain_image_);
  BgrxToRgba(frame_);
  return {};
}

// The bands' requests all go out at once, so the server copies band k + 1
// while this thread converts band k: the conversion overlaps the copy
// instead of following it. Each band lands at its own offset in the one
// segment, which leaves the whole image in place.
Result<void> X11CapturerImpl::GrabShared(const std::vector<Band>& bands) {
  xcb_connection_t* conn = XGetXCBConnection(dpy_);
  const auto stride = static_cast<uint32_t>(shm_image_->bytes_per_line);
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  cookies.reserve(bands.size());
  for (const Band& b : bands) {
    cookies.push_back(xcb_shm_get_image(conn, static_cast<xcb_drawable_t>(root_), 0, static_cast<int16_t>(b.y),
                                        static_cast<uint16_t>(w_), static_cast<uint16_t>(b.rows), ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_shm_seg_t>(segment_.shmseg),
                                        static_cast<uint32_t>(b.y) * stride));
  }
  const ImageView whole = ViewOf(shm_image_);
  for (size_t k = 0; k < bands.size(); ++k) {
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(conn, cookies[k], &error);
    std::free(reply);
    if (error != nullptr || reply == nullptr) {
      const int code = error != nullptr ? error->error_code : 0;
      std::free(error);
      for (size_t rest = k + 1; rest < bands.size(); ++rest) xcb_discard_reply(conn, cookies[rest].sequence);
      stale_ = true;
      if (code == 0) return Fail(Error::Attach("capture: XShmGetImage failed", kErrCaptureTemporary));
      return Fail(Error::Attach(fmt::format("capture: XShmGetImage failed: {}", x11::ErrorText(dpy_, code)),
                                kErrCaptureTemporary));
    }
    BgrxToRgba(whole.Sub({0, bands[k].y, w_, bands[k].rows}));
  }
  return {};
}

void X11CapturerImpl::DropPlainImage() {
  if (plain_image_ != nullptr) XDestroyImage(plain_image_);
  plain_image_ = nullptr;
}

std::vector<Rect> X11CapturerImpl::TakeDamage() {
  XDamageSubtract(dpy_, damage_, 0, parts_);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(dpy_, parts_, &count);
  std::vector<Rect> out;
  for (int i = 0; i < count; ++i) {
    const int x0 = std::max<int>(rects[i].x, 0), y0 = std::max<int>(rects[i].y, 0);
    const int x1 = std::min(rects[i].x + rects[i].width, w_), y1 = std::min(rects[i].y + rects[i].height, h_);
    if (x1 > x0 && y1 > y0) out.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  if (rects != nullptr) XFree(rects);
  return out;
}

// Damaged rows, in bands merged across small gaps: one request costs about
// as much as a few dozen rows.
std::vector<X11CapturerImpl::Band> X11CapturerImpl::BandsOf(std::vector<Rect> rects) const {
  constexpr int kMergeGap = 32;
  std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) { return a.y < b.y; });
  std::vector<Band> bands;
  for (const Rect& r : rects) {
    if (!bands.empty() && r.y <= bands.back().y + bands.back().rows + kMergeGap) {
      Band& b = bands.back();
      b.rows = std::max(b.rows, r.y + r.h - b.y);
      b.x0 = std::min(b.x0, r.x);
      b.x1 = std::max(b.x1, r.x + r.w);
    } else {
      bands.push_back({r.y, r.h, r.x, r.x + r.w});
    }
  }
  return bands;
}

Result<Frame> X11CapturerImpl::CaptureChecked(const std::optional<Rect>& check) {
  thread_.Check();
  if (dpy_ == nullptr) return Fail("capture: capturer is closed");
  // Our own replies make the socket readable too: no notification for them.
  Disarm();
  auto frame = CaptureOnce(check);
  // A lost connection can also look like an empty damage region.
  if (conn_->lost()) return Fail(Error::Wrap("capture", x11::LostError(*conn_)));
  if (!frame) return frame;
  // Events that came in with the replies wait in Xlib's queue, where the
  // watcher cannot see them: damage among them marks the next capture.
  screen_event_pending_ = DrainEvents() || screen_event_pending_;
  if (watcher_.joinable()) Arm();
  return frame;
}

Result<Frame> X11CapturerImpl::CaptureOnce(const std::optional<Rect>& check) {
  if (conn_->lost()) return Fail("capture: connection lost");
  // Damage reported before this point is in the region taken below.
  bool screen = DrainEvents() || screen_event_pending_ || randr_event_base_ < 0;
  screen_event_pending_ = false;
  if (screen) {
    auto size = RootSize();
    if (!size) return Fail(size.error());
    if (*size != Bounds()) Setup(size->first, size->second);
  }
  // The server reports damage once when its region stops being empty, so
  // with no report since the last fetch the region is empty, or its report
  // is still on the way and marks the next capture: a check of a still
  // screen needs no round trip for it. The region must be fetched whenever
  // a report was seen, or the server would never report again.
  std::vector<Rect> damaged;
  if (changed_.exchange(false) && damage()) damaged = TakeDamage();
  if (check) {
    const int x0 = std::max(check->x, 0), y0 = std::max(check->y, 0);
    const int x1 = std::min(check->x + check->w, w_), y1 = std::min(check->y + check->h, h_);
    if (x0 < x1 && y0 < y1) damaged.push_back({x0, y0, x1 - x0, y1 - y0});
  }

  std::optional<std::vector<Rect>> updated;
  if (!stale_ && damage()) {
    std::vector<Band> bands = BandsOf(std::move(damaged));
    int rows = 0;
    updated.emplace();
    for (const Band& b : bands) {
      rows += b.rows;
      updated->push_back({b.x0, b.y, b.x1 - b.x0, b.rows});
    }
    // Large damage is read whole, in the pipelined bands.
    if (rows * 2 <= h_) {
      if (auto r = GrabShared(bands); r) {
        frame_ = ViewOf(shm_image_);
        return Frame{frame_, w_, h_, std::move(updated)};
      }
      // A failed read falls through to a whole one, which retries at a new
      // size if the screen shrank.
      updated.reset();
    }
  }

  auto grabbed = Grab();
  if (!grabbed) {
    // A screen that shrank before RandR told us fails the grab (BadMatch):
    // look at the size once more and retry at the new one.
    auto size = RootSize();
    if (!size) return Fail(size.error());
    if (*size == Bounds()) return Fail(grabbed.error());
    Setup(size->first, size->second);
    updated.reset();
    grabbed = Grab();
    if (!grabbed) return Fail(grabbed.error());
  }
  stale_ = false;
  return Frame{frame_, w_, h_, updated};
}

bool X11CapturerImpl::Changed() {
  thread_.Check();
  if (!damage()) return true;
  // Picks up events that arrived since, also without a watcher.
  screen_event_pending_ = DrainEvents() || screen_event_pending_;
  return changed_ || screen_event_pending_;
}

void X11CapturerImpl::OnChange(std::function<void()> notify) {
  thread_.Check();
  {
    std::lock_guard lock(notify_mu_);
    notify_ = std::move(notify);
  }
  if (notify_ && damage() && !watcher_.joinable()) StartWatcher();
}

void X11CapturerImpl::StartWatcher() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{.events = EPOLLIN, .data = {.fd = wake_fd_}};
  // Added with no events: the socket is watched once armed.
  epoll_event socket{.events = 0, .data = {.fd = ConnectionNumber(dpy_)}};
  if (wake_fd_ < 0 || epoll_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) < 0 ||
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket.data.fd, &socket) < 0) {
    log::Printf("capture: no change notifications: {}", std::strerror(errno));
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
    return;
  }
  watcher_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  Arm();
}

void X11CapturerImpl::StopWatcher() {
  if (!watcher_.joinable()) return;
  watcher_.request_stop();
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  watcher_.join();
  close(epoll_fd_);
  close(wake_fd_);
  wake_fd_ = epoll_fd_ = -1;
  armed_ = false;
}

void X11CapturerImpl::WatchSocket(uint32_t events) {
  epoll_event socket{.events = events, .data = {.fd = ConnectionNumber(dpy_)}};
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, socket.data.fd, &socket) < 0) {
    log::Printf("capture: change notifications: epoll_ctl failed: {}", std::strerror(errno));
  }
}

// Called with no event left unread in Xlib's queue: whatever arrives next
// makes the socket readable. One-shot, so a readable socket wakes the watcher
// once, not until the owner reads it.
void X11CapturerImpl::Arm() {
  if (!armed_.exchange(true)) WatchSocket(EPOLLIN | EPOLLONESHOT);
}

// When the watcher took the arming already, the one-shot entry is off.
void X11CapturerImpl::Disarm() {
  if (armed_.exchange(false)) WatchSocket(0);
}

void X11CapturerImpl::Watch(std::stop_token stop) {
  const int x_fd = ConnectionNumber(dpy_);
  while (!stop.stop_requested()) {
    epoll_event events[2];
    const int n = epoll_wait(epoll_fd_, events, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Printf("capture: change notifications stopped: epoll_wait failed: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_fd_) {
        uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
      } else if (events[i].data.fd == x_fd && armed_.exchange(false)) {
        // Disarmed meanwhile: the owner is reading the socket itself.
        changed_ = true;
        std::lock_guard lock(notify_mu_);
        if (notify_) notify_();
      }
    }
  }
}

Result<void> X11CapturerImpl::Close() {
  thread_.Check();
  if (dpy_ == nullptr) return {};
  StopWatcher();
  ReleaseSegment();
  DropPlainImage();
  if (!conn_->lost()) {
    if (parts_ != 0) XFixesDestroyRegion(dpy_, parts_);
    if (damage_ != 0) XDamageDestroy(dpy_, damage_);
  }
  parts_ = 0;
  damage_ = 0;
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
