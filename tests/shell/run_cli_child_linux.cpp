#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "shell/run_cli_child.h"

namespace testutil {
namespace {

std::mutex reapersMu;
std::map<pid_t, std::thread> reapers;

}  // namespace

Child StartChild(std::chrono::milliseconds life) {
  pid_t pid = fork();
  if (pid == 0) {
    usleep(static_cast<useconds_t>(life.count()) * 1000);
    _exit(0);
  }
  // Reaped from another thread so that it really goes away when it ends, as a parent copy's
  // process would.
  std::lock_guard lk(reapersMu);
  reapers.emplace(pid, std::thread([pid] { waitpid(pid, nullptr, 0); }));
  return Child{std::to_string(pid), pid};
}

void Reap(Child& child) {
  std::thread t;
  {
    std::lock_guard lk(reapersMu);
    auto it = reapers.find(static_cast<pid_t>(child.handle));
    if (it == reapers.end()) return;
    t = std::move(it->second);
    reapers.erase(it);
  }
  t.join();
}

void Kill(Child& child) {
  if (child.handle > 0) kill(static_cast<pid_t>(child.handle), SIGKILL);
  Reap(child);
}

std::string EndedProcessId() {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);  // reaped: the id names no process now
  return std::to_string(dead);
}

}  // namespace testutil
