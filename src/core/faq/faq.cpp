/*
 * Supplies a product's help catalogue: LoadFAQConfig tries each configuration source URL with the
 * help-config suffix, through FetchDocument, and falls back to BuiltinConfig.
 */
#include "core/faq/faq.h"

#include "core/config/config.h"
#include "core/models/json.h"

namespace faq {

// brevant gets a description and present but empty topics, dorvish only empty topics, and any
// other product a default-constructed Config.
Config BuiltinConfig(std::string_view product) {
  Config c;
  if (product == "brevant") {
    c.MainDescription =
        "Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу "
        "поддержки.";
    c.Topics.emplace();
  } else if (product == "dorvish") {
    c.Topics.emplace();
  }
  return c;
}

common::Result<Config> fetchFromSource(const common::Context& ctx, const std::string& url) {
  auto body = config::FetchDocument(ctx, url);
  if (!body) return common::Fail(body.error());
  return models::Unmarshal<Config>(*body);
}

Config LoadFAQConfig(const common::Context& ctx, std::string_view product) {
  for (const auto& url : config::SourceURLs(product, "/desktop/help-config.json")) {
    if (auto cfg = fetchFromSource(ctx, url)) return std::move(*cfg);
  }
  return BuiltinConfig(product);
}

}  // namespace faq
