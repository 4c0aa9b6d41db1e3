#pragma once
// One running copy per user and unique id. The first copy holds the lock and listens; a later
// copy finds it, asks it to come to the front and ends. Only a holder of the same user is ever
// told anything, and no other user can keep the program from starting by taking the name first.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Whether this process is the first copy (it holds the lock while the object lives).
  virtual bool Acquired() const = 0;
  // For a copy that did not acquire the lock: tells the holder, which then runs its callback.
  virtual common::Status NotifyHolder() const = 0;
  // Where the lock listens, for diagnostics and tests.
  virtual std::vector<std::string> ListeningOn() const = 0;
};

// Takes the lock, or finds its holder. onSecondLaunch runs on the lock's own thread each time
// another copy announces itself.
common::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(
    const std::string& uniqueId, std::function<void()> onSecondLaunch);

// The first name the lock of an id is looked for under; it names the user as well, so two
// users' copies never meet.
std::string InstanceLockName(const std::string& uniqueId);

}  // namespace platform
