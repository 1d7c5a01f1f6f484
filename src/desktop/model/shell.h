#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/client.h"
#include "desktop/model/hosting.h"
#include "protocol/release_manifest.h"

// The main window's content as plain data: the elements the user can click
// or type into, where they sit, when they show, and the state the pages
// paint. The window and the previews drive the same model.
namespace qv::desktop {

enum class Kind { kNav, kPlain, kPrimary, kSecondary, kSegment, kSwitch, kEdit, kPassword };

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// Element IDs. The loops of the table count up from the bases.
namespace element {
inline constexpr unsigned kConnect = 101, kDisconnect = 102;
inline constexpr unsigned kNavAssist = 301, kNavDevices = 302, kNavSettings = 303, kNavAccount = 304;
inline constexpr unsigned kMenu = 310, kMinimise = 311, kMaximise = 312, kClose = 313;
inline constexpr unsigned kHosting = 320, kCopyId = 321, kReveal = 322, kCopyPassword = 323;
inline constexpr unsigned kSignIn = 330, kSendCode = 331, kGoogle = 332, kSignOut = 333, kCancelTask = 334;
inline constexpr unsigned kDevicesSignIn = 340, kRefreshDevices = 341, kDeviceRow = 350;
inline constexpr unsigned kCheckUpdate = 360, kDownload = 361, kMenuCheckUpdate = 362;
inline constexpr unsigned kTargetId = 401, kTargetPassword = 402, kPhone = 403, kCode = 404;
inline constexpr unsigned kTheme = 500, kMode = 510, kFps = 520, kKbps = 530;
inline constexpr unsigned kPreferDirect = 540, kViewOnly = 541, kAutostart = 542, kSyncClipboard = 543;
inline constexpr unsigned kSave = 550, kOpenConfigDir = 551, kTrustedDevices = 552;
inline constexpr unsigned kTrustedRow = 560;  // "移除" on each row of the trusted page
}  // namespace element

struct Element {
  unsigned id = 0;
  std::string page;  // empty: shown on every page
  Kind kind = Kind::kPlain;
  std::string text;  // caption of buttons
  std::string hint;  // placeholder of edits
  Rect rect;         // design units on the 1040 × 690 canvas
  bool selected = false;
  bool enabled = true;

  bool IsEdit() const { return kind == Kind::kEdit || kind == Kind::kPassword; }
};

inline constexpr int kDesignWidth = 1040;
inline constexpr int kDesignHeight = 690;
inline constexpr int kDeviceRows = 6;
inline constexpr int kTrustedRows = 6;
inline constexpr std::size_t kRecentLimit = 12;

// Every element in creation order, which is also the Tab order.
std::vector<Element> ElementTable();

// Layout numbers are in 96-DPI units: v × dpi ÷ 96, truncated.
int Scale(int v, int dpi);

// Where an element sits, in design units, on a window of design size w × h:
// the content column is centred on wide windows, the lower navigation
// entries follow the bottom edge and the window buttons the right edge.
Rect Place(const Element& e, int w, int h);

// The element's child window in pixels for a client area in pixels.
Rect PlacePixels(const Element& e, int width_px, int height_px, int dpi);

// True where a press on the title bar drags the window: the band between
// the navigation rail and the window buttons.
bool InDragBand(int x, int y, int width_px, int dpi);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kWhite{255, 255, 255};

struct Palette {
  Rgb background, rail, field, card, text, muted, line, blue, hover;
  bool operator==(const Palette&) const = default;
};

// "light" gives the light palette, "system" follows the desktop's
// preference, and anything else is dark.
Palette Colors(std::string_view theme, bool system_prefers_light);

// A viewer this computer trusts, as its page lists it.
struct TrustedDevice {
  std::string id;  // the pairing
  std::string name;
  int64_t first_used = 0, last_used = 0;  // Unix seconds
  bool operator==(const TrustedDevice&) const = default;
};

// The fields background work changes; guarded by the shell's lock.
struct SharedState {
  uint64_t auth_epoch = 0;  // bumped by every sign-in and sign-out click
  account::User user;
  std::vector<account::Device> devices;
  account::AuthConfig auth_config;
  std::string message;  // the notice at the bottom of the page
  bool busy = false;    // a background task runs
  std::optional<protocol::Release> release;
  std::string download;  // the verified update file, once downloaded
  std::vector<std::string> recent;
  std::vector<TrustedDevice> trusted;  // oldest first
};

// Facts about this program and computer that the pages show.
struct ShellInfo {
  std::string version;    // "1.2.1"
  std::string platform;   // shown under the version on the update page
  std::string host_name;  // this computer's row on the device page
  std::string test_code;  // the code the account service accepts in test mode
};

class Shell {
 public:
  Shell(Settings settings, std::vector<std::string> recent, bool system_prefers_light, ShellInfo info);

  // Window-thread state.
  std::string page = "assist";
  Settings settings;
  Palette palette;
  bool system_prefers_light = true;
  bool reveal = false;
  bool hosting = true;
  bool menu = false;
  std::vector<Element> elements;
  const ShellInfo info;

  // Copies the shared state under the lock.
  SharedState Shared() const;
  // Runs `change` on the shared state under the lock.
  template <typename F>
  auto Update(F&& change) {
    std::lock_guard lock(mu_);
    return change(shared_);
  }

  // Recomputes every element's caption, selection and enabled state.
  void Refresh(const HostingView& host);
  // `own_id`: this computer's device ID, for the device rows.
  bool IsVisible(const Element& e, const std::string& own_id) const;
  // This computer, the account's devices, then the recent IDs, each ID once.
  std::vector<account::Device> DisplayDevices(const std::string& own_id) const;
  // Shows `page`, closes the menu and clears the notice. True when the new
  // page wants a fresh device list.
  bool Navigate(const std::string& new_page, const HostingView& host);
  // Follows a change of the theme setting or of the desktop's preference.
  void SetTheme(const std::string& theme, bool prefers_light);

  Element* Find(unsigned id);
  const Element* Find(unsigned id) const;

 private:
  mutable std::mutex mu_;
  SharedState shared_;
};

// Unix seconds as local time, "2026-12-18 09:30".
std::string FormatLocalTime(int64_t unix_seconds);

// A nine-character device ID as three groups of three; others unchanged.
std::string GroupDeviceId(std::string_view id);

// What the connect button does with the two edits: either the request, or
// the warning to show.
struct ConnectRequest {
  std::string target;
  std::string password;
  bool operator==(const ConnectRequest&) const = default;
};
// `paired`: the devices that trust this computer, which need no password.
std::variant<ConnectRequest, std::string> ValidateConnect(std::string_view id_text, std::string_view password,
                                                          std::string_view own_id,
                                                          const std::set<std::string>& paired = {});

// The recent list after connecting to `target`: it first, then the others
// in their order, at most twelve.
std::vector<std::string> UpdateRecent(const std::vector<std::string>& recent, const std::string& target);

}  // namespace qv::desktop
