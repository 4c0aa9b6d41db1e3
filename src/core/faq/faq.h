#pragma once
// The per-product help catalogue: the first remote source that answers, else a built-in one.
// Fetched afresh on every call; nothing is cached.

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "core/models/records.h"

namespace faq {

using Config = models::HelpConfig;
using Topic = models::Topic;
using Question = models::Question;

// Never fails.
Config LoadFAQConfig(const common::Context& ctx, std::string_view product);

Config BuiltinConfig(std::string_view product);

common::Result<Config> fetchFromSource(const common::Context& ctx, const std::string& url);

}  // namespace faq
