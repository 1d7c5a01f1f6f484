#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "clipboard/clipboard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xclip.h"
#include "support/xvfb.h"

namespace qv::clipboard {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = 20s;

// The clipboard of a private X server, with what it reported, and xclip as
// the other program on both ends of the selection.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = test::Xvfb::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    auto opened = OpenX11({.display = xvfb_->display(),
                           .on_copied =
                               [this](std::string text) {
                                 std::lock_guard lock(mu_);
                                 copied_.push_back(std::move(text));
                                 changed_.notify_all();
                               },
                           .on_skipped =
                               [this](const Error& why) {
                                 std::lock_guard lock(mu_);
                                 skipped_.push_back(why.message());
                                 changed_.notify_all();
                               }});
    ASSERT_TRUE(opened) << opened.error().message();
    clipboard_ = std::move(*opened);
  }

  // xclip, owning the clipboard with the content of a file until it loses it.
  std::unique_ptr<ChildProcess> CopyWithXclip(const std::string& text) {
    const std::string path = dir_ / ("copy-" + std::to_string(++copies_));
    std::ofstream(path, std::ios::binary) << text;
    auto xclip = test::XclipCopy(xvfb_->display(), path);
    EXPECT_TRUE(xclip) << xclip.error().message();
    return xclip ? std::move(*xclip) : nullptr;
  }
  // What xclip reads from the clipboard.
  std::string PasteWithXclip() {
    auto out = test::XclipPaste(xvfb_->display(), kWait);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or("");
  }

  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, done);
  }

  std::unique_ptr<test::Xvfb> xvfb_;
  test::TempDir dir_;
  int copies_ = 0;
  std::unique_ptr<Clipboard> clipboard_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> copied_;
  std::vector<std::string> skipped_;
};

// Small text fits one request, large text goes in pieces (INCR), both ways.
TEST_F(X11ClipboardTest, TextFromOtherProgramsIsReportedAndOursIsServed) {
  std::string large;
  for (int i = 0; large.size() < 3u << 20; ++i) large += "第 " + std::to_string(i) + " 行 line\n";
  for (const std::string& text : {std::string("复制的命令 ls -la\n"), large}) {
    auto xclip = CopyWithXclip(text);
    ASSERT_TRUE(WaitFor([&] { return !copied_.empty(); })) << "nothing reported";
    EXPECT_TRUE(copied_.back() == text) << copied_.back().size() << " bytes, not " << text.size();
    copied_.clear();

    ASSERT_TRUE(clipboard_->Set("远端 " + text));
    // Taking the clipboard ends xclip's ownership; it then exits.
    EXPECT_TRUE(xclip->Wait(kWait));
    EXPECT_TRUE(PasteWithXclip() == "远端 " + text) << "xclip read another text";
    EXPECT_TRUE(copied_.empty()) << "our own text came back as a copy";
  }
}

TEST_F(X11ClipboardTest, TooLargeIsSkippedBothWays) {
  const std::string huge(kMaxBytes + 1, 'x');
  auto refused = clipboard_->Set(huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrTooLarge));

  auto xclip = CopyWithXclip(huge);
  ASSERT_TRUE(WaitFor([&] { return !skipped_.empty(); })) << "not skipped";
  EXPECT_EQ(skipped_.back(), kErrTooLarge.message());
  EXPECT_TRUE(copied_.empty());
  // The next copy is taken again.
  auto small = CopyWithXclip("ok");
  ASSERT_TRUE(WaitFor([&] { return !copied_.empty(); }));
  EXPECT_EQ(copied_.back(), "ok");
}

}  // namespace
}  // namespace qv::clipboard
