/*
 * Renders the shell's pages to PNG files without a display. It makes an offscreen Qt application
 * and fills a Shell with fixed settings, sample trusted devices and an online hosting view. It
 * then paints each named page into an image and saves the image.
 */
#include "desktop/qt/previews.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <filesystem>
#include <system_error>

#include "desktop/model/paint.h"
#include "desktop/qt/qt_app.h"
#include "desktop/qt/qt_painter.h"

namespace qv::desktop {

// Fixed ids, names and times, so every run paints the same rows.
std::vector<TrustedDevice> PreviewTrustedDevices() {
  return {{.id = "a", .name = "办公室电脑", .first_used = 1796000000, .last_used = 1797500000},
          {.id = "b", .name = "家里的笔记本", .first_used = 1797000000, .last_used = 1797400000}};
}

Result<void> RenderPreviews(const std::string& dir, const ShellInfo& info) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Error::Format("create preview folder {}: {}", dir, ec.message()));
  // The owner-only mode is set even when the folder already existed.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (ec) return Fail(Error::Format("create preview folder {}: {}", dir, ec.message()));
  // Held until the function returns; when a Qt application already exists this is null and that
  // one serves.
  auto qt = MakeQtApplication(QtPlatform::kOffscreen);

  Shell shell(Settings{.theme = "light", .mode = "balanced", .fps = 15, .max_width = 1600, .max_kbps = 3000}, {},
              /*system_prefers_light=*/true, info);
  shell.Update([](SharedState& s) {
    s.auth_config = {.google = true, .dev_code = true};
    s.trusted = PreviewTrustedDevices();
  });
  const HostingView host{.device_id = "753755626",
                         .password = "000000000",  // never shown: the password stays masked
                         .phase = HostingPhase::kOnline};

  const char* names[] = {"assist", "settings", "account",     "devices",
                         "update", "trusted",  "assist-dark", "settings-dark"};
  // The dark names come last: once SetTheme switches to dark, the theme stays dark for every later
  // name, so the light pages must precede them.
  for (std::string name : names) {
    std::string page = name;
    if (name.ends_with("-dark")) {
      // Drops the five characters of "-dark": "settings-dark" paints the page "settings".
      page.resize(page.size() - 5);
      shell.SetTheme("dark", shell.system_prefers_light);
    }
    shell.page = page;
    // The refresh brings the shell's elements up to date for the page before painting.
    shell.Refresh(host);
    QImage image(kDesignWidth, kDesignHeight, QImage::Format_RGB32);
    {
      // The painter lives in its own block so painting is finished before the image is converted
      // and saved.
      QPainter painter(&image);
      QtPainter p(painter);
      PaintShell(p, shell, host, kDesignWidth, kDesignHeight, /*with_elements=*/true);
    }
    std::string path = (std::filesystem::path(dir) / (name + ".png")).string();
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return Fail(Error::Format("write preview {}: {}", path, file.errorString().toStdString()));
    if (!image.convertToFormat(QImage::Format_RGBA8888).save(&file, "PNG"))
      return Fail(Error::Format("write preview {}: PNG encoding failed", path));
  }
  return {};
}

}  // namespace qv::desktop
