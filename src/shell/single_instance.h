#pragma once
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

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace shell {

class SingleInstance {
 public:
  // Holder side: acquired() tells whether this process is the first copy.
  // onSecondLaunch runs on the lock's own thread each time another copy announces itself.
  static common::Result<std::unique_ptr<SingleInstance>> Acquire(
      const std::string& uniqueId, std::function<void()> onSecondLaunch);
  ~SingleInstance();

  bool Acquired() const { return acquired_; }
  // For a copy that did not acquire the lock: tells the holder (which then runs its callback).
  // Only a holder of this user is ever told.
  common::Status NotifyHolder() const;

  // The first abstract socket name used for the id (without the leading NUL), for diagnostics
  // and tests.
  static std::string SocketName(const std::string& uniqueId);
  // The socket file in the private runtime folder, or "" when there is no such folder.
  static std::string SocketPath(const std::string& uniqueId);

  // Where the lock listens ("@name" for an abstract socket, else the socket file's path).
  std::vector<std::string> ListeningOn() const;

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

}  // namespace shell
