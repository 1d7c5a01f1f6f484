#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "clipboard/clipboard.h"
#include "x11/connection.h"
#include "x11/error_trap.h"

namespace qv::clipboard {
namespace {

// One program reading our text in pieces (INCR): the next piece goes when it
// deletes the property that held the last one.
struct Outgoing {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  // The text as it was asked for: a new copy meanwhile does not change it.
  std::shared_ptr<const std::string> text;
  std::size_t offset = 0;
  bool done = false;  // the final, empty piece is out
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Options options, std::unique_ptr<x11::Connection> conn, int wake_fd)
      : opt_(std::move(options)), conn_(std::move(conn)), dpy_(conn_->display()), wake_fd_(wake_fd) {}

  ~X11Clipboard() override {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
  }

  Result<void> Start() {
    int error_base = 0;
    if (!XFixesQueryExtension(dpy_, &fixes_event_, &error_base)) return Fail("clipboard: no XFixes extension");
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    text_ = XInternAtom(dpy_, "TEXT", False);
    mime_ = XInternAtom(dpy_, "text/plain;charset=utf-8", False);
    property_ = XInternAtom(dpy_, "QV_CLIPBOARD", False);
    // A window of our own, never shown: the owner of what we offer and the
    // place other programs' text is delivered to.
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, window_, PropertyChangeMask);
    XFixesSelectSelectionInput(dpy_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    // A large request is cut to what the server takes, and a piece of an
    // INCR transfer to at most 256 KiB.
    long max_request = XExtendedMaxRequestSize(dpy_);
    if (max_request == 0) max_request = XMaxRequestSize(dpy_);
    piece_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_request) * 4 - 1024);
    XFlush(dpy_);
    thread_ = std::thread([this] { Run(); });
    return {};
  }

  Result<void> Set(std::string text) override {
    if (text.size() > kMaxBytes) return Fail(kErrTooLarge);
    {
      std::lock_guard lock(mu_);
      pending_ = std::move(text);
    }
    Wake();
    return {};
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  void Skipped(Error why) {
    if (opt_.on_skipped) opt_.on_skipped(why);
  }

  void Run() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        Handle(ev);
      }
      std::optional<std::string> offer;
      {
        std::lock_guard lock(mu_);
        offer.swap(pending_);
      }
      if (offer) Own(std::move(*offer));
      XFlush(dpy_);
      if (conn_->lost()) {
        log::Printf("clipboard: {}", x11::LostError(*conn_));
        return;
      }
      // Own's round trip may have queued events that poll would not see.
      if (XEventsQueued(dpy_, QueuedAlready) > 0) continue;
      pollfd fds[2] = {{.fd = ConnectionNumber(dpy_), .events = POLLIN}, {.fd = wake_fd_, .events = POLLIN}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  void Own(std::string text) {
    offered_ = std::make_shared<const std::string>(std::move(text));
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
      log::Line("clipboard: could not take the clipboard");
      return;
    }
    log::Line("clipboard: the other side's text is on this computer's clipboard");
  }

  void Handle(const XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& changed = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (changed.selection != clipboard_ || changed.owner == window_ || changed.owner == None) return;
      // A transfer from an owner that went away midway is over.
      incoming_.reset();
      // Another program copied: ask for its text, delivered to our window.
      XConvertSelection(dpy_, clipboard_, utf8_, property_, window_, changed.selection_timestamp);
      return;
    }
    switch (ev.type) {
      case SelectionNotify:
        if (ev.xselection.selection == clipboard_) OnConverted(ev.xselection);
        return;
      case SelectionRequest:
        OnRequest(ev.xselectionrequest);
        return;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) offered_.reset();
        return;
      case DestroyNotify:
        // A reader that went away midway takes its transfers with it.
        std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == ev.xdestroywindow.window; });
        return;
      case PropertyNotify:
        OnProperty(ev.xproperty);
        return;
      default:
        return;
    }
  }

  // Reads and deletes our property: its type and bytes.
  std::optional<std::pair<Atom, std::string>> TakeProperty() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11::ErrorTrap trap(dpy_);
    const int status = XGetWindowProperty(dpy_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                          &format, &count, &after, &data);
    if (status != Success || trap.caught()) {
      if (data) XFree(data);
      return std::nullopt;
    }
    std::string bytes;
    if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return std::make_pair(type, std::move(bytes));
  }

  void OnConverted(const XSelectionEvent& ev) {
    if (ev.property == None) {
      Skipped(Error::New("clipboard: the copied content is not text"));
      return;
    }
    auto got = TakeProperty();
    if (!got) return;
    if (got->first == incr_) {
      // Pieces follow, one each time we delete the last.
      incoming_.emplace();
      incoming_too_large_ = false;
      return;
    }
    if (got->first != utf8_) {
      Skipped(Error::New("clipboard: the copied content is not UTF-8 text"));
      return;
    }
    Deliver(std::move(got->second));
  }

  void OnProperty(const XPropertyEvent& ev) {
    if (ev.window == window_) {
      if (ev.atom != property_ || ev.state != PropertyNewValue || !incoming_) return;
      auto piece = TakeProperty();
      if (!piece) {
        incoming_.reset();
        return;
      }
      if (piece->second.empty()) {  // the end
        std::string text = std::move(*incoming_);
        incoming_.reset();
        if (incoming_too_large_) {
          Skipped(kErrTooLarge);
        } else {
          Deliver(std::move(text));
        }
        return;
      }
      // Too large: the pieces are still taken, so the sender finishes, and dropped.
      if (incoming_->size() + piece->second.size() > kMaxBytes) incoming_too_large_ = true;
      if (!incoming_too_large_) incoming_->append(piece->second);
      return;
    }
    if (ev.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      SendPiece(*it);
      if (it->done) {
        const Window requestor = it->requestor;
        outgoing_.erase(it);
        const bool more = std::any_of(outgoing_.begin(), outgoing_.end(),
                                      [&](const Outgoing& o) { return o.requestor == requestor; });
        if (!more) XSelectInput(dpy_, requestor, NoEventMask);
      }
      return;
    }
  }

  void Deliver(std::string text) {
    if (text.size() > kMaxBytes) {
      Skipped(kErrTooLarge);
      return;
    }
    if (opt_.on_copied) opt_.on_copied(std::move(text));
  }

  void OnRequest(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Obsolete clients name no property: the target stands in.
    const Atom property = req.property == None ? req.target : req.property;
    reply.property = None;
    x11::ErrorTrap trap(dpy_);
    if (req.selection == clipboard_ && req.owner == window_ && offered_) {
      if (req.target == targets_) {
        const Atom offered[] = {targets_, utf8_, text_, mime_};
        XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 4);
        reply.property = property;
      } else if (req.target == utf8_ || req.target == text_ || req.target == mime_) {
        const Atom type = req.target == mime_ ? mime_ : utf8_;
        const std::string& text = *offered_;
        if (text.size() <= piece_) {
          XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
          // Too large for one request: announce the size, then a piece
          // each time the requestor deletes the property.
          XSelectInput(dpy_, req.requestor, PropertyChangeMask | StructureNotifyMask);
          const long size = static_cast<long>(text.size());
          XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          outgoing_.push_back({.requestor = req.requestor, .property = property, .type = type, .text = offered_});
        }
        reply.property = property;
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XSync(dpy_, False);
    if (trap.caught()) log::Printf("clipboard: answering a request: {}", trap.Describe());
  }

  void SendPiece(Outgoing& out) {
    const std::string& text = *out.text;
    const std::size_t n = std::min(piece_, text.size() - std::min(out.offset, text.size()));
    x11::ErrorTrap trap(dpy_);
    XChangeProperty(dpy_, out.requestor, out.property, out.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data() + out.offset), static_cast<int>(n));
    XSync(dpy_, False);
    out.offset += n;
    // The empty piece ends the transfer; a requestor that went away ends it too.
    out.done = n == 0 || trap.caught();
  }

  const Options opt_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_;
  const int wake_fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::optional<std::string> pending_;  // guarded by mu_

  // The clipboard thread's own.
  int fixes_event_ = 0;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, text_ = None, mime_ = None, property_ = None;
  Window window_ = None;
  std::size_t piece_ = 0;
  std::shared_ptr<const std::string> offered_;  // what we serve while we own the clipboard
  std::vector<Outgoing> outgoing_;       // INCR transfers under way
  std::optional<std::string> incoming_;  // an INCR transfer to us under way
  bool incoming_too_large_ = false;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> OpenX11(Options options) {
  auto conn = x11::Connection::Open(options.display);
  if (!conn) return Fail(Error::Wrap("clipboard", conn.error()));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Error::Format("clipboard: eventfd: {}", std::strerror(errno)));
  auto clipboard = std::make_unique<X11Clipboard>(std::move(options), std::move(*conn), wake);
  if (auto started = clipboard->Start(); !started) return Fail(started.error());
  return clipboard;
}

}  // namespace qv::clipboard
