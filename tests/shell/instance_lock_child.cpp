// A later copy of the program for the single-instance tests, in a process of its own: takes the
// lock for the id in argv[1] as the shells do at start. Exit status: 0 handed over to a running
// copy, 1 took the lock itself, 2 failed.

#include <cstdio>

#include "shell/shell.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto held = shell::internal::takeSingleInstance({argv[1], nullptr});
  if (!held) {
    std::fprintf(stderr, "%s\n", held.error().Text().c_str());
    return 2;
  }
  return *held ? 1 : 0;
}
