/*
 * Carries out the AmneziaWG tunnel contract shared by every system. Connect writes the
 * configuration to a private file and checks that it parses. It then starts a TunnelManager,
 * retrying on adapter-like errors, waits until the runner is running, and launches two background
 * tasks: an interface-index lookup and an exit watcher. The mutex mu guards the state, name, path
 * and runner. connectGen is raised on every connect and every stop, so a task from an earlier
 * connect drops its result, and every background thread goes through launch and is joined by
 * reapTasks or the destructor.
 */
#include "awg/manager.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "conf/config.h"
#include "core/logger/logger.h"
#include "platform/paths.h"
#include "platform/privatefiles.h"
#include "platform/tunnelhost.h"
#include "tunnelservice/tunnelmanager.h"
#include "wintun/wintun.h"

namespace awg {

using tunnel::Status;

// Trims blank characters, then keeps only the allowed characters, lower-cased. So "  My App.2 "
// gives "myapp2-tunnel", and an empty or all-symbol name gives "awg-tunnel".
std::string sanitizeTunnelName(std::string_view product) {
  size_t b = 0, e = product.size();
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (b < e && blank(product[b])) b++;
  while (e > b && blank(product[e - 1])) e--;
  std::string out;
  for (char c : product.substr(b, e - b)) {
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_') out += l;
  }
  if (out.empty()) out = "awg";
  return out + "-tunnel";
}

// Lower-cases the error text and looks for any of the listed pieces, so "Wintun: Problem Code
// 0x1F" counts as transient. A null error, or a text with none of the pieces, does not.
bool isTransientAdapterError(const common::Error* err) {
  if (!err) return false;
  std::string text = err->Text();
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kSubstrings[] = {
      "wintun",
      "create tun",
      "creating interface",
      "adapter",
      "problem code",
      "0x1f",
      "timed out waiting for device query",
      "the system cannot find the file specified",
      "the system cannot find the path specified",
      "cannot find the file",
      "cannot find the path",
  };
  for (const char* s : kSubstrings)
    if (text.find(s) != std::string::npos) return true;
  return false;
}

// An empty name returns 0 at once. Otherwise each failed lookup is followed by a 100 ms sleep, so
// a name that never appears costs five lookups and about 500 ms before the log line.
uint32_t lookupIfindex(const std::string& name) {
  if (name.empty()) return 0;
  for (int i = 0; i < 5; i++) {
    if (uint32_t idx = platform::LinkIndexByName(name)) return idx;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  logger::Printf("[awg] lookupIfindex: interface %q not found", name);
  return 0;
}

namespace {

// Flushes at once so the line shows up even when stdout is a buffered pipe.
void writeStdout(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The folder of the configuration file: created when missing, and it must be a real folder of
// this user that nobody else can write, because the file holds the private key.
common::Status prepareConfigDir(const std::string& dir) {
  // A call that fails and a call that reports false both fail the connect; false names a path that
  // exists but is not a private folder of this user.
  auto ok = platform::EnsurePrivateDir(dir, 0022);
  if (!ok) return common::Fail(ok.error());
  if (!*ok)
    return common::Fail(common::Errorf("mkdir %s: not a private directory of this user", dir));
  return common::Ok();
}

// Whether the file is gone now because of this call.
bool removeFile(const std::string& path) {
  // The error_code overload returns false instead of throwing when the file is missing or cannot
  // be removed.
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

}  // namespace

// A failed Wintun extraction is only logged, so constructing the manager never fails on it.
managerBase::managerBase(std::string_view product) {
  if (auto r = wintun::EnsureExtracted(); !r)
    logger::Printf("[awg] wintun.EnsureExtracted failed: %v", r.error());
  tunnelName = sanitizeTunnelName(product);
}

// The mutex mu is released before the threads are joined, because the exit watcher takes mu after
// its runner ends and would otherwise wait on it forever.
managerBase::~managerBase() {
  {
    std::unique_lock lk(mu);
    (void)stopTunnelLocked(common::Context::Background());
  }
  std::list<task> all;
  {
    std::lock_guard lk(tasksMu_);
    all.swap(tasks_);
  }
  for (task& t : all)
    if (t.thread.joinable()) t.thread.join();
}

// Joins only tasks whose done flag is set. The flag is stored after the task's function returns,
// so these joins finish at once and running tasks are left alone.
void managerBase::reapTasks() {
  std::lock_guard lk(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

// Every background thread starts here. Its done flag, shared with the thread, is what lets
// reapTasks tell finished tasks from running ones.
void managerBase::launch(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

std::string managerBase::ConfigPath() {
  std::shared_lock lk(mu);
  return configPath;
}

// Needs mu held exclusively. Only the Disconnected state returns at once, so Error and Connecting
// still get the clean-up. The wait for the runner runs in a task of its own while this loop polls
// every 50 ms, so a caller whose context ends stops waiting while that task lives on until reaped
// or joined.
common::Status managerBase::stopTunnelLocked(const common::Context& ctx) {
  if (currentState == Status::Disconnected) return common::Ok();
  if (tm) {
    // A copy, so the waiting task keeps the runner alive after tm is reset.
    std::shared_ptr<tunnelservice::TunnelManager> runner = tm;
    (void)runner->Stop();
    auto ended = std::make_shared<common::Context>(
        common::Context::WithCancel(common::Context::Background()));
    launch([runner, ended] {
      (void)runner->Wait();
      ended->Cancel();
    });
    // Whichever ends first: the runner or the caller's patience.
    while (!ended->Done() && !ctx.Done()) ended->SleepFor(std::chrono::milliseconds(50));
    tm.reset();
  }
  const std::string name = tunnelName.empty() ? "awg-tunnel" : tunnelName;
  // Adapter clean-up uses a background context, so it runs in full even when the caller's context
  // has ended.
  wintun::CleanupStaleAdapters(common::Context::Background(), name);
  if (!wintun::WaitForInterfaceGone(common::Context::Background(), name, std::chrono::seconds(5)))
    logger::Printf("[awg] adapter %q still present after stop", name);
  if (!configPath.empty()) {
    (void)removeFile(configPath);
    configPath.clear();
  }
  currentState = Status::Disconnected;
  // Raising the generation makes a pending index lookup from the ended connect drop its result.
  connectGen++;
  ownIfindex = 0;
  return common::Ok();
}

common::Status managerBase::Connect(const common::Context& ctx, const std::string& configText) {
  // Finished tasks from earlier connects are joined before mu is taken, so the list does not grow
  // across reconnects.
  reapTasks();
  std::unique_lock lk(mu);
  tunnelservice::UseFixedGUIDInsteadOfDeterministic = false;
  tunnelservice::DropPrivileges = false;

  // An empty text fails before anything is stopped, leaving a running tunnel as it was.
  if (configText.empty()) return common::Fail("empty awg config");

  (void)stopTunnelLocked(ctx);
  // Runs even when nothing was connected, since stopTunnelLocked skips its clean-up in the
  // Disconnected state.
  wintun::CleanupStaleAdapters(ctx, tunnelName.empty() ? "awg-tunnel" : tunnelName);

  // A failure here leaves the state Disconnected, as the stop above set it, rather than Error.
  if (!tunnelservice::IsElevated())
    return common::Fail("administrator privileges required to start tunnel");
  if (auto st = checkSystemReady(); !st) {
    currentState = Status::Error;
    return common::Fail(common::Errorf("failed to start tunnel: %w", st.error()));
  }

  currentState = Status::Connecting;
  // The file holds the private key: it goes to a folder of this user's own, never to a fixed
  // name in the shared temporary folder that another user could take first.
  std::string dir = configDirOverride_;
  if (dir.empty()) {
    auto own = platform::PrivateTempDir("quorvex");
    if (!own) {
      currentState = Status::Error;
      return common::Fail(common::Errorf("failed to create config directory: %w", own.error()));
    }
    dir = *own;
  }
  if (auto st = prepareConfigDir(dir); !st) {
    currentState = Status::Error;
    return common::Fail(common::Errorf("failed to create config directory: %w", st.error()));
  }
  if (tunnelName.empty()) tunnelName = sanitizeTunnelName("");
  // For example, the name "myapp-tunnel" gives "dir/myapp-tunnel.conf".
  const std::string path = dir + "/" + tunnelName + ".conf";
  if (auto st = platform::WritePrivateFile(path, configText); !st) {
    currentState = Status::Error;
    return common::Fail(common::Errorf("failed to write config file: %w", st.error()));
  }
  // Recorded before the parse check, so a text that fails it leaves the file in place in the Error
  // state, and the next stop removes it.
  configPath = path;

  // A text that cannot be parsed would only fail inside the runner after a reported success;
  // say so now instead.
  if (auto parsed = conf::FromWgQuickWithUnknownEncoding(configText, tunnelName); !parsed) {
    currentState = Status::Error;
    return common::Fail(common::Errorf("failed to start tunnel: %w", parsed.error()));
  }

  std::shared_ptr<tunnelservice::TunnelManager> runner;
  constexpr int kAttempts = 3;
  // Each attempt builds a new runner. A failure is retried only when attempts remain and the error
  // looks like adapter trouble; stale adapters are then cleaned and their removal awaited for up
  // to 5 seconds. So a "problem code 0x1f" failure on attempt 1 leads to attempt 2, while any
  // other error fails at once.
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    runner = tunnelservice::TunnelManager::NewTunnelManager(configText, tunnelName);
    auto st = runner->Start();
    if (st) break;
    writeStdout(
        common::Sprintf("tunnel start attempt %d/%d failed: %v\n", attempt, kAttempts, st.error()));
    if (attempt == kAttempts || !isTransientAdapterError(&st.error())) {
      currentState = Status::Error;
      return common::Fail(common::Errorf("failed to start tunnel: %w", st.error()));
    }
    wintun::CleanupStaleAdapters(ctx, tunnelName);
    wintun::WaitForAdapterRemoval(ctx, tunnelName, std::chrono::seconds(5));
  }

  // Only a run that got as far as "running" is a connection: one whose network configuration
  // failed has ended by now, with its reason.
  if (auto st = runner->WaitStarted(); !st) {
    currentState = Status::Error;
    return common::Fail(common::Errorf("failed to start tunnel: %w", st.error()));
  }

  // tm is set only after the runner reports running, so GetStatus sees only runners that got that
  // far.
  tm = runner;
  currentState = Status::Connected;
  // The generation of this connect; any later stop or connect raises connectGen past it.
  const uint64_t gen = ++connectGen;
  const std::string name = tunnelName;

  // The lookup may take about 500 ms and runs without mu, so its result is kept only while the
  // generation is still this connect's. The task captures this, and the destructor joins every
  // task.
  launch([this, gen, name] {
    uint32_t idx = lookupIfindex(name);
    if (connectGen.load() != gen) return;
    ownIfindex = idx;
    logger::Printf("[awg] tunnel connected name=%s ifindex=%d", name, idx);
  });
  // Copied so the watcher uses the delay set at connect time.
  const auto delay = exitWatcherDelay_;
  // Waits for this runner to end. If tm no longer points to it, or the state is Disconnected, a
  // stop or a later connect has already handled it and the watcher does nothing. Otherwise it
  // reports the tunnel disconnected, clearing the path only when the file was actually removed.
  launch([this, runner, delay] {
    auto st = runner->Wait();
    if (!st) writeStdout(common::Sprintf("tunnel exited with error: %v\n", st.error()));
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::unique_lock wl(mu);
    if (tm != runner || currentState == Status::Disconnected) return;
    if (!configPath.empty() && removeFile(configPath)) configPath.clear();
    currentState = Status::Disconnected;
    tm.reset();
    connectGen++;
    ownIfindex = 0;
  });
  return common::Ok();
}

common::Status managerBase::Disconnect(const common::Context&) {
  std::unique_lock lk(mu);
  // The caller's context is ignored: with a background context the stop waits until the runner has
  // ended.
  return stopTunnelLocked(common::Context::Background());
}

common::Result<Status> managerBase::GetStatus(const common::Context&) {
  std::shared_lock lk(mu);
  // A Connected state whose runner has stopped running is shown as Error until the exit watcher
  // takes mu and sets Disconnected.
  if (tm && !tm->IsRunning() && currentState == Status::Connected) return Status::Error;
  return currentState;
}

common::Result<bool> managerBase::IsConnected(const common::Context& ctx) {
  auto s = GetStatus(ctx);
  if (!s) return common::Fail(s.error());
  // Error and Connecting count as not connected.
  return *s == Status::Connected;
}

uint32_t managerBase::TunnelInterfaceIndex() {
  // Read without mu: 0 until the lookup of the current connect has stored an index, and 0 again
  // after a stop.
  return ownIfindex.load();
}

}  // namespace awg
