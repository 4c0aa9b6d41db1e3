/*
 * Finds carried page files and maps request paths onto them. AssetPathFromURLPath turns a request
 * path into the relative path that Assets::Find compares exactly. MimeType picks a content type
 * from that path's extension.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace shell {

// A linear, case-sensitive scan in which the first file with the path wins.
const AssetFile* Assets::Find(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> AssetPathFromURLPath(std::string_view urlPath) {
  if (auto cut = urlPath.find_first_of("?#"); cut != std::string_view::npos) {
    urlPath = urlPath.substr(0, cut);
  }
  std::string decoded;
  decoded.reserve(urlPath.size());
  for (size_t i = 0; i < urlPath.size(); ++i) {
    char c = urlPath[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end is refused.
      if (i + 2 >= urlPath.size()) return std::nullopt;
      int hi = hexValue(urlPath[i + 1]), lo = hexValue(urlPath[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The check runs after decoding, so "%00" and "%5C" are refused too.
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded.push_back(c);
  }
  // Split into segments, refusing any that climbs.
  std::string out;
  size_t pos = 0;
  // The loop runs once past the last '/' so that the final segment is seen. A decoded "%2F" splits
  // segments, so "%2e%2e" is refused as "..".
  while (pos <= decoded.size()) {
    size_t next = decoded.find('/', pos);
    if (next == std::string::npos) next = decoded.size();
    std::string_view seg(decoded.data() + pos, next - pos);
    if (seg == "..") return std::nullopt;
    // Empty and "." segments vanish: "/assets//./app.js?v=2" becomes "assets/app.js".
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    pos = next + 1;
  }
  if (out.empty()) out = "index.html";
  return out;
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  // Only the last dot counts, and only inside the last segment: "a.tar.gz" gives ".gz", which is
  // unknown, and "v1.2/readme" has no extension.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

}  // namespace shell
