#pragma once
// The meaning of the product's user-adjustable settings: which values are valid, the effective
// value of each, and the background refresh policy. The application object joins these rules
// with the preferences file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/models/records.h"

namespace settings {

inline constexpr int64_t kDefaultRefreshIntervalMinutes = 720;

// The kill switch's toggle. The client supplies it itself, so every product's settings page
// draws it without a configuration change; a product may still define its own.
inline constexpr std::string_view kKillSwitchKey = "kill_switch";

// Appends the client's own settings the product configuration does not define (matched by
// key): the kill switch, off by default. Where the kill switch cannot work (killSwitchAvailable
// false) it is not offered at all, also not a product's own: a toggle that shows as on while
// nothing is blocked would mislead.
void AddBuiltInSettings(models::AppConfig& cfg, bool killSwitchAvailable);

// Whether the kill switch is on: its effective value read as a toggle ("true", "1", "t", ...);
// anything else is off.
bool KillSwitchOn(const models::AppConfig& cfg, const common::Result<models::Preferences>& prefs);

// "select": one of the options' values; "toggle": a boolean text as strconv.ParseBool reads it;
// any other type: nothing.
bool IsValidValue(const models::Setting& s, std::string_view value);

// 720 for zero or less, otherwise the configured minutes (at least one).
int64_t EffectiveRefreshIntervalMinutes(int64_t configured);

// Every product setting's key with its stored value, or its default when none is stored (or
// the preferences could not be read).
std::map<std::string, std::string> EffectiveValues(
    const models::AppConfig& cfg, const common::Result<models::Preferences>& prefs);

// The stored value (also for keys the product does not define), else the product default,
// else "".
std::string EffectiveValue(const models::AppConfig& cfg,
                           const common::Result<models::Preferences>& prefs, std::string_view key);

// Checks a change before it is stored: the setting must be enabled for the product and the value
// valid for it.
common::Status ValidateUpdate(const models::AppConfig& cfg, std::string_view key,
                              std::string_view value);

// The stored "vpn_type" value, trimmed and lowered; "" when none or unreadable.
std::string VPNTypeOverride(const common::Result<models::Preferences>& prefs);

}  // namespace settings
