// Installing an update: the installer's checks and the replacement, with
// small real programs (copies of /bin/false and /bin/cat) standing for the
// old and the new version.
#include "updater/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "updater/executable.h"
#include "updater/updater.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Os;

// A missing or unreadable file reads as "<missing>", so it never matches real content such as an
// empty file.
std::string Read(const std::string& path) { return ReadFileLimited(path, 64 << 20).value_or("<missing>"); }

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // Keeps only the permission, setuid, setgid and sticky bits; a failed stat gives 0, so a missing
  // file never matches 0755.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The ID of a process that has ended and been reaped.
int EndedProcess() {
  // Wait has already reaped the child, so the returned ID names a process that is gone. Apply gets
  // it as an old process with nothing left to wait for.
  auto child = test::ChildProcess::Start("/bin/true", {});
  EXPECT_TRUE(child);
  // 0 on failure, which is also the "no process" value the refusal test expects Apply to reject.
  if (!child) return 0;
  EXPECT_TRUE((*child)->Wait(10s));
  return (*child)->pid();
}

TEST(CheckTargetTest, FollowsEachPlatformsRules) {
  test::TempDir dir;
  const std::string file = dir / "qvagent";
  const std::string self = dir / "quvela-1.3.0-linux-amd64";
  ASSERT_TRUE(WriteFileAtomic(file, "old", ".t-", ".tmp", 0755));
  ASSERT_TRUE(WriteFileAtomic(self, "new", ".t-", ".tmp", 0700));
  // The hard link shares an inode with self, and the table expects it to be refused as a target,
  // just as self is.
  ASSERT_EQ(::link(self.c_str(), (dir / "hard-link").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "sym-link").c_str()), 0);
  struct Case {
    Os os;
    std::string target, self;
    bool valid;
  } cases[] = {
      {Os::kWindows, "/opt/quvela/quvela.EXE", "/tmp/quvela-1.3.0-386.exe", true},
      {Os::kWindows, "/opt/quvela/quvela.exe", "/tmp/quvela-1.3.0-386.exe", true},
      {Os::kWindows, "C:\\Program Files\\quvela\\Quvela.Exe", "C:\\tmp\\quvela-1.3.0-386.exe", true},
      {Os::kWindows, "/opt/quvela/quvela.exe.bak", "/tmp/i.exe", false},
      {Os::kWindows, "/opt/quvela/quvela", "/tmp/i.exe", false},
      {Os::kWindows, "/opt/quvela.d/quvela", "/tmp/i.exe", false},
      {Os::kWindows, "C:\\quvela.d\\quvela", "C:\\i.exe", false},
      {Os::kWindows, "/tmp/Updates/Quvela.EXE", "/tmp/updates/quvela.exe", false},
      {Os::kLinux, file, self, true},
      {Os::kLinux, "qvagent", self, false},
      {Os::kLinux, dir.path().string(), self, false},
      {Os::kLinux, dir / "missing", self, false},
      {Os::kLinux, dir / "sym-link", self, false},
      {Os::kLinux, self, self, false},
      {Os::kLinux, dir / "hard-link", self, false},
  };
  // The Windows rows accept .EXE and .Exe in any case. They refuse a target that differs from self
  // only in letter case. An empty string on each side stands for success, so a mismatch prints
  // both messages.
  for (const auto& c : cases) {
    auto r = CheckTarget(c.target, c.self, c.os);
    EXPECT_EQ(r ? "" : r.error().message(), c.valid ? "" : kErrInvalidTarget.message()) << c.target;
  }
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(app_dir_));
    // The old program is 0755 and the installer 0700; the success test expects 0755 afterwards, so
    // the mode comes from the old program.
    ASSERT_TRUE(CopyFile("/bin/false", target_, 0755));
    ASSERT_TRUE(CopyFile("/bin/cat", installer_, 0700));
    auto digest = HashFile(installer_);
    ASSERT_TRUE(digest);
    // The installer's real SHA-256, the digest Apply is given in the cases meant to pass.
    digest_ = digest->sha256;
    old_ = Read(target_);
    options_.self = installer_;
    options_.platform = {Os::kLinux, "amd64"};
  }

  // Names in the program's folder.
  std::vector<std::string> AppFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app_dir_)) names.push_back(e.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted to compare as vectors.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must come before these paths, which are
  // built from it.
  const std::string app_dir_ = dir_ / "opt/quvela";
  const std::string target_ = app_dir_ + "/qvagent";
  const std::string installer_ = dir_ / "quvela-1.3.0-linux-amd64";
  std::string digest_;
  std::string old_;
  InstallOptions options_;
};

TEST_F(ApplyTest, ReplacesKeepsThePreviousAndStartsTheNewVersionInItsFolder) {
  // The new version (cat) reads its standard input, so it runs until the
  // test closes the pipe: long enough to look at its working folder.
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the new process, which gets only the dup2'd fd 0. If cat
  // also held the write end, closing it here would never give cat end of file.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The test's own stdin is saved and put back after Apply, because the new version takes whatever
  // fd 0 is when it starts.
  const int saved_stdin = ::dup(0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  auto started = Apply(target_, digest_, EndedProcess(), options_);
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(started) << started.error().message();

  std::error_code ec;
  // /proc/<pid>/cwd links to the process's working folder; cat is still alive because the write
  // end is open. ec turns a failed read into an empty path instead of an exception.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*started) + "/cwd", ec).string(), app_dir_);
  ::close(pipe_fds[1]);
  int status = 0;
  // waitpid succeeds only for the caller's own children, so the new version was started as a
  // direct child of this process.
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The target now holds the installer's bytes and .previous holds the old ones, both 0755, with
  // no temporary files left in the folder.
  EXPECT_EQ(Read(target_), Read(installer_));
  EXPECT_EQ(Read(target_ + ".previous"), old_);
  EXPECT_EQ(ModeOf(target_), 0755u);
  EXPECT_EQ(ModeOf(target_ + ".previous"), 0755u);
  EXPECT_EQ(AppFolder(), (std::vector<std::string>{"qvagent", "qvagent.previous"}));
}

TEST_F(ApplyTest, RefusalsBeforeTheWaitTouchNothing) {
  const std::string text = dir_ / "notes.txt";
  ASSERT_TRUE(WriteFileAtomic(text, std::string(2048, 'x'), ".t-", ".tmp", 0700));
  const std::string text_digest = HashFile(text).value().sha256;
  // One ended process serves every case.
  const int ended = EndedProcess();
  // Built apart from the table: GCC 12 at -O3 takes a nested designated
  // initialiser in it for uninitialised.
  InstallOptions windows;
  windows.platform = {Os::kWindows, "386"};
  windows.self = installer_;
  InstallOptions not_a_program;
  not_a_program.self = text;
  struct Case {
    std::string name;
    std::string target;
    std::string digest;
    int pid;
    InstallOptions options;
    Error error;
  } cases[] = {
      {"relative target", "opt/quvela/qvagent", digest_, ended, options_, kErrInvalidTarget},
      {"target is the installer", installer_, digest_, ended, options_, kErrInvalidTarget},
      {"no process", target_, digest_, 0, options_, kErrInvalidTarget},
      {"negative process", target_, digest_, -5, options_, kErrInvalidTarget},
      {"digest of something else", target_, std::string(64, 'a'), ended, options_, kErrVerifyFailed},
      {"installer is no program", target_, text_digest, ended, not_a_program, kErrNotLinuxProgram},
      // An upper-case .EXE passes the Windows target rule; this installer is
      // then no PE image.
      {"windows rules", app_dir_ + "/QVAGENT.EXE", digest_, ended, windows, kErrNotWindowsProgram},
      {"windows rules, no .exe", target_, digest_, ended, windows, kErrInvalidTarget},
  };
  // ASSERT stops at the first case that succeeds, since later cases would then see a changed
  // folder.
  for (const auto& c : cases) {
    auto r = Apply(c.target, c.digest, c.pid, c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error.message()) << c.name;
    // No .previous or temporary file, so each refusal came before any backup was made.
    EXPECT_EQ(AppFolder(), std::vector<std::string>{"qvagent"}) << c.name;
    EXPECT_EQ(Read(target_), old_) << c.name;
  }
}

TEST_F(ApplyTest, AnOldProcessThatOutlastsTheWaitStopsEverything) {
  auto old = test::ChildProcess::Start("/bin/sleep", {"60"});
  ASSERT_TRUE(old) << old.error().message();
  // A short wait keeps the test near 0.3 s while sleep outlives it.
  options_.wait = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = Apply(target_, digest_, (*old)->pid(), options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrStillRunning.message());
  // At least the full wait elapsed before the refusal, so Apply did wait rather than fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(AppFolder(), std::vector<std::string>{"qvagent"});
  EXPECT_EQ(Read(target_), old_);
}

TEST_F(ApplyTest, TheReplacementWaitsForTheOldProcessToEnd) {
  auto old = test::ChildProcess::Start("/bin/sleep", {"60"});
  ASSERT_TRUE(old) << old.error().message();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[1]);  // the new version (cat) ends at once on an empty input
  const int saved_stdin = ::dup(0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  options_.wait = 60s;
  // Apply runs on another thread because it blocks while the old process lives. It captures by
  // reference, which holds because old and options_ outlive run within this test.
  auto run = std::async(std::launch::async, [&] { return Apply(target_, digest_, (*old)->pid(), options_); });
  // While the old process lives the apply must not finish, nor touch the folder.
  EXPECT_EQ(run.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(AppFolder(), std::vector<std::string>{"qvagent"});
  (*old)->Signal(SIGTERM);
  auto ended = (*old)->Wait(10s);
  // Signal 15 is SIGTERM, so the old process died from the test's signal rather than exiting on
  // its own.
  ASSERT_TRUE(!ended && ended.error().message().ends_with("ended by signal 15")) << ended.error().message();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto started = run.get();
  // stdin is restored only after Apply returns, since the new version inherits fd 0 at start.
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(started) << started.error().message();
  // Reaped, so the new version is not left behind as a zombie.
  ASSERT_EQ(::waitpid(*started, nullptr, 0), *started);
  EXPECT_EQ(Read(target_), Read(installer_));
}

TEST_F(ApplyTest, ATargetThatCannotBeReplacedStaysAndOnlyTheBackupRemains) {
  // An immutable file is what a locked executable is on Windows: readable,
  // but not to be renamed over.
  const int fd = ::open(target_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma operator sets the bit in flags before SETFLAGS is tried. && tries it only when
  // GETFLAGS worked, and it usually needs root or CAP_LINUX_IMMUTABLE.
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    // The descriptor is closed first, because GTEST_SKIP returns from the test.
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  auto r = Apply(target_, digest_, EndedProcess(), options_);
  // Cleared so that the temporary folder can delete the file afterwards.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_FALSE(r);
  // The expected message starts with a fixed prefix followed by "rename ".
  EXPECT_TRUE(r.error().message().starts_with("替换程序失败：rename ")) << r.error().message();
  EXPECT_EQ(Read(target_), old_);
  // The backup is made before the rename is tried, and it stays after the rename fails.
  EXPECT_EQ(Read(target_ + ".previous"), old_);
  EXPECT_EQ(AppFolder(), (std::vector<std::string>{"qvagent", "qvagent.previous"}));
}

TEST_F(ApplyTest, ANewVersionThatCannotStartIsReplacedByTheOldOneAgain) {
  // Copies keep the old program's mode: without execute bits, the new
  // version cannot be started.
  ASSERT_EQ(::chmod(target_.c_str(), 0644), 0);
  auto r = Apply(target_, digest_, EndedProcess(), options_);
  ASSERT_FALSE(r);
  // The expected message starts with a fixed prefix followed by "start " and the target path.
  EXPECT_TRUE(r.error().message().starts_with("启动新版失败，已恢复旧程序：start " + target_)) << r.error().message();
  // The old bytes are back at the target and also remain in .previous.
  EXPECT_EQ(Read(target_), old_);
  EXPECT_EQ(Read(target_ + ".previous"), old_);
  EXPECT_EQ(AppFolder(), (std::vector<std::string>{"qvagent", "qvagent.previous"}));
}

TEST_F(ApplyTest, LaunchInstallerChecksTheDownloadFirst) {
  const std::string text = dir_ / "quvela-1.3.0-linux-amd64.txt";
  ASSERT_TRUE(WriteFileAtomic(text, std::string(4096, 'x'), ".t-", ".tmp", 0700));
  struct Case {
    std::string name;
    std::string downloaded, digest;
    Error error;
  } cases[] = {
      {"digest of something else", installer_, std::string(64, 'b'), kErrVerifyFailed},
      {"no program", text, HashFile(text).value().sha256, kErrNotLinuxProgram},
  };
  for (const auto& c : cases) {
    // The old process passed is this test's own, still running. Both refusals are expected to come
    // from the download checks, and the folder stays as it was.
    auto r = LaunchInstaller(c.downloaded, target_, c.digest, ::getpid(), options_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error.message()) << c.name;
  }
  EXPECT_EQ(AppFolder(), std::vector<std::string>{"qvagent"});
}

}  // namespace
}  // namespace qv::updater
