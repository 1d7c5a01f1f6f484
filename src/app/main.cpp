/*
 * Program entry: runs Main with the real system launcher.
 */
#include "app/agent.h"
#include "app/system_launcher.h"

int main(int argc, char** argv) {
  qv::app::SystemLauncher launcher;
  return qv::app::Main(argc, argv, launcher);
}
