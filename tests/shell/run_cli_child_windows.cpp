#include <windows.h>

#include "platform/process.h"
#include "shell/run_cli_child.h"

namespace testutil {

// The updater tests' program, which sleeps when asked to.
Child StartChild(std::chrono::milliseconds life) {
  auto pid =
      platform::StartDetached({OSTREL_PROCESS_FIXTURE, "sleep", std::to_string(life.count())});
  return Child{pid ? std::to_string(*pid) : std::string("-1"), pid ? *pid : 0};
}

void Reap(Child&) {}

void Kill(Child& child) {
  if (child.handle > 0) (void)platform::EndProcess(child.handle);
}

std::string EndedProcessId() {
  auto pid = platform::StartDetached({OSTREL_PROCESS_FIXTURE, "sleep", "0"});
  if (!pid) return "-1";
  platform::WaitForProcessExit(*pid, std::chrono::seconds(10));
  // Once nobody holds it, the process object is gone and its id opens nothing.
  for (int i = 0; i < 50 && platform::WaitForProcessExit(*pid, std::chrono::milliseconds(0)) !=
                                platform::WaitResult::NoSuchProcess;
       ++i)
    Sleep(100);
  return std::to_string(*pid);
}

}  // namespace testutil
