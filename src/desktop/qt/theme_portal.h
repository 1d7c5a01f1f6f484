#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace qv::desktop {

// The desktop's "color-scheme" preference (0 none, 1 dark, 2 light) as
// light or dark; light when there is none.
bool PrefersLight(std::optional<uint32_t> color_scheme);

// Follows the colour-scheme preference of the freedesktop appearance
// portal over the session bus. Without a bus or a portal it reports light.
class PortalTheme : public QObject {
  Q_OBJECT

 public:
  explicit PortalTheme(std::function<void(bool prefers_light)> on_change);
  bool prefers_light() const { return prefers_light_; }

 private Q_SLOTS:
  void SettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  std::function<void(bool)> on_change_;
  bool prefers_light_ = true;
};

}  // namespace qv::desktop
