// The Linux lock: the socket file in the private runtime folder, the abstract names, and
// another user who takes our names first.

#include "platform/instance_lock.h"
#include "platform/linux/shell/instance_lock_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

std::string uniqueId(const char* name) {
  return std::string("shell-test-") + name + "-" + std::to_string(getpid());
}

TEST(SingleInstanceLinux, TheNameCarriesTheUser) {
  EXPECT_NE(platform::InstanceLockName("x").find(std::to_string(getuid())), std::string::npos);
}

}  // namespace

// ---- the private runtime folder and other users --------------------------------------------

namespace {

class RuntimeDir {
 public:
  RuntimeDir() {
    char tmpl[] = "/tmp/si-runtime-XXXXXX";
    path = ::mkdtemp(tmpl);
    old_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    std::filesystem::remove_all(path);
  }
  std::string path;

 private:
  std::string old_;
};

// Another user's process holding abstract names: it binds each (listening or not), tells the
// parent, and reports every request (a connection that sends bytes) until it is killed.
class Squatter {
 public:
  Squatter(const std::vector<std::string>& names, bool listens) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(seen_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      std::vector<pollfd> fds;
      for (const auto& name : names) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) _exit(3);
        if (listens && ::listen(fd, 8) != 0) _exit(4);
        fds.push_back({fd, POLLIN, 0});
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (auto& p : fds) {
          if (!(p.revents & POLLIN)) continue;
          int c = ::accept(p.fd, nullptr, nullptr);
          if (c < 0) continue;
          // A look (connect and close) is fine; a request with bytes in it is not.
          pollfd in{c, POLLIN, 0};
          char b;
          if (::poll(&in, 1, 300) > 0 && ::read(c, &b, 1) > 0) (void)!::write(seen_[1], "c", 1);
          ::close(c);
        }
      }
    }
    ::close(ready[1]);
    ::close(seen_[1]);
    char b = 0;
    EXPECT_EQ(::read(ready[0], &b, 1), 1) << "squatter did not start";
    ::close(ready[0]);
  }
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(seen_[0]);
  }
  // Requests the squatter received so far.
  int Seen() const {
    int n = 0;
    char buf[64];
    pollfd p{seen_[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      ssize_t got = ::read(seen_[0], buf, sizeof buf);
      if (got <= 0) break;
      n += static_cast<int>(got);
    }
    return n;
  }

 private:
  pid_t pid_ = -1;
  int seen_[2] = {-1, -1};
};

void waitFor(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 200 && v.load() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(SingleInstanceLinux, PrivateRuntimeFolderHoldsTheSocketFile) {
  RuntimeDir rt;
  ::chmod(rt.path.c_str(), 0700);
  std::string id = uniqueId("runtime");
  std::string file = rt.path + "/" + id + ".sock";
  EXPECT_EQ(platform::InstanceLockSocketPath(id), file);

  // A socket file left by a copy that crashed does not count as a running copy.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, file.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  std::atomic<int> focused{0};
  {
    auto first = platform::AcquireInstanceLock(id, [&] { ++focused; });
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE((*first)->Acquired());
    EXPECT_EQ((*first)->ListeningOn(),
              (std::vector<std::string>{file, "@" + platform::InstanceLockName(id)}));

    auto second = platform::AcquireInstanceLock(id, [] {});
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->Acquired());
    ASSERT_TRUE((*second)->NotifyHolder());
    waitFor(focused, 1);
    EXPECT_EQ(focused.load(), 1);

    // A copy started without the folder finds the same holder through the abstract name.
    ::unsetenv("XDG_RUNTIME_DIR");
    auto third = platform::AcquireInstanceLock(id, [] {});
    ::setenv("XDG_RUNTIME_DIR", rt.path.c_str(), 1);
    ASSERT_TRUE(third);
    EXPECT_FALSE((*third)->Acquired());
    ASSERT_TRUE((*third)->NotifyHolder());
    waitFor(focused, 2);
    EXPECT_EQ(focused.load(), 2);
  }
  EXPECT_FALSE(std::filesystem::exists(file));  // removed by its holder
}

TEST(SingleInstanceLinux, RuntimeFolderOthersCanEnterIsNotUsed) {
  RuntimeDir rt;
  ::chmod(rt.path.c_str(), 0755);
  EXPECT_EQ(platform::InstanceLockSocketPath("x"), "");
  if (::geteuid() == 0) {
    ::chmod(rt.path.c_str(), 0700);
    ASSERT_EQ(::chown(rt.path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::InstanceLockSocketPath("x"), "");
  }
}

// Another user who binds our abstract names first neither keeps us from starting nor gets our
// requests: the names it holds are passed over, and a second copy of ours still finds ours.
TEST(SingleInstanceLinux, NamesHeldByAnotherUserArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  RuntimeDir rt;  // restores the variable at the end
  ::unsetenv("XDG_RUNTIME_DIR");
  struct Case {
    const char* name;
    int held;  // how many names, from the first on, the other user holds
    bool listens;
  } cases[] = {{"one name, listening", 1, true},
               {"one name, bound only", 1, false},
               {"three names, listening", 3, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id = uniqueId("squat");
    std::string base = platform::InstanceLockName(id);
    std::vector<std::string> names;
    for (int i = 0; i < tc.held; ++i) names.push_back(i ? base + "-" + std::to_string(i) : base);
    Squatter squatter(names, tc.listens);

    std::atomic<int> focused{0};
    auto first = platform::AcquireInstanceLock(id, [&] { ++focused; });
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE((*first)->Acquired());
    EXPECT_EQ((*first)->ListeningOn(),
              std::vector<std::string>{"@" + base + "-" + std::to_string(tc.held)});

    auto second = platform::AcquireInstanceLock(id, [] {});
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->Acquired());
    ASSERT_TRUE((*second)->NotifyHolder());
    waitFor(focused, 1);
    EXPECT_EQ(focused.load(), 1);
    EXPECT_EQ(squatter.Seen(), 0);  // probed, never told anything
  }
}
