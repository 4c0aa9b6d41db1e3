/*
 * Applies the product's setting definitions to the stored preferences: checks values by setting
 * type, adds the built-in kill switch, works out effective values (stored over default) and sets
 * the refresh interval policy. Preferences arrive as a Result, so a failed read counts the same as
 * nothing stored.
 */
#include "core/settings/settings.h"

#include <algorithm>
#include <array>

#include "common/format.h"
#include "core/config/config.h"

namespace settings {

bool IsValidValue(const models::Setting& s, std::string_view value) {
  if (s.Type == "select") {
    return std::any_of(s.SelectOptions.begin(), s.SelectOptions.end(),
                       [&](const models::SelectOption& o) { return o.Value == value; });
  }
  if (s.Type == "toggle") {
    // Exactly these twelve spellings are valid, so "yes" or "on" is rejected. KillSwitchOn reads
    // only the first six as on.
    static constexpr std::array<std::string_view, 12> kBool = {
        "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"};
    return std::find(kBool.begin(), kBool.end(), value) != kBool.end();
  }
  // Any other type, text included, rejects every value, so ValidateUpdate refuses any change to
  // it.
  return false;
}

void AddBuiltInSettings(models::AppConfig& cfg, bool killSwitchAvailable) {
  // Removes every entry with the kill switch key, the product's own included, and adds nothing.
  if (!killSwitchAvailable) {
    std::erase_if(cfg.Settings, [](const models::Setting& s) { return s.Key == kKillSwitchKey; });
    return;
  }
  // A product definition with the same key wins; the built-in one is appended only when none
  // exists.
  if (config::FindSetting(cfg, kKillSwitchKey)) return;
  models::Setting s;
  s.Key = std::string(kKillSwitchKey);
  s.Type = "toggle";
  s.Title = "Блокировать интернет без VPN";
  s.Description =
      "Пока VPN включён, ничего не уходит в интернет мимо туннеля, даже если связь оборвалась.";
  s.DefaultValue = "false";
  cfg.Settings.push_back(std::move(s));
}

bool KillSwitchOn(const models::AppConfig& cfg, const common::Result<models::Preferences>& prefs) {
  const std::string v = EffectiveValue(cfg, prefs, kKillSwitchKey);
  // A valid false value ("0", "f", "False") and any value that is not valid both read as off.
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

int64_t EffectiveRefreshIntervalMinutes(int64_t configured) {
  // For example, 0 and -5 both give 720, while 30 stays 30.
  if (configured <= 0) return kDefaultRefreshIntervalMinutes;
  return std::max<int64_t>(configured, 1);
}

std::map<std::string, std::string> EffectiveValues(
    const models::AppConfig& cfg, const common::Result<models::Preferences>& prefs) {
  std::map<std::string, std::string> out;
  // emplace keeps the first default when two settings share a key. Stored values for keys the
  // product does not define never enter the map.
  for (const auto& s : cfg.Settings) out.emplace(s.Key, s.DefaultValue);
  if (prefs) {
    for (const auto& s : cfg.Settings) {
      if (auto it = prefs->SettingValues.find(s.Key); it != prefs->SettingValues.end())
        out[s.Key] = it->second;
    }
  }
  return out;
}

std::string EffectiveValue(const models::AppConfig& cfg,
                           const common::Result<models::Preferences>& prefs, std::string_view key) {
  // Unlike EffectiveValues, this returns a stored value even for a key the product does not
  // define.
  if (prefs) {
    if (auto it = prefs->SettingValues.find(std::string(key)); it != prefs->SettingValues.end())
      return it->second;
  }
  if (auto s = config::FindSetting(cfg, key)) return s->DefaultValue;
  return "";
}

common::Status ValidateUpdate(const models::AppConfig& cfg, std::string_view key,
                              std::string_view value) {
  auto s = config::FindSetting(cfg, key);
  // For example, an unknown key "foo" gives: setting "foo" not enabled for this product.
  if (!s) return common::Fail(common::Errorf("setting %q not enabled for this product", key));
  if (!IsValidValue(*s, value))
    return common::Fail(common::Errorf("invalid value %q for setting %q", value, key));
  return common::Ok();
}

std::string VPNTypeOverride(const common::Result<models::Preferences>& prefs) {
  if (!prefs) return "";
  auto it = prefs->SettingValues.find("vpn_type");
  if (it == prefs->SettingValues.end()) return "";
  // Reads the preferences directly, without consulting the product configuration or validating the
  // value.
  return config::normalizedVPNType(it->second);
}

}  // namespace settings
