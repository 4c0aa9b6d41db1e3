// One running copy per user and unique id. The first copy listens on a UNIX socket; a later
// copy connects to it, asks the holder to come to the front and ends.
//
// Where the user has a private runtime folder ($XDG_RUNTIME_DIR, ours and closed to others),
// the socket is "<id>.sock" there, out of other users' reach. The copy also holds an abstract
// socket named from the id and the user id, so that copies started without that folder find
// it too; abstract sockets vanish with their owner, so a crashed copy leaves no stale lock.
// Abstract names have no owner, so another user may bind ours first: a socket is only taken
// for a running copy when its holder is of our user (SO_PEERCRED); a name held by anyone else
// is passed over for the next one ("<name>-1", ...), so no other user can keep the program
// from opening or receive its requests.

#include "platform/instance_lock.h"
#include "platform/linux/shell/instance_lock_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/format.h"

namespace platform {

namespace {

constexpr char kFocusRequest[] = "focus\n";
// Abstract names tried after the first one when other users hold it.
constexpr int kSpareNames = 8;
constexpr int kAnswerWaitMs = 2000;

// A socket address: "@name" is abstract, anything else a path.
socklen_t makeAddress(const std::string& where, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (where.starts_with("@")) {
    size_t n = std::min(where.size() - 1, sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, where.data() + 1, n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  }
  size_t n = std::min(where.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path, where.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

// What a connection to an address that is in use found there.
enum class Holder {
  Ours,     // a copy of this user listens: hand over to it
  Foreign,  // someone else listens (or will not let us in): never hand over to it
  Nobody,   // nothing listens (a stale socket file, a bound socket without listen)
};

// Connects to `where` without blocking for long; on Ours, fd is the connected socket.
Holder probe(const std::string& where, int* connected = nullptr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Holder::Foreign;
  sockaddr_un addr;
  socklen_t len = makeAddress(where, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    // EAGAIN: a full queue, which a squatter that never accepts would cause.
    return err == ECONNREFUSED || err == ENOENT ? Holder::Nobody : Holder::Foreign;
  }
  // The listener's credentials, taken when it called listen().
  ucred cred{};
  socklen_t credLen = sizeof(cred);
  bool ours =
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && cred.uid == ::getuid();
  if (!ours || !connected) {
    ::close(fd);
    return ours ? Holder::Ours : Holder::Foreign;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *connected = fd;
  return Holder::Ours;
}

// Binds and listens on `where`; the error of bind (EADDRINUSE) or -1 on other failures.
int bindListen(const std::string& where, int* out) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr;
  socklen_t len = makeAddress(where, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  *out = fd;
  return 0;
}

// The user's runtime folder when it is really private: ours, a folder, closed to others.
std::string privateRuntimeDir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (!v || !*v) return "";
  struct stat st {};
  if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0)
    return "";
  return v;
}

}  // namespace

class SingleInstance : public InstanceLock {
 public:
  static common::Result<std::unique_ptr<SingleInstance>> Acquire(
      const std::string& uniqueId, std::function<void()> onSecondLaunch);
  ~SingleInstance() override;

  bool Acquired() const override { return acquired_; }
  // Only a holder of this user is ever told.
  common::Status NotifyHolder() const override;
  // "@name" for an abstract socket, else the socket file's path.
  std::vector<std::string> ListeningOn() const override;

  // The first abstract socket name used for the id (without the leading NUL).
  static std::string SocketName(const std::string& uniqueId);
  // The socket file in the private runtime folder, or "" when there is no such folder.
  static std::string SocketPath(const std::string& uniqueId);

 private:
  SingleInstance() = default;
  void serve();

  bool acquired_ = false;
  std::vector<int> listenFds_;
  std::vector<std::string> listening_;
  std::string ownPath_;  // socket file to remove at the end
  std::string holder_;   // where the running copy was found ("@name" or path)
  int wakeFds_[2] = {-1, -1};
  std::function<void()> onSecondLaunch_;
  std::thread thread_;
};

std::string SingleInstance::SocketName(const std::string& uniqueId) {
  return common::Sprintf("%s-%d", uniqueId, static_cast<long long>(getuid()));
}

std::string SingleInstance::SocketPath(const std::string& uniqueId) {
  std::string dir = privateRuntimeDir();
  if (dir.empty()) return "";
  std::string path = dir + "/" + uniqueId + ".sock";
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : "";
}

std::vector<std::string> SingleInstance::ListeningOn() const {
  return listening_;
}

common::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    const std::string& uniqueId, std::function<void()> onSecondLaunch) {
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->onSecondLaunch_ = std::move(onSecondLaunch);

  // The private socket file first: nobody else can make one there.
  if (std::string path = SocketPath(uniqueId); !path.empty()) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int fd = -1;
      int err = bindListen(path, &fd);
      if (err == 0) {
        si->listenFds_.push_back(fd);
        si->listening_.push_back(path);
        si->ownPath_ = path;
        break;
      }
      if (err != EADDRINUSE) break;  // the folder cannot serve; the abstract names still can
      Holder h = probe(path);
      if (h == Holder::Ours) {
        si->holder_ = path;
        return si;
      }
      if (h == Holder::Foreign) break;
      ::unlink(path.c_str());  // left by a copy that ended without removing it
    }
  }

  // The abstract names: the first one held by nobody, unless a copy of ours holds one before it.
  const std::string base = SocketName(uniqueId);
  for (int i = 0; i <= kSpareNames; ++i) {
    std::string where = "@" + (i == 0 ? base : base + "-" + std::to_string(i));
    int fd = -1;
    int err = bindListen(where, &fd);
    if (err == 0) {
      si->listenFds_.push_back(fd);
      si->listening_.push_back(where);
      break;
    }
    if (err != EADDRINUSE) {
      if (si->listenFds_.empty())
        return common::Fail(common::Error::FromErrno(err, "bind", where.substr(1)));
      break;
    }
    if (probe(where) == Holder::Ours) {
      // A copy of ours runs (started without the runtime folder): it is the first copy.
      for (int lfd : si->listenFds_) ::close(lfd);
      si->listenFds_.clear();
      si->listening_.clear();
      if (!si->ownPath_.empty()) ::unlink(si->ownPath_.c_str());
      si->ownPath_.clear();
      si->holder_ = where;
      return si;
    }
    // Held by another user, or bound by someone who does not listen: pass it over.
  }

  // Every name taken by others and no private folder: run anyway, without a lock. Another
  // user must not be able to keep the program from opening.
  si->acquired_ = true;
  if (si->listenFds_.empty()) return si;
  if (::pipe2(si->wakeFds_, O_CLOEXEC) != 0) {
    int err = errno;
    return common::Fail(common::Error::FromErrno(err, "pipe", base));
  }
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return si;
}

SingleInstance::~SingleInstance() {
  if (wakeFds_[1] >= 0) {
    char b = 1;
    (void)!write(wakeFds_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : listenFds_) close(fd);
  if (!ownPath_.empty()) ::unlink(ownPath_.c_str());
  for (int fd : wakeFds_) {
    if (fd >= 0) close(fd);
  }
}

void SingleInstance::serve() {
  std::vector<pollfd> fds;
  for (int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wakeFds_[0], POLLIN, 0});
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only copies run by the same user may bring the window forward: an abstract socket has
      // no file permissions of its own.
      ucred cred{};
      socklen_t credLen = sizeof(cred);
      bool sameUser =
          getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && cred.uid == getuid();
      char buf[16] = {};
      ssize_t n = 0;
      if (sameUser) {
        pollfd pf{c, POLLIN, 0};
        if (poll(&pf, 1, kAnswerWaitMs) > 0) n = read(c, buf, sizeof(buf) - 1);
      }
      bool focus = sameUser && n == static_cast<ssize_t>(sizeof(kFocusRequest) - 1) &&
                   std::memcmp(buf, kFocusRequest, n) == 0;
      if (focus) (void)!write(c, "ok\n", 3);
      close(c);
      if (focus && onSecondLaunch_) onSecondLaunch_();
    }
  }
}

common::Status SingleInstance::NotifyHolder() const {
  if (holder_.empty()) return common::Fail("single-instance lock: no running copy was found");
  // Looked at again: the holder may have ended and someone else taken its name since.
  int fd = -1;
  if (probe(holder_, &fd) != Holder::Ours)
    return common::Fail(common::Errorf("connect %s: no running copy of this user", holder_));
  if (write(fd, kFocusRequest, sizeof(kFocusRequest) - 1) !=
      static_cast<ssize_t>(sizeof(kFocusRequest) - 1)) {
    int err = errno;
    close(fd);
    return common::Fail(common::Error::FromErrno(err, "write", holder_));
  }
  // Wait briefly for the holder's acknowledgement so that the request is not lost when this
  // copy exits right away.
  pollfd pf{fd, POLLIN, 0};
  char buf[4];
  if (poll(&pf, 1, kAnswerWaitMs) > 0) (void)!read(fd, buf, sizeof(buf));
  close(fd);
  return common::Ok();
}

common::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(
    const std::string& uniqueId, std::function<void()> onSecondLaunch) {
  auto si = SingleInstance::Acquire(uniqueId, std::move(onSecondLaunch));
  if (!si) return common::Fail(si.error());
  return std::unique_ptr<InstanceLock>(std::move(*si));
}

std::string InstanceLockName(const std::string& uniqueId) {
  return SingleInstance::SocketName(uniqueId);
}

std::string InstanceLockSocketPath(const std::string& uniqueId) {
  return SingleInstance::SocketPath(uniqueId);
}

}  // namespace platform
