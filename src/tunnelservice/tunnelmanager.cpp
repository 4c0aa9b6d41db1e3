/*
 * Runs one tunnel from a configuration string and reports its state. TunnelManager::Start launches
 * runObject::Execute on a thread. Execute parses the configuration, optionally starts an
 * interfaceWatcher, creates the adapter (retrying shortly after boot) and the device, applies the
 * settings, runs the script hooks, and then polls for stop requests and watcher errors. Whatever
 * step the run ends at, it falls through to a single teardown guarded by a deadline, and the
 * result becomes an exit code. Stop, WaitStarted and Wait talk to the run through two bounded
 * queues, the wg counter and errChan, which all sit behind wgMu_ or mu.
 */
#include "tunnelservice/tunnelmanager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "conf/config.h"
#include "core/logger/logger.h"
#include "device/device.h"
#include "device/uapi_access.h"
#include "platform/netconfig.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "platform/tunnelhost.h"
#include "ringlogger/ringlogger.h"
#include "tunnelservice/ifconfig.h"

namespace tunnelservice {

// When set, no requested GUID is passed, so adapter creation picks its own.
std::atomic<bool> UseFixedGUIDInsteadOfDeterministic{false};
std::atomic<bool> DropPrivileges{false};

// Any code not listed, including codes from another numbering, gets the generic unknown text.
std::string ServiceErrorText(uint32_t code) {
  switch (code) {
    case ErrorSuccess:
      return "No error";
    case ErrorRingloggerOpen:
      return "Unable to open log file";
    case ErrorLoadConfiguration:
      return "Unable to load configuration from path";
    case ErrorCreateWintun:
      return "Unable to create Wintun interface";
    case ErrorUAPIListen:
      return "Unable to listen on named pipe";
    case ErrorDNSLookup:
      return "Unable to resolve one or more DNS hostname endpoints";
    case ErrorFirewall:
      return "Unable to enable firewall rules";
    case ErrorDeviceSetConfig:
      return "Unable to set device configuration";
    case ErrorBindSocketsToDefaultRoutes:
      return "Unable to bind sockets to default route";
    case ErrorSetNetConfig:
      return "Unable to set interface addresses, routes, dns, and/or interface settings";
    case ErrorDetermineExecutablePath:
      return "Unable to determine path of running executable";
    case ErrorTrackTunnels:
      return "Unable to track existing tunnels";
    case ErrorEnumerateSessions:
      return "Unable to enumerate current sessions";
    case ErrorDropPrivileges:
      return "Unable to drop privileges";
    case ErrorRunScript:
      return "An error occurred while running a configuration script command";
    case ErrorWin32:
      return "An internal Windows error has occurred";
  }
  return "An unknown error has occurred";
}

// Non-service codes are taken as errno values for strerror, except kErrorGenericCommandFailed. The
// SystemError payload lets Execute recover the code later.
common::Error SystemErrorOf(uint32_t code, bool serviceSpecific) {
  std::string text;
  if (serviceSpecific)
    text = ServiceErrorText(code);
  else if (code == kErrorGenericCommandFailed)
    text = "generic command failure";
  else
    text = std::strerror(int(code));
  return common::Error::WithPayload(std::move(text), SystemError{code, serviceSpecific});
}

bool IsElevated() {
  return platform::IsElevated();
}

// ---- script hooks ----

namespace {

// Checks only each lead byte's length class (one to four bytes) and that the continuation bytes
// have the form 10xxxxxx; for example, C3 A9 passes as one two-byte character.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::mutex registryMu;
// Created on first use by scriptsAllowed; setScriptRegistry can replace it, and the mutex keeps
// the two from racing.
std::shared_ptr<platform::Registry> scriptRegistry;

// Read on every call, so a change to the registry value applies to the next script. A missing
// value or zero means scripts are off.
bool scriptsAllowed() {
  std::shared_ptr<platform::Registry> reg;
  {
    std::lock_guard lk(registryMu);
    if (!scriptRegistry) scriptRegistry = std::make_shared<platform::Registry>();
    reg = scriptRegistry;
  }
  auto v = reg->GetDWord("HKLM\\Software\\AmneziaWG", "DangerousScriptExecution");
  return v && *v != 0;
}

}  // namespace

// Wraps in backquotes only if the text is valid UTF-8 and contains no backquote, no EF BB BF
// sequence, no control character other than tab, and no DEL. For example, "echo hi" becomes `echo
// hi`, while a command containing a newline goes through common::Quote.
std::string backQuote(std::string_view s) {
  bool ok = validUTF8(s) && s.find('`') == std::string_view::npos &&
            s.find("\xEF\xBB\xBF") == std::string_view::npos;
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) ok = false;
  if (ok) return "`" + std::string(s) + "`";
  return common::Quote(s);
}

// An empty command succeeds without reading the registry, and a command skipped because scripts
// are off also succeeds. A nonzero exit becomes a non-service SystemError carrying
// kErrorGenericCommandFailed.
common::Status runScriptCommand(const std::string& command, const std::string& interfaceName) {
  if (command.empty()) return common::Ok();
  if (!scriptsAllowed()) {
    logger::Printf(
        "Skipping execution of script, because dangerous script execution is safely disabled: "
        "%s",
        backQuote(command));
    return common::Ok();
  }
  logger::Printf("Executing: %s", backQuote(command));

  // The interpreter receives the tunnel name in its environment, and each output line is logged as
  // it arrives.
  auto exitStatus = platform::RunCommandInterpreter(
      command, {{"AMNEZIAWG_TUNNEL_NAME", interfaceName}},
      [](const std::string& line) { logger::Printf("cmd> %s", line); });
  if (!exitStatus) return common::Fail(exitStatus.error());
  if (*exitStatus != 0) {
    logger::Printf("Command error exit status: %d", *exitStatus);
    return common::Fail(SystemErrorOf(kErrorGenericCommandFailed));
  }
  return common::Ok();
}

// ---- hooks ----

namespace internal {

namespace {
std::mutex hooksMu;
runHooks hooksValue;
}  // namespace

void setRunHooks(runHooks hooks) {
  std::lock_guard lk(hooksMu);
  hooksValue = std::move(hooks);
}
// Returns the stored hooks without taking hooksMu.
runHooks& currentRunHooks() {
  return hooksValue;
}

void setScriptRegistry(std::shared_ptr<platform::Registry> registry) {
  std::lock_guard lk(registryMu);
  scriptRegistry = std::move(registry);
}

std::string userAgent() {
  return common::Sprintf("WireGuard/%s (%s; %s)", "0.3.15", platform::OSDescription(),
                         platform::MachineArch());
}

// Formats a duration as hours, minutes and seconds. For example, 90 s: u is 90e9, frac(9) drops
// nine zero digits leaving 90, which gives "30s", then 1 minute, so the result is "1m30s". Another
// example is 1.5 ms (1500000 ns): prec is 6, the digits 000005 trim to "5", and u becomes 1,
// giving "1.5ms".
std::string goDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // The magnitude as unsigned, so that the most negative value does not overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(d.count()) : uint64_t(d.count());
  // Digits of v / 10^prec after the point, trailing zeros dropped; v / 10^prec stays in u.
  auto frac = [&u](int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      unsigned digit = unsigned(u % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), char('0' + digit));
      u /= 10;
    }
    return print ? "." + digits : std::string();
  };
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    const char* unit = "ns";
    if (u >= 1'000'000) {
      prec = 6;
      unit = "ms";
    } else if (u >= 1'000) {
      prec = 3;
      unit = "\u00b5s";
    }
    std::string f = frac(prec);
    out = std::to_string(u) + f + unit;
  } else {
    // At one second or more, the seconds keep up to nine fraction digits; minutes and hours are
    // whole, and each is printed only if nonzero.
    std::string f = frac(9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace internal

// ---- the run ----

namespace {

// Copied under hooksMu, so a run works with one consistent set of hooks even if setRunHooks is
// called meanwhile.
internal::runHooks snapshotHooks() {
  std::lock_guard lk(internal::hooksMu);
  return internal::hooksValue;
}

// Ends the whole process when the teardown does not finish in time.
class deadlockGuard {
 public:
  // The limit comes from the caller (hooks.deadlockGuard). _Exit ends the process without running
  // destructors or atexit handlers.
  explicit deadlockGuard(std::chrono::milliseconds limit)
      : thread_([this, limit] {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, limit, [this] { return done_; })) return;
          logger::Printf(
              "Failed to shutdown after 30 seconds. Probably dead locked. Printing "
              "stack and killing.");
          for (const std::string& l : platform::ThreadStacks())
            if (!l.empty()) logger::Printf("%s", l);
          std::_Exit(777);
        }) {}
  // Setting done_ wakes the guard thread so it returns early, and the join makes sure it never
  // outlives the guard.
  ~deadlockGuard() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct runResult {
  bool svcSpecificEC = false;
  uint32_t exitCode = 0;
};

}  // namespace

struct TunnelManager::runObject {
  std::string confString;
  std::string tunnelName;

  runResult Execute(chanQueue<ChangeRequest>& r, chanQueue<ServiceStatus>& changes);
};

// Every step records its failure through fail and returns from the lambda. Teardown then reads
// serviceError and err to derive the exit code and to decide whether the down scripts run.
runResult TunnelManager::runObject::Execute(chanQueue<ChangeRequest>& r,
                                            chanQueue<ServiceStatus>& changes) {
  const internal::runHooks hooks = snapshotHooks();
  changes.TrySend({StateStartPending, 0});

  uint32_t serviceError = ErrorSuccess;
  std::optional<common::Error> err;
  std::optional<conf::Config> config;
  std::unique_ptr<device::Device> dev;
  std::unique_ptr<device::Tun> tun;  // until the device owns it
  std::unique_ptr<interfaceWatcher> watcher;
  std::shared_ptr<platform::NetConfig> net;
  bool uapiListening = false;

  auto fail = [&](uint32_t code, common::Error e) {
    serviceError = code;
    err = std::move(e);
  };

  // The lambda is invoked immediately, so any return inside it goes straight to the teardown
  // below.
  [&] {
    if (auto st = ringlogger::InitGlobalLogger("TUN"); !st)
      logger::Printf("Warning: unable to initialize ringlogger: %v", st.error());

    auto parsed = conf::FromWgQuickWithUnknownEncoding(confString, tunnelName);
    if (!parsed) return fail(ErrorLoadConfiguration, parsed.error());
    config = std::move(*parsed);
    config->DeduplicateNetworkEntries();

    if (auto st = device::GrantUAPIAccessToCurrentUser(); !st)
      logger::Printf("Warning: unable to set UAPI security descriptor: %v", st.error());
    logger::SetPrefix("[" + tunnelName + "] ");
    logger::Printf("Starting %s", internal::userAgent());

    // Without the configureNetwork hook there is no watcher: no addresses, routes or DNS are
    // applied, and no socket binding happens.
    if (hooks.configureNetwork) {
      logger::Printf("Watching network interfaces");
      net = std::shared_ptr<platform::NetConfig>(platform::NewNetConfig());
      // A run that died left the system's DNS or IPv6 block: put them back before anything.
      if (auto st = net->RecoverNetwork(); !st)
        logger::Printf("Warning: unable to undo what an earlier run left: %v", st.error());
      auto w = interfaceWatcher::watchInterface(net);
      if (!w) return fail(ErrorSetNetConfig, w.error());
      watcher = std::move(*w);
    }

    logger::Printf("Resolving DNS names");
    // Hostname endpoints are resolved here, so a resolution failure is reported as ErrorDNSLookup
    // before any adapter exists.
    auto uapiConf = config->ToUAPI();
    if (!uapiConf) return fail(ErrorDNSLookup, uapiConf.error());

    logger::Printf("Creating Wintun interface");
    // The adapter GUID follows from the configuration, so that Windows keeps one network
    // profile for the same tunnel (Linux links have none). Worked out on a copy: it sorts.
    device::TunOptions tunOptions;
    if (!UseFixedGUIDInsteadOfDeterministic) {
      conf::Config sorted = *config;
      tunOptions.requestedGUID = deterministicGUID(sorted).Bytes();
    }
    auto create = hooks.createTUN;
    if (!create)
      create = [tunOptions](const std::string& name, int mtu) {
        return device::CreateTUNWithOptions(name, mtu, tunOptions);
      };
    auto uptime = hooks.uptimeSeconds ? hooks.uptimeSeconds : platform::UptimeSeconds;
    auto sleep = hooks.sleep ? hooks.sleep
                             : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Up to five attempts in all, with a one-second sleep before each retry, and only while the
    // uptime is at most 240 s. For example, a failure at 30 s uptime gives four retries; a failure
    // at 300 s gives none.
    common::Result<std::unique_ptr<device::Tun>> created = create(tunnelName, 0);
    for (int i = 1; !created && i < 5; i++) {
      double up = uptime();
      if (up > 240) break;
      sleep(std::chrono::seconds(1));
      // The uptime as the system counts it, in whole milliseconds.
      logger::Printf("Retrying Wintun creation after failure because system just booted (T+%s): %v",
                     internal::goDuration(std::chrono::milliseconds(int64_t(up * 1000))),
                     created.error());
      created = create(tunnelName, 0);
    }
    if (!created) return fail(ErrorCreateWintun, created.error());
    tun = std::move(*created);

    // PreUp runs once the adapter exists but before the device is created or configured.
    if (auto st = runScriptCommand(config->Interface.PreUp, tunnelName); !st)
      return fail(ErrorRunScript, st.error());

    logger::Printf("WARNING: WFP firewall disabled");
    logger::Printf("Keeping privileges (in-process tunnel)");

    logger::Printf("Creating interface instance");
    device::Logger devLog;
    devLog.verbose = [](const std::string& l) { logger::Printf("%s", l); };
    devLog.error = devLog.verbose;
    const std::string ifname = tun->Name();
    // Wintun knows its adapter's index; a device that does not is looked up by name.
    uint32_t ifindex = tun->InterfaceIndex();
    if (ifindex == 0) ifindex = platform::LinkIndexByName(ifname);
    // The device takes ownership of tun and leaves it null, so teardown closes tun by itself only
    // when the run failed before this line.
    dev = device::Device::Create(std::move(tun), std::make_unique<device::Bind>(), devLog);

    logger::Printf("Setting interface configuration");
    // The UAPI socket opens before the settings are applied and is served only once the
    // interface is configured.
    std::string uapiPath;
    if (hooks.uapiDir.empty()) {
      uapiPath = device::PrepareUAPIPath(tunnelName);
    } else {
      (void)common::MkdirAll(hooks.uapiDir, 0755);
      uapiPath = hooks.uapiDir + "/" + tunnelName + ".sock";
    }
    // A failure to listen does not end the run; it only means ServeUAPI is skipped later.
    if (auto st = dev->ListenUAPI(uapiPath); !st) {
      logger::Printf("Warning: unable to listen on UAPI pipe, continuing without UAPI: %v",
                     st.error());
    } else {
      uapiListening = true;
    }
    if (auto st = dev->IpcSet(*uapiConf); !st) return fail(ErrorDeviceSetConfig, st.error());

    logger::Printf("Bringing peers up");
    (void)dev->Up();

    if (watcher) {
      device::Device* d = dev.get();
      Binder binder = [d](platform::NetFamily f, uint32_t index, bool blackhole) {
        // With no physical route left, bind to the loopback link so that the tunnel's own
        // datagrams are dropped instead of looping back into the tunnel.
        if (index == 0 && blackhole) index = platform::LoopbackLinkIndex();
        return d->BindSockets().BindToInterfaceIndex(
            f == platform::NetFamily::kIPv4 ? AF_INET : AF_INET6, int(index));
      };
      // Configure gets a copy of the configuration, and the binder keeps a raw device pointer, so
      // the watcher must be destroyed before dev (see teardown).
      watcher->Configure(std::move(binder), *config, Adapter{ifindex, ifname});
      // Configure applies everything before it returns: a failure ends the run here, before
      // it is ever reported as running.
      if (auto we = watcher->NextError(std::chrono::milliseconds(0)))
        return fail(we->code, we->err);
    }

    if (uapiListening && dev->ServeUAPI(uapiPath)) logger::Printf("Listening for UAPI requests");

    if (auto st = runScriptCommand(config->Interface.PostUp, tunnelName); !st)
      return fail(ErrorRunScript, st.error());

    changes.TrySend({StateRunning, kAcceptStop | kAcceptShutdown});
    logger::Printf("Startup complete");

    // Polls every 50 ms. A watcher error ends the run as a failure, while a closed device or a
    // closed request queue ends it without error.
    for (;;) {
      if (watcher) {
        if (auto we = watcher->NextError(std::chrono::milliseconds(0)))
          return fail(we->code, we->err);
      }
      if (dev->IsClosed()) return;
      bool closed = false;
      auto c = r.ReceiveFor(std::chrono::milliseconds(50), &closed);
      if (closed) return;
      if (!c) continue;
      switch (c->cmd) {
        case CmdStop:
        case CmdShutdown:
          return;
        case CmdInterrogate:
          // Interrogate echoes back the status carried in the request.
          changes.TrySend(c->currentStatus);
          break;
        default:
          logger::Printf("Unexpected service control request #%d\n", c->cmd);
      }
    }
  }();

  // Teardown, whichever step the run ended at.
  runResult res;
  // A non-service SystemError with no cause wins over serviceError. For example, a failing PreUp
  // script gives kErrorGenericCommandFailed with svcSpecificEC false, while a failed adapter
  // creation whose error is not a SystemError gives ErrorCreateWintun with svcSpecificEC true.
  if (err) {
    if (const SystemError* se = err->As<SystemError>();
        se && !se->serviceSpecific && err->Cause() == nullptr) {
      res.exitCode = se->code;
    }
  }
  if (res.exitCode == 0 && serviceError != ErrorSuccess) {
    res.exitCode = serviceError;
    res.svcSpecificEC = true;
  }
  if (err && serviceError != ErrorSuccess)
    logger::Printf("%v: %w", ServiceErrorText(serviceError), *err);
  else if (err)
    logger::Printf("%v", *err);
  else if (serviceError != ErrorSuccess)
    logger::Printf("%v", ServiceErrorText(serviceError));
  changes.TrySend({StateStopPending, 0});

  {
    deadlockGuard guard(hooks.deadlockGuard);
    const bool hadDevice = dev != nullptr;
    // PreDown runs only after a clean run that created a device. Its failure sets err, which skips
    // PostDown but no longer changes the exit code computed above.
    if (!err && hadDevice) {
      if (auto st = runScriptCommand(config->Interface.PreDown, tunnelName); !st) err = st.error();
    }
    // Watcher first, so the monitors stop binding the device's sockets and the system settings are
    // restored before the device closes.
    if (watcher) watcher->Destroy();
    if (dev) dev->Close();
    if (tun) tun->Close();
    if (!err && hadDevice) (void)runScriptCommand(config->Interface.PostDown, tunnelName);
    watcher.reset();
    dev.reset();
  }
  logger::Printf("Shutting down");
  return res;
}

// ---- the manager ----

std::unique_ptr<TunnelManager> TunnelManager::NewTunnelManager(std::string confString,
                                                               std::string tunnelName) {
  return std::unique_ptr<TunnelManager>(
      new TunnelManager(std::move(confString), std::move(tunnelName)));
}

// Asks a live run to stop without blocking, then joins its thread; with no run ever started, only
// the join check remains.
TunnelManager::~TunnelManager() {
  std::shared_ptr<chanQueue<ChangeRequest>> req;
  {
    std::lock_guard lk(mu);
    req = requests;
  }
  if (req) req->TrySend({CmdStop, {}});
  if (runThread_.joinable()) runThread_.join();
}

// Each run gets fresh queues of capacity 10. wg is incremented before the thread starts, so a Wait
// that follows cannot return before the run ends.
common::Status TunnelManager::Start() {
  std::lock_guard lk(mu);
  if (running) return common::Fail("tunnel is already running");
  if (!IsElevated()) return common::Fail("administrator privileges required");
  // The previous run has ended (running is false); collect its thread.
  if (runThread_.joinable()) runThread_.join();
  service = std::make_shared<runObject>(runObject{confString, tunnelName});
  requests = std::make_shared<chanQueue<ChangeRequest>>(10);
  changes = std::make_shared<chanQueue<ServiceStatus>>(10);
  running = true;
  {
    std::lock_guard wl(wgMu_);
    wg++;
  }
  auto svc = service;
  auto req = requests;
  auto chg = changes;
  // The thread holds its own shared pointers, so its queues stay alive even after a later Start
  // replaces the members.
  runThread_ = std::thread([this, svc, req, chg] {
    runResult r = svc->Execute(*req, *chg);
    std::optional<common::Error> e;
    if (r.exitCode != 0) e = SystemErrorOf(r.exitCode, r.svcSpecificEC);
    finishRun(std::move(e));
  });
  return common::Ok();
}

// errChan keeps only the first error until Stop or Wait takes it. It is set before running is
// cleared and wg drops, so WaitStarted and Stop can see it once the run is gone.
void TunnelManager::finishRun(std::optional<common::Error> err) {
  if (err) {
    std::lock_guard wl(wgMu_);
    if (!errChan) errChan = std::move(err);  // never waits for a full queue
  }
  {
    std::lock_guard lk(mu);
    running = false;
  }
  {
    std::lock_guard wl(wgMu_);
    wg--;
  }
  wgCv_.notify_all();
}

// Returns Ok at once if nothing is running. Otherwise it waits up to 2 s to enqueue the stop, then
// up to 2 s for the run to end or report an error, and takes that error.
common::Status TunnelManager::Stop() {
  std::shared_ptr<chanQueue<ChangeRequest>> req;
  {
    std::lock_guard lk(mu);
    if (!running) return common::Ok();
    req = requests;
  }
  if (!req->SendFor({CmdStop, {}}, std::chrono::seconds(2)))
    return common::Fail("tunnel stop request timed out");
  std::unique_lock wl(wgMu_);
  if (!wgCv_.wait_for(wl, std::chrono::seconds(2), [this] { return errChan || wg == 0; }))
    return common::Fail("tunnel stop timed out");
  if (errChan) {
    common::Error e = std::move(*errChan);
    errChan.reset();
    return common::Fail(std::move(e));
  }
  return common::Ok();
}

// Keeps reading statuses while they arrive or the run is alive. An error found here is copied, not
// taken, so Wait still returns it.
common::Status TunnelManager::WaitStarted() {
  std::shared_ptr<chanQueue<ServiceStatus>> chg;
  {
    std::lock_guard lk(mu);
    chg = changes;
  }
  if (!chg) return common::Fail("tunnel was never started");
  for (;;) {
    auto s = chg->ReceiveFor(std::chrono::milliseconds(50));
    if (s && s->state == StateRunning) return common::Ok();
    if (s || IsRunning()) continue;
    // The run has ended without reaching "running": its error stays for Wait as well.
    std::lock_guard wl(wgMu_);
    if (errChan) return common::Fail(*errChan);
    return common::Fail("tunnel stopped while starting");
  }
}

bool TunnelManager::IsRunning() {
  std::lock_guard lk(mu);
  return running;
}

// Blocks until every started run has finished, then takes any recorded error, so a second Wait
// returns Ok.
common::Status TunnelManager::Wait() {
  std::unique_lock wl(wgMu_);
  wgCv_.wait(wl, [this] { return wg == 0; });
  if (errChan) {
    common::Error e = std::move(*errChan);
    errChan.reset();
    return common::Fail(std::move(e));
  }
  return common::Ok();
}

}  // namespace tunnelservice
