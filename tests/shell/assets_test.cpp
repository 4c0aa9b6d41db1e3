/*
 * Tests how page request paths map to embedded file names, how files are looked up in the table,
 * and which content type a name gets.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

namespace {

TEST(AssetPath, MapsRequestPathsToEmbeddedFiles) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // Query and fragment are dropped, and empty or "/" means index.html. Repeated slashes and "."
  // segments collapse, and percent escapes are decoded before the checks. A ".." escape, an
  // encoded NUL, a backslash, or a bad or cut-off escape gives no path.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/?secret=abc", "index.html"},
      {"/#/main", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-1.js?v=2", "assets/index-1.js"},
      {"//assets//./app.css", "assets/app.css"},
      {"/assets/%66ont.woff2", "assets/font.woff2"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/%2e%2e/%2e%2e/secret", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/cut%4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::AssetPathFromURLPath(c.url), c.want) << c.url;
}

TEST(AssetPath, FindAndTypes) {
  static const shell::AssetFile files[] = {{"index.html", "<!doctype html>"},
                                           {"assets/app.js", "console.log(1)"}};
  // Find returns a pointer into the table, or null for an unknown name. MimeType goes by the
  // extension case-insensitively, and a dot in a directory name is not an extension.
  shell::Assets assets(files);
  ASSERT_NE(assets.Find("assets/app.js"), nullptr);
  EXPECT_EQ(assets.Find("assets/app.js")->data, "console.log(1)");
  EXPECT_EQ(assets.Find("missing.js"), nullptr);
  EXPECT_EQ(shell::MimeType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(shell::MimeType("assets/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(shell::MimeType("assets/f.woff2"), "font/woff2");
  EXPECT_EQ(shell::MimeType("assets.d/noext"), "application/octet-stream");
}

}  // namespace
