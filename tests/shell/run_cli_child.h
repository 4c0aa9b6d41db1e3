#pragma once
// Child processes for the wait tests: one that lives for a while, and the id of one that has
// ended. In run_cli_child_<system>.cpp.

#include <chrono>
#include <string>

namespace testutil {

struct Child {
  std::string id;  // the process id in decimal, as "--wait-pid" carries it
  long long handle = 0;
};

// A child that ends by itself after `life`.
Child StartChild(std::chrono::milliseconds life);
// Collects a child that has ended (Linux: reaps it, so that its id goes away).
void Reap(Child& child);
// Ends a child at once and collects it.
void Kill(Child& child);
// The id of a process that has ended and been collected.
std::string EndedProcessId();

}  // namespace testutil
