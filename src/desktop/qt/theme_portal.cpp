/*
 * Reads the appearance portal's color-scheme once at construction with a blocking session-bus
 * call. It then listens for the portal's SettingChanged signal, turns each value into light or
 * dark, and reports only real changes through on_change_.
 */
#include "desktop/qt/theme_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace qv::desktop {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kCallTimeoutMs = 1000;

// The portal wraps the value in one or two variants, by version.
std::optional<uint32_t> Unwrap(QVariant v) {
  while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  // Any value that does not convert to an unsigned number gives no value, which PrefersLight reads
  // as light.
  bool ok = false;
  uint32_t n = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return n;
}

}  // namespace

// Only 1 means dark. The values 0 and 2, any other number, and no value at all give light.
bool PrefersLight(std::optional<uint32_t> color_scheme) { return color_scheme != 1u; }

PortalTheme::PortalTheme(std::function<void(bool)> on_change) : on_change_(std::move(on_change)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus the default light stays and no change signal is subscribed.
  if (!bus.isConnected()) return;
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  call << kNamespace << kKey;
  // Blocks the calling thread for up to 1 s waiting for the portal.
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  // An error reply, a timeout or an empty reply leaves the light default.
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
    prefers_light_ = PrefersLight(Unwrap(reply.arguments().first()));
  // The subscription is made even when the read failed, so a portal that answers later can still
  // report changes.
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
              SLOT(SettingChanged(QString, QString, QDBusVariant)));
}

void PortalTheme::SettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value) {
  if (name_space != kNamespace || key != kKey) return;
  bool light = PrefersLight(Unwrap(value.variant()));
  // Repeats of the current preference never reach the callback.
  if (light == prefers_light_) return;
  prefers_light_ = light;
  if (on_change_) on_change_(light);
}

}  // namespace qv::desktop
