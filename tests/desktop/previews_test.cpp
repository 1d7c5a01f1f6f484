// The program where no display can be reached: the page previews render
// all the same, an update is still applied, and a window launch says why it
// cannot open.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const char* const kNames[] = {"assist", "settings", "account",     "devices",
                              "update", "trusted",  "assist-dark", "settings-dark"};

qv::Result<int> RenderWithoutDisplay(const std::string& dir) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto agent = qv::test::ChildProcess::Start(QV_AGENT, {"-preview-dir", dir});
  if (!agent) return Fail(agent.error());
  return (*agent)->Wait(60s);
}

// Bit depth and colour type from the PNG header.
std::pair<int, int> PngFormat(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[26] = {};
  in.read(header, sizeof(header));
  return {static_cast<unsigned char>(header[24]), static_cast<unsigned char>(header[25])};
}

QColor At(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// The darkest pixel in a rectangle, by its sum of channels.
int Darkest(const QImage& image, int x, int y, int w, int h) {
  int darkest = 3 * 255;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) {
      QColor c = image.pixelColor(i, j);
      darkest = std::min(darkest, c.red() + c.green() + c.blue());
    }
  return darkest;
}

TEST(PreviewsTest, EightPagesWithoutDisplayReplacingOldFiles) {
  qv::test::TempDir tmp;
  const std::string dir = tmp / "nested/previews";
  for (int round = 0; round < 2; ++round) {  // the second replaces the first
    if (round == 1)
      for (const char* name : kNames) std::ofstream(dir + "/" + name + ".png") << "stale";
    auto status = RenderWithoutDisplay(dir);
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(*status, 0);
    for (const char* name : kNames) {
      const std::string path = dir + "/" + name + ".png";
      QImage image(QString::fromStdString(path));
      ASSERT_FALSE(image.isNull()) << path;
      EXPECT_EQ(image.size(), QSize(1040, 690)) << name;
      EXPECT_EQ(PngFormat(path), std::make_pair(8, 6)) << name;  // 8-bit RGBA
      EXPECT_EQ(At(image, 3, 3).alpha(), 255);
    }
  }
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  auto load = [&](const char* name) { return QImage(QString::fromStdString(dir + "/" + name + ".png")); };
  const QImage assist = load("assist"), assist_dark = load("assist-dark");
  EXPECT_EQ(At(assist, 1020, 670), QColor(243, 245, 249));
  EXPECT_EQ(At(assist_dark, 1020, 670), QColor(16, 18, 19));
  // The theme segments: "亮色" on the light page, "暗色" on the dark one.
  const QImage settings = load("settings"), settings_dark = load("settings-dark");
  EXPECT_EQ(At(settings, 626 + 10, 184), QColor(39, 100, 231));
  EXPECT_NE(At(settings, 782 + 10, 184), QColor(39, 100, 231));
  EXPECT_EQ(At(settings_dark, 782 + 10, 184), QColor(0, 120, 255));
  EXPECT_NE(At(settings_dark, 626 + 10, 184), QColor(0, 120, 255));
  // The account page: the test-code hint under the code field, and the
  // Google button's caption in the main text colour, so it is enabled.
  const QImage account = load("account");
  EXPECT_LT(Darkest(account, 422, 366, 360, 22), 3 * 200);
  EXPECT_LT(Darkest(account, 422, 466, 360, 44), 24 + 36 + 59 + 40);
  EXPECT_EQ(At(account, 432, 472), QColor(241, 244, 249));  // the Field fill
}

TEST(PreviewsTest, FolderThatCannotBeMadeFails) {
  qv::test::TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  unsetenv("DISPLAY");
  auto agent = qv::test::ChildProcess::Start(QV_AGENT, {"-preview-dir", tmp / "file/previews"});
  ASSERT_TRUE(agent);
  EXPECT_TRUE((*agent)->WaitForLine("create preview folder", 60s)) << "no error shown";
  (void)(*agent)->Wait(60s);
  EXPECT_FALSE(std::filesystem::exists(tmp / "file/previews"));
}

// Without a display, and with one named that cannot be reached (Qt would
// abort the process there without a fallback).
TEST(WithoutDisplayTest, UpdateAndWindowLaunchReportTheirErrors) {
  qv::test::TempDir tmp;
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
    int status;
  } launches[] = {
      // The target is the installer itself: refused before anything is touched.
      {"update",
       {"-apply-update", QV_AGENT, "-wait-pid", "1", "-update-sha256", std::string(64, '0')},
       "更新目标无效",
       1},
      {"window", {}, "no display to show the window on", 0},
  };
  for (const char* display : {"", ":65000"}) {
    if (*display)
      setenv("DISPLAY", display, 1);
    else
      unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const auto& launch : launches) {
      SCOPED_TRACE(std::string(launch.name) + " DISPLAY=" + display);
      auto agent = qv::test::ChildProcess::Start(QV_AGENT, launch.args);
      ASSERT_TRUE(agent) << agent.error().message();
      auto said = (*agent)->WaitForLine(launch.says, 60s);
      EXPECT_TRUE(said) << said.error().message();
      auto status = (*agent)->Wait(60s);
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(*status, launch.status);
    }
  }
}

}  // namespace
