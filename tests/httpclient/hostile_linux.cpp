// Each measured case runs in a forked child whose peak resident size starts over.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "httpclient/hostile.h"

namespace hostile {

namespace {

long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif
#ifndef HOSTILE_UNDER_ASAN
#define HOSTILE_UNDER_ASAN 0
#endif

}  // namespace

Measured MeasureInChild(const std::function<std::string()>& fn, long guardMiB,
                        std::chrono::seconds limit) {
#if HOSTILE_UNDER_ASAN
  // The sanitizer's allocator is not safe across fork: a lock that a server thread of the parent
  // held at that moment stays held in the child, which then hangs in its first allocation. So
  // under it the case runs in this process: its result is still checked, and its memory is
  // measured by the normal build, where the figures mean something.
  (void)guardMiB;
  (void)limit;
  Measured in;
  in.text = fn();
  in.finished = true;
  in.peakGrowthKB = 0;
  return in;
#endif
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Start the peak over from the size the child has now.
    if (int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
      (void)!::write(fd, "5", 1);
      ::close(fd);
    }
    const long base = statusKB("VmRSS:");
    std::thread guard([base, guardMiB] {
      for (;;) {
        if (statusKB("VmRSS:") - base > guardMiB * 1024) _exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    guard.detach();
    std::string text = fn();
    std::string out = std::to_string(statusKB("VmHWM:") - base) + "\n" + text;
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  Measured m;
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  m.memoryBlown = WIFEXITED(st) && WEXITSTATUS(st) == 3;
  m.finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (m.finished) {
    auto nl = got.find('\n');
    m.peakGrowthKB = std::atol(got.substr(0, nl).c_str());
    m.text = nl == std::string::npos ? "" : got.substr(nl + 1);
  }
  return m;
}

}  // namespace hostile
