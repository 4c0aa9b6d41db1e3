/*
 * Supplies a product's country list. LoadCountries asks each configuration source URL with the
 * country-list suffix in turn, through the shared FetchDocument, and falls back to a built-in
 * table. The table is built once and never changed, and callers receive copies of its entries.
 */
#include "core/countries/countries.h"

#include <map>

#include "core/config/config.h"
#include "core/models/json.h"

namespace countries {
namespace {

// Products listed with {} get a present but empty list; products missing from the map get an
// absent one from BuiltinCountries.
const std::map<std::string, std::vector<models::Country>>& builtinTable() {
  static const std::map<std::string, std::vector<models::Country>> table = {
      {"elmarin",
       {
           {"🇦🇪 ОАЭ", "AE"},
           {"🇦🇲 Армения", "AM"},
           {"🇦🇹 Австрия", "AT"},
           {"🇦🇺 Австралия", "AU"},
           {"🇧🇪 Бельгия", "BE"},
           {"🇧🇬 Болгария", "BG"},
           {"🇧🇷 Бразилия", "BR"},
           {"🇨🇦 Канада", "CA"},
           {"🇨🇭 Швейцария", "CH"},
           {"🇨🇿 Чехия", "CZ"},
           {"🇩🇪 Германия", "DE"},
           {"🇩🇰 Дания", "DK"},
           {"🇪🇪 Эстония", "EE"},
           {"🇪🇸 Испания", "ES"},
           {"🇫🇮 Финляндия", "FI"},
           {"🇫🇷 Франция", "FR"},
           {"🇬🇧 Великобритания", "GB"},
           {"🇬🇪 Грузия", "GE"},
           {"🇭🇰 Гонконг", "HK"},
           {"🇭🇺 Венгрия", "HU"},
           {"🇮🇪 Ирландия", "IE"},
           {"🇮🇱 Израиль", "IL"},
           {"🇮🇹 Италия", "IT"},
           {"🇯🇵 Япония", "JP"},
           {"🇰🇿 Казахстан", "KZ"},
           {"🇱🇻 Латвия", "LV"},
           {"🇳🇱 Нидерланды", "NL"},
           {"🇳🇴 Норвегия", "NO"},
           {"🇵🇱 Польша", "PL"},
           {"🇷🇴 Румыния", "RO"},
           {"🇷🇸 Сербия", "RS"},
           {"🇸🇬 Сингапур", "SG"},
           {"🇹🇷 Турция", "TR"},
           {"🇺🇦 Украина", "UA"},
           {"🇺🇸 США", "US"},
       }},
      {"brevant", {}},
      {"dorvish", {}},
  };
  return table;
}

}  // namespace

CountryList BuiltinCountries(std::string_view product) {
  const auto& table = builtinTable();
  if (auto it = table.find(std::string(product)); it != table.end()) return it->second;
  return std::nullopt;
}

common::Result<CountryList> fetchFromSource(const common::Context& ctx, const std::string& url) {
  auto body = config::FetchDocument(ctx, url);
  if (!body) return common::Fail(body.error());
  auto doc = models::Unmarshal<models::CountryCatalogue>(*body);
  if (!doc) return common::Fail(doc.error());
  // Only the Countries field of the decoded catalogue is kept; a body that is JSON null has
  // already failed in FetchDocument.
  return std::move(doc->Countries);
}

CountryList LoadCountries(const common::Context& ctx, std::string_view product) {
  for (const auto& url : config::SourceURLs(product, "/desktop/country-list.json")) {
    // The first source that fetches and decodes ends the search, whatever list it carries; failed
    // sources are skipped without logging, unlike in LoadAppConfig.
    if (auto list = fetchFromSource(ctx, url)) return std::move(*list);
  }
  // Each call fetches again; when no source answers, a product missing from the table gets an
  // absent list.
  return BuiltinCountries(product);
}

}  // namespace countries
