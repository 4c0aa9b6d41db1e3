// The start of the program as far as the uninstall goes: "<product> --uninstall [--silent]".
#include "core/run/cli.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // handleCLI ends the process itself when it runs the uninstall.
  return run::handleCLI(argv[1]) ? 0 : 3;
}
