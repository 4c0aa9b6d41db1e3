// The entry point of this product: its identifier, its page and its two tray icons.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/run/run.h"
#include "core/version/version.h"
#include "shell/assets.h"

namespace ostrel {
shell::Assets FrontendAssets();
}
extern "C" const unsigned char ostrel_icon_connected[];
extern "C" const unsigned char ostrel_icon_disconnected[];
// Eight bytes each (".quad"), whatever the width of long.
extern "C" const uint64_t ostrel_icon_connected_size;
extern "C" const uint64_t ostrel_icon_disconnected_size;

namespace {

constexpr const char* kUsage =
    "Использование: ostrel [параметры]\n"
    "\n"
    "Без параметров открывает окно приложения.\n"
    "\n"
    "  --shell=browser      открыть приложение в браузере вместо окна\n"
    "  --uninstall          удалить приложение (--silent: без вопросов)\n"
    "  --dump-log[=ФАЙЛ]    вывести журнал туннеля и завершиться\n"
    "  --version            показать версию и завершиться\n"
    "  --help               показать эту справку и завершиться\n";

// The two requests that only print: answered before anything starts (no window, no display, no
// single-instance lock), so they work on a machine without a desktop too.
int printOnly(std::string_view arg) {
  if (arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (arg == "--version" || arg == "-v") {
    std::printf("ostrel %s\n", std::string(version::BuildVersion).c_str());
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (int code = printOnly(argv[i]); code >= 0) return code;
  return run::Run(
      OSTREL_PRODUCT_ID, ostrel::FrontendAssets(),
      std::span<const uint8_t>(ostrel_icon_connected, ostrel_icon_connected_size),
      std::span<const uint8_t>(ostrel_icon_disconnected, ostrel_icon_disconnected_size));
}
