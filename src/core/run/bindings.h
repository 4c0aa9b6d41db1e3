#pragma once
// The page's view of the application object: every exported method of SharedApp on the bridge.

#include "core/app/shared_app.h"
#include "shell/bridge.h"

namespace run {

void BindSharedApp(shell::Bridge& bridge, core::SharedApp& app);

}  // namespace run
