// Finding the WebView2 runtime: registrations in a private registry store (a volatile subtree
// of the user's hive, apart from the real keys) and install folders in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/test_env.h"
#include "platform/windows/webview/runtime.h"
#include "platform/windows/webview/window.h"

namespace {

namespace fs = std::filesystem;
using platform::webview::FindRuntime;
using platform::webview::RuntimeKeys;
using platform::webview::RuntimePlaces;

enum Key { Wow = 0, Machine = 1, User = 2 };
enum Base { ProgramFiles, LocalData };

struct Registration {
  Key key;
  std::string pv;
};
// Something put on disk at <base>\Microsoft\EdgeWebView\Application\<version>\<rel>.
struct Planted {
  Base base;
  std::string version;
  std::string rel;
  bool folder = false;
};

constexpr char kClient[] =
    "\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char kLib[] = "EBWebView/x64/EmbeddedBrowserWebView.dll";

struct Case {
  const char* name;
  std::vector<Registration> registrations;
  std::vector<Planted> planted;
  int foundKey;                      // -1: none
  Base foundBase;                    // where the found runtime lives
  std::vector<std::string> reasons;  // in the error, when none
};

fs::path u8path(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string installFolder(const std::string& base, const std::string& version) {
  return base + "\\Microsoft\\EdgeWebView\\Application\\" + version;
}

TEST(WebViewRuntime, FirstRegistrationWithItsLibraryWins) {
  const Case cases[] = {
      {"nothing registered",
       {},
       {},
       -1,
       ProgramFiles,
       {std::string("HKLM\\SOFTWARE\\WOW6432Node") + kClient + ": not registered",
        std::string("HKLM\\SOFTWARE") + kClient + ": not registered",
        std::string("HKCU\\Software") + kClient + ": not registered"}},
      {"per-machine on 64-bit Windows",
       {{Wow, "120.0.2210.91"}},
       {{ProgramFiles, "120.0.2210.91", kLib}},
       Wow,
       ProgramFiles,
       {}},
      {"per-machine, no 32-bit view",
       {{Machine, "120.0.2210.91"}},
       {{ProgramFiles, "120.0.2210.91", kLib}},
       Machine,
       ProgramFiles,
       {}},
      {"removed per-machine, per-user present",
       {{Wow, "0.0.0.0"}, {User, "121.0.1.5"}},
       {{ProgramFiles, "0.0.0.0", kLib}, {LocalData, "121.0.1.5", kLib}},
       User,
       LocalData,
       {}},
      {"empty pv is removed", {{Wow, ""}}, {}, -1, ProgramFiles, {"removed (pv \"\")"}},
      {"registered, folder gone",
       {{Wow, "120.0.2210.91"}},
       {},
       -1,
       ProgramFiles,
       {"version 120.0.2210.91 has no folder"}},
      // Another architecture's library is no use to this build.
      {"only the x86 library",
       {{User, "121.0.1.5"}},
       {{LocalData, "121.0.1.5", "EBWebView/x86/EmbeddedBrowserWebView.dll"}},
       -1,
       ProgramFiles,
       {"version 121.0.1.5 has no", "EBWebView\\x64\\EmbeddedBrowserWebView.dll"}},
      {"library name is a folder",
       {{Wow, "120.0.2210.91"}},
       {{ProgramFiles, "120.0.2210.91", kLib, true}},
       -1,
       ProgramFiles,
       {"has no"}},
      {"broken per-machine falls through to the next",
       {{Wow, "120.0.1.1"}, {Machine, "120.0.1.2"}},
       {{ProgramFiles, "120.0.1.1", "EBWebView/x64"}, {ProgramFiles, "120.0.1.2", kLib}},
       Machine,
       ProgramFiles,
       {}},
      // A version that would climb out of the install folder never becomes a path, even when
      // something sits where it points.
      {"pv that climbs out",
       {{Wow, "..\\..\\..\\x"}},
       {{ProgramFiles, "1.2.3.4", kLib}},
       -1,
       ProgramFiles,
       {"pv \"..\\\\..\\\\..\\\\x\" is not a version"}},
      {"pv with a fifth group", {{User, "1.2.3.4.5"}}, {}, -1, ProgramFiles, {"is not a version"}},
  };
  std::random_device rd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir machine, user;
    ASSERT_FALSE(machine.path().empty());
    RuntimePlaces places{platform::Registry("webview-test-" + std::to_string(rd())), machine.path(),
                         user.path()};
    for (const Registration& r : c.registrations) {
      ASSERT_TRUE(places.registry.SetString(RuntimeKeys()[r.key], "pv", r.pv));
    }
    for (const Planted& p : c.planted) {
      fs::path where =
          u8path(installFolder(p.base == ProgramFiles ? machine.path() : user.path(), p.version)) /
          u8path(p.rel);
      fs::create_directories(p.folder ? where : where.parent_path());
      if (!p.folder) std::ofstream(where) << "MZ";
    }

    auto rt = FindRuntime(places);
    for (const char* root : {"HKLM\\SOFTWARE", "HKCU\\Software"}) {
      (void)places.registry.DeleteTree(root);
    }

    if (c.foundKey < 0) {
      ASSERT_FALSE(rt) << rt->library;
      EXPECT_TRUE(rt.error().Text().starts_with("no WebView2 runtime: ")) << rt.error().Text();
      for (const std::string& reason : c.reasons) {
        EXPECT_NE(rt.error().Text().find(reason), std::string::npos)
            << reason << " in " << rt.error().Text();
      }
      continue;
    }
    ASSERT_TRUE(rt) << rt.error().Text();
    std::string version;
    for (const Registration& r : c.registrations) {
      if (r.key == c.foundKey) version = r.pv;
    }
    std::string folder =
        installFolder(c.foundBase == ProgramFiles ? machine.path() : user.path(), version);
    EXPECT_EQ(rt->key, RuntimeKeys()[c.foundKey]);
    EXPECT_EQ(rt->version, version);
    EXPECT_EQ(rt->folder, folder);
    EXPECT_EQ(rt->library, folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  }
}

// Wine has no WebView2 runtime: the real search finds none and says so, and the start's notice
// carries that reason.
TEST(WebViewRuntime, NoneOnThisSystemIsExplained) {
  auto places = platform::webview::SystemRuntimePlaces();
  ASSERT_TRUE(places) << places.error().Text();
  auto rt = FindRuntime(*places);
  if (rt) GTEST_SKIP() << "a WebView2 runtime is installed here: " << rt->folder;
  std::string notice = platform::webview::BrowserFallbackNotice(rt);
  EXPECT_TRUE(notice.starts_with("no window: no WebView2 runtime: ")) << notice;
  EXPECT_TRUE(notice.ends_with("; the page opens in the default browser instead")) << notice;
}

}  // namespace
