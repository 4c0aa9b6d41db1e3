// Feeds arbitrary bytes to the record reader: no crash, no hang, and whatever reads back must
// write and read again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/models/records.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto r = models::Unmarshal<T>(text);
  if (!r) return;
  std::string once = models::Marshal(*r);
  auto again = models::Unmarshal<T>(once);
  if (!again || models::Marshal(*again) != once) std::abort();
  (void)models::MarshalIndent(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<models::DefaultResponse>(text);
  roundTrip<models::UserData>(text);
  roundTrip<models::Preferences>(text);
  roundTrip<models::AppConfig>(text);
  roundTrip<models::HelpConfig>(text);
  roundTrip<models::GetCountriesResponse>(text);
  return 0;
}
