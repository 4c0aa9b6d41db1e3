// Run with the application object: SharedApp built from the product identifier, its exported
// methods bound to the page, its Startup as the start hook and its tunnel status for the tray.

#include "core/run/run.h"

#include <string>

#include "core/app/shared_app.h"
#include "core/run/bindings.h"
#include "core/run/cli.h"
#include "core/run/models_codec.h"
#include "shell/bind.h"

namespace run {

// Every exported method of SharedApp, one line each. Startup is the start hook and not the
// page's to call, so it is not bound.
void BindSharedApp(shell::Bridge& bridge, core::SharedApp& app) {
  using core::SharedApp;
  shell::Binder<ModelsCodec, SharedApp> bind(bridge, app);
  bind("ApplyRequiredUpdate", &SharedApp::ApplyRequiredUpdate);
  bind("ApplyUpdate", &SharedApp::ApplyUpdate);
  bind("ChangeServer", &SharedApp::ChangeServer);
  bind("CheckChangeServer", &SharedApp::CheckChangeServer);
  bind("CheckForUpdate", &SharedApp::CheckForUpdate);
  bind("CheckOTPCode", &SharedApp::CheckOTPCode);
  bind("ClearUserData", &SharedApp::ClearUserData);
  bind("ConnectAWG", &SharedApp::ConnectAWG);
  bind("ConnectAWGWithOptions", &SharedApp::ConnectAWGWithOptions);
  bind("DisconnectAWG", &SharedApp::DisconnectAWG);
  bind("DownloadAWGKey", &SharedApp::DownloadAWGKey);
  bind("ForceBindPublicRequest", &SharedApp::ForceBindPublicRequest);
  bind("GenerateHWID", &SharedApp::GenerateHWID);
  bind("GenerateSupportInfo", &SharedApp::GenerateSupportInfo);
  bind("GetAWGStatus", &SharedApp::GetAWGStatus);
  bind("GetAppVersion", &SharedApp::GetAppVersion);
  bind("GetAvailableUpdateText", &SharedApp::GetAvailableUpdateText);
  bind("GetConfigRefreshIntervalMinutes", &SharedApp::GetConfigRefreshIntervalMinutes);
  bind("GetConnections", &SharedApp::GetConnections);
  bind("GetCountries", &SharedApp::GetCountries);
  bind("GetFAQConfig", &SharedApp::GetFAQConfig);
  bind("GetOTPCode", &SharedApp::GetOTPCode);
  bind("GetProfileBotLink", &SharedApp::GetProfileBotLink);
  bind("GetRequest", &SharedApp::GetRequest);
  bind("GetRequiredUpdateText", &SharedApp::GetRequiredUpdateText);
  bind("GetSettingValue", &SharedApp::GetSettingValue);
  bind("GetSettingValues", &SharedApp::GetSettingValues);
  bind("GetSettings", &SharedApp::GetSettings);
  bind("GetSupportChatURL", &SharedApp::GetSupportChatURL);
  bind("GetSupportEmail", &SharedApp::GetSupportEmail);
  bind("GetSupportLink", &SharedApp::GetSupportLink);
  bind("GetSystemInfo", &SharedApp::GetSystemInfo);
  bind("GetTelegramChannelLink", &SharedApp::GetTelegramChannelLink);
  bind("GetUpdateInfo", &SharedApp::GetUpdateInfo);
  bind("IsAWGConnected", &SharedApp::IsAWGConnected);
  bind("IsBackgroundConfigRefreshEnabled", &SharedApp::IsBackgroundConfigRefreshEnabled);
  bind("IsChangeServerEnabled", &SharedApp::IsChangeServerEnabled);
  bind("IsInviteCodeOnLoginEnabled", &SharedApp::IsInviteCodeOnLoginEnabled);
  bind("IsRequiredUpdate", &SharedApp::IsRequiredUpdate);
  bind("LoadPreferences", &SharedApp::LoadPreferences);
  bind("LoadUserData", &SharedApp::LoadUserData);
  bind("LogUI", &SharedApp::LogUI);
  bind("LoginWithVPNKey", &SharedApp::LoginWithVPNKey);
  bind("SavePreferences", &SharedApp::SavePreferences);
  bind("SaveUserData", &SharedApp::SaveUserData);
  bind("SetClipboardText", &SharedApp::SetClipboardText);
  bind("StartInstallIfNeeded", &SharedApp::StartInstallIfNeeded);
  bind("UpdateSetting", &SharedApp::UpdateSetting);
}

int Run(std::string_view product, const shell::Assets& frontend,
        std::span<const uint8_t> iconConnected, std::span<const uint8_t> iconDisconnected) {
  // Printing the tunnel's ring log needs nothing of the application.
  if (auto rc = dumpLogIfAsked()) return *rc;
  // 1. The uninstall mode ends the process before anything else exists.
  if (handleCLI(product)) return 0;
  // 2. Let a previous copy finish leaving.
  waitForParentExit();
  // 3. The application object (loads the product configuration).
  std::shared_ptr<core::SharedApp> app = core::NewSharedApp(std::string(product));

  App hooks;
  hooks.Startup = [app](shell::ContextPtr ctx) { app->Startup(std::move(ctx)); };
  // The tray never shows an error state of its own: a failing status reads as disconnected.
  hooks.GetStatus = [app] {
    auto st = app->GetAWGStatus();
    return st ? *st : std::string("disconnected");
  };
  hooks.Bind = [app](shell::Bridge& bridge) { BindSharedApp(bridge, *app); };
  return RunWithApp(product, frontend, iconConnected, iconDisconnected, std::move(hooks),
                    ScanArgs(processArgs()).browserShell);
}

}  // namespace run
