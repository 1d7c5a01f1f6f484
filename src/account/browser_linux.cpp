#include <sys/wait.h>

#include <thread>

#include "account/browser.h"
#include "base/process.h"

namespace qv::account {

Result<void> OpenInBrowser(const std::string& address) {
  // Only web addresses, so nothing that reads as an option or a file.
  if (!address.starts_with("https://") && !address.starts_with("http://")) return Fail("not a web address");
  auto pid = StartProcess("xdg-open", {address}, "");
  if (!pid) return Fail(pid.error());
  // xdg-open may stay as long as the browser it started; reap it whenever.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qv::account
