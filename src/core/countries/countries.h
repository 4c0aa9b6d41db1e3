#pragma once
// The per-product country catalogue: the first remote source that answers, else a built-in
// list. Fetched afresh on every call; nothing is cached.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/models/records.h"

namespace countries {

// An absent list (written as null) is distinct from an empty one.
using CountryList = std::optional<std::vector<models::Country>>;

// Never fails.
CountryList LoadCountries(const common::Context& ctx, std::string_view product);

// The built-in list of a product (absent for products without one).
CountryList BuiltinCountries(std::string_view product);

common::Result<CountryList> fetchFromSource(const common::Context& ctx, const std::string& url);

}  // namespace countries
