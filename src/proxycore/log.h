#pragma once
// The proxy core's log: numeric levels as its subscribers see them, and the sink that every part
// of the core writes through.

#include <functional>
#include <string_view>

namespace proxycore {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// Receives one line of the core's log. Must be cheap and thread-safe; parts of the core call it
// from any thread.
using LogSink = std::function<void(LogLevel level, std::string_view text)>;

}  // namespace proxycore
