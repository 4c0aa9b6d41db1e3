#pragma once
// The shell context the start hook hands to the application object: events to the page,
// window operations and the clipboard go through it. The shell defines the interface; the core
// only holds and calls it.

#include <memory>

#include "shell/context.h"

namespace core {

using ShellContext = shell::Context;
using ShellContextPtr = std::shared_ptr<ShellContext>;

}  // namespace core
