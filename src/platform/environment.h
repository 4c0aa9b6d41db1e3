#pragma once
// The process environment as UTF-8 text. The implementations sit under the common module
// (src/platform/<system>/common/), so that every target, tests included, can use them.
//
// Windows keeps no empty variables: setting one to the empty text removes it there. Every
// reader of this project treats an empty variable as an unset one, so both systems agree.

#include <optional>
#include <string>

namespace platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets the variable (nullopt: removes it) for this process and the children it starts
// afterwards; readers through std::getenv see the change too.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

}  // namespace platform
