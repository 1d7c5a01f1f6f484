// The "system" theme against a private session bus (a real dbus-daemon)
// with a stand-in for the desktop's appearance portal on it.
#include "desktop/qt/theme_portal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "support/child_process.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// Name, object path and interface of the appearance portal; the fake registers the first two, and
// the test emits SettingChanged on the last.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// Runs the Qt event loop in 20 ms slices until done holds, returning false once limit passes;
// D-Bus signals reach the theme only while events are processed.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The portal's Settings interface with one value, answering on its own
// thread (the theme reads it with a blocking call) in the double variant of
// the portal's first version.
class FakeSettings : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  explicit FakeSettings(uint32_t scheme) : scheme_(scheme) {}

 public Q_SLOTS:
  // Only appearance/color-scheme has a value; any other pair answers an empty variant.
  QDBusVariant Read(const QString& name_space, const QString& key) {
    if (name_space != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme"))
      return QDBusVariant(QVariant());
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
  }

 private:
  // The color-scheme value to answer, fixed at construction.
  uint32_t scheme_;
};

class ThemePortalTest : public ::testing::Test {
 protected:
  // Starts a private dbus-daemon and takes its address from the line starting with unix: that it
  // prints on stderr. DBUS_SESSION_BUS_ADDRESS points at it before the QCoreApplication exists, so
  // every session-bus connection in the suite lands on this daemon. argc and argv are static
  // because QCoreApplication keeps referring to them.
  static void SetUpTestSuite() {
    auto bus = test::ChildProcess::Start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=2"});
    ASSERT_TRUE(bus) << bus.error().message();
    auto address = (*bus)->WaitForLine("unix:", 10s);
    ASSERT_TRUE(address) << address.error().message();
    bus_ = bus->release();
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    static int argc = 1;
    static char name[] = "theme_portal_test";
    static char* argv[] = {name, nullptr};
    app_ = new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete bus_;
  }

  // Serves the portal with `scheme` from a thread of its own.
  void StartPortal(uint32_t scheme) {
    // The thread runs before the object moves to it, so Read is answered there while the theme's
    // blocking call waits on the test thread.
    portal_thread_ = std::make_unique<QThread>();
    portal_thread_->start();
    settings_ = new FakeSettings(scheme);
    settings_->moveToThread(portal_thread_.get());
    // A separate connection named portal owns the service name, so the portal is a different bus
    // client from the theme's own connection.
    portal_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal"));
    ASSERT_TRUE(portal_->registerService(kService));
    ASSERT_TRUE(portal_->registerObject(kPath, settings_, QDBusConnection::ExportAllSlots));
  }
  void Changed(const QString& name_space, const QString& key, uint32_t value) {
    auto signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    signal << name_space << key << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(portal_->send(signal));
  }
  // Only tests that started the portal clean up. The thread is stopped and waited for before
  // settings_ is deleted, since the object lived on that thread.
  void TearDown() override {
    if (!portal_) return;
    portal_->unregisterObject(kPath);
    portal_->unregisterService(kService);
    QDBusConnection::disconnectFromBus("portal");
    portal_thread_->quit();
    portal_thread_->wait();
    delete settings_;
  }

  static test::ChildProcess* bus_;
  static QCoreApplication* app_;
  std::unique_ptr<QThread> portal_thread_;
  FakeSettings* settings_ = nullptr;
  std::unique_ptr<QDBusConnection> portal_;
};
test::ChildProcess* ThemePortalTest::bus_ = nullptr;
QCoreApplication* ThemePortalTest::app_ = nullptr;

// Without a portal on the bus, the theme falls back to light and reports no change.
TEST_F(ThemePortalTest, LightWithoutAPortal) {
  std::vector<bool> changes;
  PortalTheme theme([&](bool light) { changes.push_back(light); });
  EXPECT_TRUE(theme.prefers_light());
  EXPECT_TRUE(changes.empty());
}

TEST_F(ThemePortalTest, ReadsThePreferenceAndFollowsItsChanges) {
  StartPortal(/*dark*/ 1);
  std::vector<bool> changes;
  PortalTheme theme([&](bool light) { changes.push_back(light); });
  EXPECT_FALSE(theme.prefers_light());

  const QString appearance = QStringLiteral("org.freedesktop.appearance");
  Changed(appearance, QStringLiteral("accent-color"), 2);  // another key: ignored
  Changed(appearance, QStringLiteral("color-scheme"), 2);  // light
  ASSERT_TRUE(PumpUntil([&] { return !changes.empty(); }));
  EXPECT_TRUE(theme.prefers_light());
  Changed(appearance, QStringLiteral("color-scheme"), 0);  // no preference: still light, no news
  Changed(appearance, QStringLiteral("color-scheme"), 1);  // dark
  ASSERT_TRUE(PumpUntil([&] { return changes.size() >= 2; }));
  // Exactly two entries: the 0 sent in between neither switched to dark nor notified.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_FALSE(theme.prefers_light());
}

}  // namespace
}  // namespace qv::desktop

#include "theme_portal_test.moc"
