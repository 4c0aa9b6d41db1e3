// The UAPI endpoint on Linux: a UNIX socket served by a thread of the device.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "device/device.h"
#include "device/device_impl.h"
#include "device/uapi_access.h"
#include "device/uapi_server_protocol.h"

namespace device {

// The socket is made with mode 0600 by the process's own user: that user has access already.
common::Status GrantUAPIAccessToCurrentUser() {
  return common::Ok();
}

std::string PrepareUAPIPath(const std::string& tunnelName) {
  const std::string dir = "/var/run/amneziawg";
  ::mkdir(dir.c_str(), 0755);
  return dir + "/" + tunnelName + ".sock";
}

// ---- UAPI connections ----

void Device::HandleUAPI(int fd) {
  const std::atomic<bool>& stop = impl_->stopUapi;
  uapi::Connection conn;
  // Waits in short steps so that a close of the device ends an idle connection.
  conn.read = [fd, &stop](char* buf, size_t cap) -> long {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 200);
      if (stop.load()) return 0;
      if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
      if (pr < 0) return -1;
      ssize_t n = ::read(fd, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<long>(n);
    }
  };
  conn.write = [fd](std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  };
  uapi::ServeConnection(*this, conn);
}

namespace {

// Opens the UAPI socket (mode 0600; a stale socket file is replaced, nothing else is).
common::Status ListenUapiLocked(Device::Impl& d, const std::string& socketPath) {
  if (d.uapiFd >= 0) return common::Fail("UAPI is already being served");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path))
    return common::Fail(common::Sprintf("socket path too long: %s", socketPath));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  struct stat st;
  if (::lstat(socketPath.c_str(), &st) == 0) {
    // Replace a stale socket, never anything else.
    if (!S_ISSOCK(st.st_mode))
      return common::Fail(common::Sprintf("%s exists and is not a socket", socketPath));
    ::unlink(socketPath.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "socket", socketPath));
  // The socket is created with the process umask; narrow it before anyone can connect.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      ::chmod(socketPath.c_str(), 0600) < 0 || ::listen(fd, 16) < 0) {
    int err = errno;
    ::close(fd);
    ::unlink(socketPath.c_str());
    return common::Fail(common::Error::FromErrno(err, "listen", socketPath));
  }
  d.uapiFd = fd;
  d.uapiPath = socketPath;
  return common::Ok();
}

}  // namespace

common::Status Device::ListenUAPI(const std::string& socketPath) {
  Impl& d = *impl_;
  std::lock_guard lock(d.uapiMu);
  if (IsClosed()) return common::Fail("device is closed");
  return ListenUapiLocked(d, socketPath);
}

common::Status Device::ServeUAPI(const std::string& socketPath) {
  Impl& d = *impl_;
  std::lock_guard lock(d.uapiMu);
  if (d.uapiThread.joinable()) return common::Fail("UAPI is already being served");
  if (IsClosed()) return common::Fail("device is closed");
  if (d.uapiFd < 0) {
    if (auto st = ListenUapiLocked(d, socketPath); !st) return st;
  }
  const int fd = d.uapiFd;
  d.stopUapi.store(false);
  d.uapiThread = std::thread([this, fd] {
    Impl& di = *impl_;
    while (!di.stopUapi.load()) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 200);
      if (pr <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard l(di.uapiMu);
        di.uapiActive++;
      }
      std::thread([this, c] {
        HandleUAPI(c);
        ::close(c);
        Impl& dd = *impl_;
        std::lock_guard l(dd.uapiMu);
        if (--dd.uapiActive == 0) dd.uapiCv.notify_all();
      }).detach();
    }
  });
  return common::Ok();
}

void StopUapiServer(Device::Impl& d) {
  std::thread accept;
  {
    std::lock_guard lock(d.uapiMu);
    d.stopUapi.store(true);
    accept = std::move(d.uapiThread);
  }
  if (accept.joinable()) accept.join();
  std::unique_lock lock(d.uapiMu);
  if (d.uapiFd >= 0) {
    ::close(d.uapiFd);
    ::unlink(d.uapiPath.c_str());
    d.uapiFd = -1;
  }
  // Connection threads notice the stop flag within their poll interval.
  d.uapiCv.wait(lock, [&] { return d.uapiActive == 0; });
}

}  // namespace device
