// Stands in for a downloaded release in tests: writes the arguments it was
// started with, one per line, to the file QV_INSTALLER_RECORD names. The
// file appears whole (written aside, then renamed) so a test never reads it
// half written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("QV_INSTALLER_RECORD");
  if (record == nullptr || *record == '\0') return 2;
  const std::string partial = std::string(record) + ".partial";
  {
    std::ofstream out(partial);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    if (!out.flush()) return 1;
  }
  return std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
