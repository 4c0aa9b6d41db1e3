/*
 * Checks the pure setting rules first (value validation, the refresh interval fallback, adding the
 * built-in kill switch), then drives the app through the AppTest fixture: ServeConfig supplies the
 * product config, NewApp builds the app, and UpdateSetting, SavePreferences and LoadPreferences
 * read and write the stored preferences. The fixture's firewall decides whether the kill switch is
 * offered at all. Later cases write the preferences file directly, damage it, or update it from
 * several threads at once to see what readers and writers do.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_fixture.h"
#include "core/models/json.h"
#include "core/settings/settings.h"

namespace {

using apptest::AppTest;

// Every setting built here has key "k"; each option becomes a select option whose label and value
// are both that text, so {"awg","vless"} gives two such pairs.
models::Setting setting(std::string type, std::vector<std::string> options = {}) {
  models::Setting s;
  s.Key = "k";
  s.Type = std::move(type);
  for (auto& o : options) s.SelectOptions.push_back({o, o});
  return s;
}

TEST(SettingRules, ValidValues) {
  struct Case {
    models::Setting s;
    std::string value;
    bool valid;
  };
  // Matching is exact and case-sensitive for both type and value. A select accepts only a listed
  // value, so "VLESS" and " awg" fail. A toggle accepts "true", "T", "False" and "0" but not
  // "tRUE" or "yes". An empty value fails for both kinds, and a type such as "text", "Toggle" or "
  // toggle" accepts nothing.
  const Case cases[] = {
      {setting("select", {"awg", "vless"}), "vless", true},
      {setting("select", {"awg", "vless"}), "VLESS", false},
      {setting("select", {"awg", "vless"}), " awg", false},
      {setting("select"), "", false},
      {setting("toggle"), "true", true},
      {setting("toggle"), "T", true},
      {setting("toggle"), "False", true},
      {setting("toggle"), "0", true},
      {setting("toggle"), "yes", false},
      {setting("toggle"), "tRUE", false},
      {setting("toggle"), "", false},
      {setting("Toggle"), "true", false},
      {setting(" toggle"), "true", false},
      {setting("text"), "anything", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings::IsValidValue(c.s, c.value), c.valid) << c.s.Type << " / " << c.value;
}

TEST(SettingRules, RefreshInterval) {
  // Zero and negative intervals fall back to 720 minutes, while any positive value, even 1, is
  // kept as given.
  EXPECT_EQ(settings::EffectiveRefreshIntervalMinutes(-5), 720);
  EXPECT_EQ(settings::EffectiveRefreshIntervalMinutes(0), 720);
  EXPECT_EQ(settings::EffectiveRefreshIntervalMinutes(1), 1);
  EXPECT_EQ(settings::EffectiveRefreshIntervalMinutes(90), 90);
}

// Text added to the served config: three product settings, one with the miscased type "Toggle" and
// an invalid default "x", and a negative refresh interval.
const char* kSettings = R"(,"settings":[
  {"key":"vpn_type","type":"select","title":"Protocol","default_value":"awg",
   "select_options":[{"label":"AmneziaWG","value":"awg"},{"label":"VLESS","value":"vless"}]},
  {"key":"autostart","type":"toggle","title":"Start","default_value":"false"},
  {"key":"odd","type":"Toggle","title":"Odd","default_value":"x"}],
  "config_refresh_interval_minutes":-5)";

TEST(SettingRules, BuiltInKillSwitchIsAddedOnlyWhenTheProductHasNoneAndTheSystemCan) {
  models::Setting own = setting("toggle");
  own.Key = "kill_switch";
  own.DefaultValue = "true";
  models::Setting ownSelect = setting("select", {"on", "off"});
  ownSelect.Key = "kill_switch";
  models::Setting other = setting("toggle");
  struct Case {
    std::vector<models::Setting> product;
    bool available;                 // whether the system can put the table
    std::vector<std::string> keys;  // after the built-ins are added
    std::string lastDefault;
  };
  // When the system can put the table, a kill_switch toggle with default "false" is appended
  // unless the product already has that key, in which case the product's entry stays and no second
  // one is added. When it cannot, every kill_switch entry is dropped, whatever its type.
  const Case cases[] = {
      {{}, true, {"kill_switch"}, "false"},
      {{other}, true, {"k", "kill_switch"}, "false"},
      {{own}, true, {"kill_switch"}, "true"},
      {{other, ownSelect}, true, {"k", "kill_switch"}, ""},
      // Where it cannot work it is not offered, also not the product's own.
      {{other}, false, {"k"}, ""},
      {{own, other}, false, {"k"}, ""},
      {{other, ownSelect}, false, {"k"}, ""},
  };
  for (const auto& c : cases) {
    models::AppConfig cfg;
    cfg.Settings = c.product;
    settings::AddBuiltInSettings(cfg, c.available);
    std::vector<std::string> keys;
    for (const auto& s : cfg.Settings) keys.push_back(s.Key);
    EXPECT_EQ(keys, c.keys) << c.product.size() << " " << c.available;
    // The last default shows whose kill switch is left: "false" for the built-in one, the
    // product's own default otherwise, including the empty default of the select.
    EXPECT_EQ(cfg.Settings.back().DefaultValue, c.lastDefault);
  }
}

TEST_F(AppTest, ProductWithoutSettingsStillOffersTheKillSwitch) {
  ServeConfig();
  auto app = NewApp();
  ASSERT_TRUE(app->GetSettings());
  ASSERT_EQ(app->GetSettings()->size(), 1u);
  EXPECT_EQ(app->GetSettings()->front().Key, "kill_switch");
  EXPECT_EQ(app->GetSettings()->front().Title, "Блокировать интернет без VPN");
  EXPECT_EQ(app->GetSettingValues(),
            (std::map<std::string, std::string>{{"kill_switch", "false"}}));
  // The built-in toggle rejects "on" but accepts "true", in line with the toggle rules above.
  EXPECT_EQ(app->UpdateSetting("kill_switch", "on").error().Text(),
            R"(invalid value "on" for setting "kill_switch")");
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "true"));
  EXPECT_EQ(app->GetSettingValue("kill_switch"), "true");
  EXPECT_EQ(app->UpdateSetting("vpn_type", "awg").error().Text(),
            R"(setting "vpn_type" not enabled for this product)");
  // In the error text the key appears escaped, so a quote and a newline show as \" and \n.
  EXPECT_EQ(app->UpdateSetting("a\"b\n", "x").error().Text(),
            R"(setting "a\"b\n" not enabled for this product)");
  // A config with no interval also reports 720.
  EXPECT_EQ(app->GetConfigRefreshIntervalMinutes(), 720);
}

TEST_F(AppTest, WhereTheKillSwitchCannotWorkItIsNotOfferedAndNothingIsPut) {
  ServeConfig(R"(,"settings":[{"key":"kill_switch","type":"toggle","title":"T",)"
              R"("default_value":"true"}])");
  firewall->available = false;
  auto app = NewApp();
  // With the product's only setting removed, GetSettings gives no value at all rather than an
  // empty list.
  EXPECT_FALSE(app->GetSettings());  // no settings page at all
  EXPECT_TRUE(app->GetSettingValues().empty());
  EXPECT_EQ(app->UpdateSetting("kill_switch", "true").error().Text(),
            R"(setting "kill_switch" not enabled for this product)");
  // Nothing is put or removed on the firewall when the kill switch is not offered.
  EXPECT_TRUE(firewall->calls.empty());
}

TEST_F(AppTest, SettingUpdatesAreValidatedAndStoredAsGiven) {
  ServeConfig(kSettings);
  auto app = NewApp();
  ASSERT_TRUE(app->GetSettings());
  // "odd" stays listed even though its type is invalid; it just accepts no value, as the update
  // below shows.
  EXPECT_EQ(app->GetSettings()->size(), 4u);  // the product's three and the kill switch
  EXPECT_EQ(app->GetConfigRefreshIntervalMinutes(), 720);
  auto values = app->GetSettingValues();
  EXPECT_EQ(
      values,
      (std::map<std::string, std::string>{
          {"vpn_type", "awg"}, {"autostart", "false"}, {"odd", "x"}, {"kill_switch", "false"}}));

  EXPECT_EQ(app->UpdateSetting("autostart", "yes").error().Text(),
            R"(invalid value "yes" for setting "autostart")");
  EXPECT_EQ(app->UpdateSetting("odd", "true").error().Text(),
            R"(invalid value "true" for setting "odd")");
  // Values are stored exactly as sent, so "False" is not normalised.
  ASSERT_TRUE(app->UpdateSetting("autostart", "False"));
  ASSERT_TRUE(app->UpdateSetting("vpn_type", "vless"));
  EXPECT_EQ(app->GetSettingValue("autostart"), "False");
  EXPECT_EQ(app->GetSettingValues()["vpn_type"], "vless");
  EXPECT_EQ(app->savedVPNTypeOverride(), "vless");
  EXPECT_EQ(app->GetSettingValue("nosuch"), "");
}

TEST_F(AppTest, StoredValuesOfDroppedKeysAndTheTransportOverride) {
  ServeConfig(kSettings);
  auto app = NewApp();
  models::Preferences p;
  p.SettingValues = {{"dropped", "1"}, {"vpn_type", " VLESS "}};
  // Written straight to the file, as an older version of the product would have left it.
  auto st = storage::NewFileStorage("ostrel");
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->SavePreferences(p));
  // A single lookup still returns a stored key that the config no longer has, but the full map
  // lists only configured keys.
  EXPECT_EQ(app->GetSettingValue("dropped"), "1");
  EXPECT_EQ(app->GetSettingValues().count("dropped"), 0u);
  // The override is trimmed and lowercased, so " VLESS " reads as "vless".
  EXPECT_EQ(app->savedVPNTypeOverride(), "vless");
}

TEST_F(AppTest, CorruptPreferencesFailTheUpdateAndStayUntouched) {
  ServeConfig(kSettings);
  auto app = NewApp();
  std::string file = dir / "appdata/ostrel/preferences.json";
  // Truncated JSON that cannot be parsed.
  std::ofstream(file) << "{\"setting_values\": {\"autostart\": ";
  auto err = app->UpdateSetting("autostart", "true");
  // The update fails instead of overwriting, so the damaged bytes are still there afterwards.
  ASSERT_FALSE(err);
  std::stringstream ss;
  ss << std::ifstream(file).rdbuf();
  EXPECT_EQ(ss.str(), "{\"setting_values\": {\"autostart\": ");
  // Readers fall back to defaults instead of failing.
  EXPECT_EQ(app->GetSettingValues()["autostart"], "false");
  EXPECT_EQ(app->savedVPNTypeOverride(), "");
  // The page's own save goes through as sent when the file cannot be read.
  models::Preferences p;
  p.SelectedKeyType = "ostrel";
  p.SettingValues = {{"autostart", "true"}};
  // SavePreferences does not depend on reading the file, so it succeeds and stores the page's
  // values as sent.
  ASSERT_TRUE(app->SavePreferences(p));
  EXPECT_EQ(app->GetSettingValue("autostart"), "true");
}

TEST_F(AppTest, SavePreferencesKeepsTheStoredSettingValues) {
  ServeConfig(kSettings);
  auto app = NewApp();
  ASSERT_TRUE(app->UpdateSetting("autostart", "true"));
  models::Preferences p;
  p.SelectedKeyType = "ostrel";
  p.SelectedISOCountryCode = "NL";
  p.SettingValues = {{"autostart", "false"}, {"vpn_type", "vless"}};
  // The page's other fields are saved, but setting values come from the store: the page's "false"
  // and "vless" are dropped and the stored "true" is kept.
  ASSERT_TRUE(app->SavePreferences(p));
  auto stored = app->LoadPreferences();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SelectedISOCountryCode, "NL");
  EXPECT_EQ(stored->SettingValues, (std::map<std::string, std::string>{{"autostart", "true"}}));
}

TEST_F(AppTest, ConcurrentPreferenceUpdatesLoseNothing) {
  ServeConfig(R"(,"settings":[
    {"key":"a","type":"toggle","default_value":"false"},
    {"key":"b","type":"toggle","default_value":"false"},
    {"key":"c","type":"toggle","default_value":"false"},
    {"key":"d","type":"toggle","default_value":"false"}])");
  auto app = NewApp();
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  // The key is captured by value, so each thread keeps its own copy after the loop moves on.
  for (std::string key : {"a", "b", "c", "d"}) {
    threads.emplace_back([&, key] {
      for (int i = 0; i < kRounds; ++i) {
        // The last write of each thread is "true".
        EXPECT_TRUE(app->UpdateSetting(key, i % 2 ? "true" : "false"));
      }
    });
  }
  // A fifth thread saves preferences that have no setting values, which must not wipe the ones
  // written by the others.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      models::Preferences p;
      p.SelectedISOCountryCode = "C" + std::to_string(i);
      EXPECT_TRUE(app->SavePreferences(p));
    }
  });
  for (auto& t : threads) t.join();
  auto stored = app->LoadPreferences();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->SettingValues,
            (std::map<std::string, std::string>{
                {"a", "true"}, {"b", "true"}, {"c", "true"}, {"d", "true"}}));
  // This thread's last save, "C39", wins.
  EXPECT_EQ(stored->SelectedISOCountryCode, "C" + std::to_string(kRounds - 1));
}

}  // namespace
