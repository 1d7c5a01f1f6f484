// The account client's browser sign-in for the browser test: the address to
// open goes to standard output as "open ADDRESS", and the test's chromium
// goes there. Ends with "user LABEL" and the device count, or "error TEXT".
#include <cstdio>
#include <string>

#include "account/client.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: account_signin_tool SERVER_URL\n");
    return 2;
  }
  bool saved = false;
  account::Client client(argv[1], "", [&saved](const std::string& token) -> Result<void> {
    saved = !token.empty();
    return {};
  });
  auto user = client.Google(Context::Background(), [](const std::string& address) -> Result<void> {
    std::printf("open %s\n", address.c_str());
    std::fflush(stdout);
    return {};
  });
  if (!user) {
    std::printf("error %s\n", user.error().message().c_str());
    return 1;
  }
  auto devices = client.Devices(Context::Background());
  std::printf("user %s saved=%d devices=%d\n", user->Label().c_str(), saved ? 1 : 0,
              devices ? static_cast<int>(devices->size()) : -1);
  return 0;
}
