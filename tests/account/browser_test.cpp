#include "account/browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/file.h"
#include "support/temp_dir.h"

namespace qv::account {
namespace {

// Reads what the fake xdg-open writes into the FIFO, waiting up to 10 s.
// Before any writer has opened it, a FIFO polls as not readable.
std::string ReadFifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "open failed";
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = POLLIN};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the writer is done
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(OpenInBrowser, HandsTheAddressToXdgOpenAsOneArgumentWithoutAShell) {
  test::TempDir dir;
  const std::string fifo = dir / "args";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Stands in for the system's xdg-open: writes each argument on a line.
  ASSERT_TRUE(
      WriteFileAtomic(dir / "xdg-open", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > \"" + fifo + "\"\n", ".x-", ".tmp"));
  ASSERT_EQ(::chmod((dir / "xdg-open").c_str(), 0700), 0);
  const char* old_path = getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);

  const std::string address = "http://127.0.0.1:1/api/auth/google/start?login=a b;$(touch x)&c='d'";
  auto opened = OpenInBrowser(address);
  std::string got = opened ? ReadFifo(fifo) : "";
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(got, "[" + address + "]\n");

  for (const char* refused : {"-h", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    EXPECT_FALSE(OpenInBrowser(refused)) << refused;
  }
}

}  // namespace
}  // namespace qv::account
