/*
 * Looks up the tray and uninstall texts by product identifier, falling back to a built-in default
 * record for any identifier the table lacks.
 */
#include "core/run/native_strings.h"

#include <map>

namespace run {

namespace {

const nativeStrings kDefault{
    "Открыть",
    "Выйти",
    "Удалить %s?\n\nВсе данные приложения (профиль, настройки, ключи) будут удалены.",
};

// The map uses std::less<>, so find takes the string_view directly; the static table is built
// once, on first use.
const std::map<std::string, nativeStrings, std::less<>>& table() {
  static const std::map<std::string, nativeStrings, std::less<>> t{
      {"dorvish",
       {"Aç", "Çıkış",
        "%s kaldırılsın mı?\n\nTüm uygulama verileri (profil, ayarlar, anahtarlar) silinecek."}},
  };
  return t;
}

}  // namespace

const nativeStrings& NativeStringsFor(std::string_view product) {
  auto it = table().find(product);
  return it == table().end() ? kDefault : it->second;
}

}  // namespace run
