#include <atomic>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "core/logger/logger.h"
#include "core/run/cli.h"
#include "core/run/native_strings.h"
#include "core/run/run.h"
#include "core/tray/tray.h"
#include "platform/paths.h"
#include "shell/shell.h"

namespace run {

void focusWindow(const shell::ContextPtr& ctx) {
  if (!ctx) return;
  ctx->WindowUnminimise();
  ctx->WindowShow();
  ctx->WindowSetAlwaysOnTop(true);
  ctx->WindowSetAlwaysOnTop(false);
}

int RunWithApp(std::string_view product, const shell::Assets& frontend,
               std::span<const uint8_t> iconConnected, std::span<const uint8_t> iconDisconnected,
               App app, bool browserShell) {
  const std::string productId(product);

  // The tray, with its stop signal.
  auto facility = platform::NewTrayFacility(productId, /*sharedMainLoop=*/!browserShell);
  std::unique_ptr<tray::Manager> trayMgr = tray::NewManager(facility);

  // The context the start hook received; focusWindow does nothing until it is known.
  std::mutex ctxMu;
  shell::ContextPtr shellCtx;
  auto currentCtx = [&] {
    std::lock_guard lock(ctxMu);
    return shellCtx;
  };

  shell::Bridge bridge;
  if (app.Bind) app.Bind(bridge);

  shell::Options opts;
  opts.title = productId;
  opts.width = 460;
  opts.height = 720;
  opts.frameless = true;
  opts.resizable = false;
  opts.hideOnClose = true;
  // Hiding needs the tray icon to come back by; without a tray host the close minimises.
  opts.trayShown = [facility] { return facility->Shown(); };
  opts.disablePinchZoom = true;
  opts.assets = frontend;
  opts.bridge = &bridge;
  opts.onStartup = [&](shell::ContextPtr ctx) {
    {
      std::lock_guard lock(ctxMu);
      shellCtx = ctx;
    }
    if (app.Startup) app.Startup(ctx);
    const nativeStrings& strings = NativeStringsFor(productId);
    tray::Deps deps;
    deps.IconConnected.assign(iconConnected.begin(), iconConnected.end());
    deps.IconDisconnected.assign(iconDisconnected.begin(), iconDisconnected.end());
    deps.AppTitle = productId;
    deps.ShowLabel = strings.TrayShow;
    deps.QuitLabel = strings.TrayQuit;
    deps.GetStatus = app.GetStatus;
    deps.OnShow = [&] { focusWindow(currentCtx()); };
    deps.OnQuit = [ctx] { ctx->Quit(); };
    trayMgr->Start(std::move(deps));
  };
  // Nothing else happens at shutdown: in particular the tunnel stays as it is.
  opts.onShutdown = [&] { trayMgr->Stop(); };
  // Beside the program's other per-user state; without that folder there is no hand-over and
  // the next copy prints a new address.
  if (browserShell) {
    if (auto dir = platform::LocalAppData())
      opts.handOverFile = common::JoinPath(common::JoinPath(*dir, productId), "ui-handover.json");
  }
  opts.singleInstance.uniqueId = productId + "-desktop-single-instance";
  opts.singleInstance.onSecondInstanceLaunch = [&] { focusWindow(currentCtx()); };

  auto st = shell::Run(browserShell ? shell::Kind::Browser : shell::Kind::Native, opts);
  trayMgr->Stop();
  if (!st) {
    logger::Printf("[startup] fatal: %v", st.error());
    return 1;
  }
  return 0;
}

}  // namespace run
