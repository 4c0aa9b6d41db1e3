#pragma once
// One running copy per user and unique id. The first copy holds an abstract UNIX socket named
// from the id and the user id; a later copy connects to it, asks the holder to come to the
// front and ends. Abstract sockets vanish with their owner, so a crashed copy leaves no stale
// lock behind.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace shell {

class SingleInstance {
 public:
  // Holder side: acquired() tells whether this process is the first copy.
  // onSecondLaunch runs on the lock's own thread each time another copy announces itself.
  static common::Result<std::unique_ptr<SingleInstance>> Acquire(
      const std::string& uniqueId, std::function<void()> onSecondLaunch);
  ~SingleInstance();

  bool Acquired() const { return listenFd_ >= 0; }
  // For a copy that did not acquire the lock: tells the holder (which then runs its callback).
  common::Status NotifyHolder() const;

  // The socket name used for the id (without the leading NUL), for diagnostics and tests.
  static std::string SocketName(const std::string& uniqueId);

 private:
  SingleInstance() = default;
  void serve();

  std::string name_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::function<void()> onSecondLaunch_;
  std::thread thread_;
};

}  // namespace shell
