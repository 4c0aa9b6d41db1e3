// PLACEHOLDER until the application object is built: Run with a minimal object that answers
// GetAppVersion, so that the shell, the page and the tray can be exercised end to end.

#include <string>

#include "core/run/cli.h"
#include "core/run/run.h"
#include "core/version/version.h"

namespace run {

int Run(std::string_view product, const shell::Assets& frontend,
        std::span<const uint8_t> iconConnected, std::span<const uint8_t> iconDisconnected) {
  if (auto rc = dumpLogIfAsked()) return *rc;
  if (handleCLI(product)) return 0;
  waitForParentExit();
  App app;
  app.GetStatus = [] { return std::string("disconnected"); };
  app.Bind = [](shell::Bridge& bridge) {
    bridge.Register("GetAppVersion", 0, [](const std::vector<std::string>&) {
      return common::Result<std::string>("\"" + std::string(version::BuildVersion) + "\"");
    });
  };
  return RunWithApp(product, frontend, iconConnected, iconDisconnected, std::move(app),
                    ScanArgs(processArgs()).browserShell);
}

}  // namespace run
