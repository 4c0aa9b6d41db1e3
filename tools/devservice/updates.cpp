#include "updates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/version/version.h"

namespace devservice {
namespace {

using json = nlohmann::json;

std::optional<std::string> readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return std::nullopt;
}

// Pure Ed25519 over the whole message, as the client verifies it.
std::optional<std::string> sign(const std::string& keyPath, const std::string& data,
                                std::string& sig) {
  FILE* f = std::fopen(keyPath.c_str(), "r");
  if (!f) return "cannot open signing key " + keyPath;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return "cannot read signing key " + keyPath;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 64;
  sig.assign(len, '\0');
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || len != 64) return "signing failed";
  return std::nullopt;
}

// A zip archive of (name, bytes, unix mode) entries.
std::optional<std::string> makeZip(
    const std::vector<std::tuple<std::string, std::string, int>>& files, std::string& out) {
  char tmpl[] = "/tmp/devservice-update-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return "cannot make a temporary file";
  ::close(fd);
  int err = 0;
  zip_t* za = zip_open(tmpl, ZIP_TRUNCATE, &err);
  if (!za) {
    ::unlink(tmpl);
    return "cannot create the archive";
  }
  for (const auto& [name, data, mode] : files) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      zip_discard(za);
      ::unlink(tmpl);
      return "cannot add " + name;
    }
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(0100000 | mode) << 16);
  }
  bool closed = zip_close(za) == 0;
  if (!closed) zip_discard(za);
  auto r = closed ? readAll(tmpl, out) : std::optional<std::string>("cannot write the archive");
  ::unlink(tmpl);
  return r;
}

}  // namespace

std::optional<json> Updates::Info(const std::string& publicURL, const std::string& product) const {
  std::lock_guard lk(mu_);
  if (!offer_) return std::nullopt;
  const json& o = *offer_;
  auto url = [&](const char* key, const std::string& version) -> std::string {
    if (o.contains(key)) return o[key].get<std::string>();
    if (version.empty()) return "";
    return publicURL + "/downloads/" + product + "/" + product + "-" + version + ".zip";
  };
  std::string available = o.value("available_version", std::string());
  std::string required = o.value("required_version", std::string());
  json info = {{"available_version", available},
               {"available_update_localized_text", o.value("available_text", json::object())},
               {"available_download_url", url("available_url", available)},
               {"required_version", required},
               {"required_update_localized_text", o.value("required_text", json::object())},
               {"required_download_url", url("required_url", required)},
               {"download_url", o.value("download_url", std::string())}};
  // A configuration without the common address counts as having no update section at all.
  if (info["download_url"] == "")
    info["download_url"] =
        available.empty() ? info["required_download_url"] : info["available_download_url"];
  return info;
}

std::optional<std::string> Updates::Set(const json& body) {
  std::lock_guard lk(mu_);
  if (body.value("reset", false)) {
    offer_.reset();
    return std::nullopt;
  }
  for (const char* k :
       {"available_version", "required_version", "available_url", "required_url", "download_url"})
    if (body.contains(k) && !body[k].is_string()) return std::string(k) + " must be a text";
  for (const char* k : {"available_text", "required_text"})
    if (body.contains(k) && !body[k].is_object()) return std::string(k) + " must be an object";
  offer_ = body;
  return std::nullopt;
}

std::optional<std::string> Updates::Archive(const std::string& product, const std::string& v,
                                            std::string& zip, int& status) {
  status = 404;
  if (exePath_.empty()) return "this simulator serves no archives (start it with --update-exe)";
  std::lock_guard lk(mu_);
  if (auto it = archives_.find(v); it != archives_.end()) {
    zip = it->second;
    status = 200;
    return std::nullopt;
  }
  status = 500;
  std::string exe;
  if (auto err = readAll(exePath_, exe)) return err;
  if (!version::StampVersion(exe, v)) return "cannot stamp version " + v + " into " + exePath_;
  std::vector<std::tuple<std::string, std::string, int>> files = {{product, exe, 0755}};
  if (!keyPath_.empty()) {
    std::string sig;
    if (auto err = sign(keyPath_, exe, sig)) return err;
    files.emplace_back(product + ".sig", sig, 0644);
  }
  if (auto err = makeZip(files, zip)) return err;
  archives_[v] = zip;
  status = 200;
  return std::nullopt;
}

}  // namespace devservice
