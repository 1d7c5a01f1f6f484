// The whole update, as users and operators meet it: an operator publishes a
// freshly built qvagent of a higher version to qvrelay; the installed older
// qvagent checks, downloads with progress, starts the installer and exits;
// the installer replaces it and starts the new version, which reports its
// version. A relay that serves a release the release key did not sign gets
// nothing installed. Everything lives in a temporary folder and talks over
// loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/file.h"
#include "protocol/release_manifest.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;

constexpr auto kWait = 60s;

// The number after `prefix` in `line`.
int NumberAfter(const std::string& line, const std::string& prefix) {
  auto at = line.find(prefix);
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + prefix.size());
}

// Waits up to `limit` for `pid` (a child of this process, by birth or by
// adoption) to end; its wait status.
Result<int> WaitFor(int pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Fail(Error::Format("pidfd_open {}: {}", pid, std::strerror(errno)));
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  if (ready <= 0) return Fail(Error::Format("pid {} still running", pid));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return Fail(Error::Format("waitpid {}: {}", pid, std::strerror(errno)));
  return status;
}

class UpdateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installer and the new version outlive their parents; as their
    // subreaper this test can wait for them, and end them, by their IDs.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::unsetenv("LOCALAPPDATA");
    // No display: the installer applies the update without its progress
    // window, and the new version's window launch reports that and ends.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    for (int pid : adopted_) {
      if (::kill(pid, SIGKILL) == 0 || errno != ESRCH) ::waitpid(pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // "qvrelay publish" of `program` as NEXT_VERSION into `release`, signed
  // with `key`; the line it prints for the executable.
  std::string Publish(const std::string& release, const std::string& program, const std::string& key) {
    auto publish =
        ChildProcess::Start(QVRELAY_PATH, {"publish", "-release-dir", release, "-version", NEXT_VERSION, "-sign-key",
                                           key, "-notes", "更快的画面\n修复若干问题", "linux-amd64=" + program});
    EXPECT_TRUE(publish) << publish.error().message();
    if (!publish) return "";
    auto published = (*publish)->WaitForLine(std::string(NEXT_VERSION) + " linux-amd64", kWait);
    EXPECT_TRUE(published) << published.error().message();
    EXPECT_EQ((*publish)->Wait(kWait).value_or(-1), 0);
    return published.value_or("");
  }

  // A qvrelay serving `release`; its base URL.
  std::string Serve(const std::string& release) {
    auto relay =
        ChildProcess::Start(QVRELAY_PATH, {"-addr", "127.0.0.1:0", "-db", dir_ / "relay.db", "-release-dir", release});
    EXPECT_TRUE(relay) << relay.error().message();
    if (!relay) return "";
    auto listening = (*relay)->WaitForLine("listening on", kWait);
    EXPECT_TRUE(listening) << listening.error().message();
    relays_.push_back(std::move(*relay));
    return listening ? "http://127.0.0.1:" + listening->substr(listening->rfind(':') + 1) : "";
  }

  test::TempDir dir_;
  std::set<int> adopted_;  // started by our children, not yet waited for
  std::vector<std::unique_ptr<ChildProcess>> relays_;
};

TEST_F(UpdateEndToEndTest, PublishedNewerVersionReplacesTheInstalledOneAndStarts) {
  const std::string app = dir_ / "opt/quvela";
  const std::string installed = app + "/qvagent";
  ASSERT_TRUE(MakeDirs(app) && CopyFile(QVAGENT_PATH, installed, 0755));
  const auto old_digest = HashFile(installed).value().sha256;
  const auto new_digest = HashFile(QVAGENT_NEXT_PATH).value().sha256;

  // The operator publishes the new build, signed with the release key this
  // build trusts.
  const std::string release = dir_ / "release";
  const std::string published = Publish(release, QVAGENT_NEXT_PATH, QV_TEST_RELEASE_KEY_FILE);
  EXPECT_NE(published.find(new_digest), std::string::npos) << published;
  const std::string server = Serve(release);
  ASSERT_FALSE(server.empty());

  // The installed old version finds, fetches and hands over.
  auto old = ChildProcess::Start(installed, {"-check-update", "-server", server});
  ASSERT_TRUE(old) << old.error().message();
  for (const std::string& line : {"更新服务上的版本：" + std::string(NEXT_VERSION), std::string("  更快的画面"),
                                  std::string("正在下载新版本"), std::string("下载进度 100%")}) {
    auto got = (*old)->WaitForLine(line, kWait);
    ASSERT_TRUE(got) << got.error().message();
  }
  auto handed_over = (*old)->WaitForLine("安装程序已启动（进程 ", kWait);
  ASSERT_TRUE(handed_over) << handed_over.error().message();
  const int installer = NumberAfter(*handed_over, "安装程序已启动（进程 ");
  ASSERT_GT(installer, 0) << *handed_over;
  adopted_.insert(installer);
  EXPECT_EQ((*old)->Wait(kWait).value_or(-1), 0);

  // The installer, started by the old version, reports on the same stream.
  auto done = (*old)->WaitForLine("更新完成，新版本已启动（进程 ", kWait);
  ASSERT_TRUE(done) << done.error().message();
  const int started = NumberAfter(*done, "更新完成，新版本已启动（进程 ");
  ASSERT_GT(started, 0) << *done;
  adopted_.insert(started);
  auto installer_status = WaitFor(installer, kWait);
  adopted_.erase(installer);
  ASSERT_TRUE(installer_status) << installer_status.error().message();
  EXPECT_TRUE(WIFEXITED(*installer_status) && WEXITSTATUS(*installer_status) == 0) << *installer_status;

  // The new version runs from the installed path. Started as a plain
  // window launch, it logs its version and, with no display, ends.
  auto new_status = WaitFor(started, kWait);
  adopted_.erase(started);
  ASSERT_TRUE(new_status) << new_status.error().message();
  const std::string log = ReadFileLimited(dir_ / "config/quvela/logs/agent.log", 1 << 20).value_or("");
  EXPECT_NE(log.find(std::string("qvagent quvela ") + NEXT_VERSION + "\n"), std::string::npos) << log;

  EXPECT_EQ(HashFile(installed).value().sha256, new_digest);
  EXPECT_EQ(HashFile(installed + ".previous").value().sha256, old_digest);
  EXPECT_FALSE(fs::exists(installed + ".update"));
  const std::string downloaded = dir_ / ("config/quvela/updates/quvela-" + std::string(NEXT_VERSION) + "-linux-amd64");
  EXPECT_EQ(HashFile(downloaded).value_or(FileDigest{}).sha256, new_digest);

  // Checking again finds nothing newer.
  auto again = ChildProcess::Start(installed, {"-check-update", "-server", server});
  ASSERT_TRUE(again) << again.error().message();
  auto current = (*again)->WaitForLine(std::string("已是最新版本：") + NEXT_VERSION, kWait);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ((*again)->Wait(kWait).value_or(-1), 0);
}

// Whoever runs the relay can serve any description and any executable, but
// cannot sign them: the installed program downloads nothing and stays.
TEST_F(UpdateEndToEndTest, AReleaseTheKeyDidNotSignIsNeverInstalled) {
  const std::string app = dir_ / "opt/quvela";
  const std::string installed = app + "/qvagent";
  ASSERT_TRUE(MakeDirs(app) && CopyFile(QVAGENT_PATH, installed, 0755));
  const auto old_digest = HashFile(installed).value().sha256;

  // The intruder's own key, made with the operator's tool, and a program
  // of theirs (any executable) published with it.
  const std::string intruder_key = dir_ / "intruder.key";
  auto keygen = ChildProcess::Start(QVRELAY_PATH, {"release-key", "generate", "-out", intruder_key});
  ASSERT_TRUE(keygen) << keygen.error().message();
  ASSERT_EQ((*keygen)->Wait(kWait).value_or(-1), 0);
  ASSERT_TRUE(fs::exists(intruder_key + ".pub"));
  const std::string forged = dir_ / "forged";
  Publish(forged, QVAGENT_PATH, intruder_key);

  // The same forgery under the genuine signature of another description.
  const std::string genuine = dir_ / "genuine";
  Publish(genuine, QVAGENT_NEXT_PATH, QV_TEST_RELEASE_KEY_FILE);
  const std::string swapped = dir_ / "swapped";
  ASSERT_TRUE(MakeDirs(swapped));
  fs::copy(forged, swapped, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto envelope = protocol::DecodeSignedRelease(ReadFileLimited(genuine + "/release.signed.json", 1 << 20).value_or(""));
  ASSERT_TRUE(envelope) << envelope.error().message();
  envelope->description = ReadFileLimited(forged + "/release.json", 1 << 20).value_or("");
  ASSERT_TRUE(
      WriteFileAtomic(swapped + "/release.signed.json", protocol::EncodeSignedRelease(*envelope), ".t-", ".tmp", 0644));

  struct Case {
    std::string name, release, text;
  } cases[] = {
      {"signed by another key", forged, "更新信息的签名密钥不受信任，已拒绝"},
      {"genuine signature, other description", swapped, "更新信息签名无效，已拒绝"},
  };
  for (const auto& c : cases) {
    const std::string server = Serve(c.release);
    ASSERT_FALSE(server.empty()) << c.name;
    auto old = ChildProcess::Start(installed, {"-check-update", "-server", server});
    ASSERT_TRUE(old) << old.error().message();
    auto refused = (*old)->WaitForLine(c.text, kWait);
    EXPECT_TRUE(refused) << c.name << ": " << refused.error().message();
    EXPECT_NE((*old)->Wait(kWait).value_or(0), 0) << c.name;
    EXPECT_EQ(HashFile(installed).value().sha256, old_digest) << c.name;
    EXPECT_FALSE(fs::exists(installed + ".previous")) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "config/quvela/updates/quvela-" NEXT_VERSION "-linux-amd64")) << c.name;
  }
}

}  // namespace
}  // namespace qv
