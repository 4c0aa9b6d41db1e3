#pragma once
// Finding an installed WebView2 runtime, the way Microsoft advises installers to detect it: the
// runtime's updater registers its version as the value "pv" under a fixed client key, once per
// machine (in the 32-bit registry view on 64-bit Windows, and without it on 32-bit Windows) or
// once per user. A "pv" that is empty or "0.0.0.0" marks a removed runtime.
//
// The runtime of version V lives in <base>\Microsoft\EdgeWebView\Application\V\, <base> being
// "Program Files (x86)" for a per-machine install and the local application-data folder for a
// per-user one. The library the window loads is EBWebView\<arch>\EmbeddedBrowserWebView.dll
// inside it; <arch> is "x64" for this build. A registration whose library is missing (a broken
// or half-removed install) counts as none.

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/registry.h"

namespace platform::webview {

// The runtime's client id with the updater.
inline constexpr char kRuntimeClientId[] = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The three registrations in the order they are tried.
std::vector<std::string> RuntimeKeys();

struct Runtime {
  std::string version;  // the registered "pv"
  std::string folder;   // ...\Microsoft\EdgeWebView\Application\<version>
  std::string library;  // ...\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::string key;      // the registration it was found under
};

struct RuntimePlaces {
  Registry registry;
  std::string programFilesX86;  // base of per-machine installs
  std::string localAppData;     // base of per-user installs
};

// The places of this system: its registry and known folders.
common::Result<RuntimePlaces> SystemRuntimePlaces();

// The first registration whose library is there. When there is none, the error names every
// registration and why it does not serve ("not registered", "removed", a missing library).
common::Result<Runtime> FindRuntime(const RuntimePlaces& places);

// Whether text is a runtime version: four groups of decimal digits ("120.0.2210.91"). Anything
// else is refused before it becomes part of a path.
bool IsRuntimeVersion(const std::string& text);

}  // namespace platform::webview
