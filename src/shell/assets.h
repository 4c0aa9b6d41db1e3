#pragma once
// The page files carried inside the executable, looked up by their path relative to the
// page's root ("index.html", "assets/app.js").

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct AssetFile {
  std::string_view path;
  std::string_view data;
};

class Assets {
 public:
  Assets() = default;
  explicit Assets(std::span<const AssetFile> files) : files_(files.begin(), files.end()) {}

  const AssetFile* Find(std::string_view path) const;
  bool Empty() const { return files_.empty(); }
  const std::vector<AssetFile>& Files() const { return files_; }

 private:
  std::vector<AssetFile> files_;
};

// The asset path a request path names: the query and fragment are dropped, percent escapes
// decoded, "/" means "index.html". Paths that climb out of the root ("..") or carry NUL or a
// backslash give nullopt.
std::optional<std::string> AssetPathFromURLPath(std::string_view urlPath);

// Content type by file extension, "application/octet-stream" when unknown.
std::string_view MimeType(std::string_view path);

}  // namespace shell
