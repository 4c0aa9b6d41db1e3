/*
 * Keeps the update offer that an admin call scripts, and builds the downloadable update archives
 * that offer points to. Set validates and stores the offer, or clears it. Info turns the stored
 * offer into the update description, deriving download links under the public URL. Archive reads
 * the configured executable, stamps the requested version into it, and can Authenticode-sign it
 * with the publisher's certificate or a made foreign one. It can also corrupt it after signing and
 * adds an Ed25519 signature entry before zipping. mu_ guards the offer, the archive cache and the
 * work folder; built archives and the foreign certificate are reused for the rest of the run.
 */
#include "updates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/version/version.h"

namespace devservice {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> readAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return std::nullopt;
}

std::optional<std::string> writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Opening, writing and closing all report failure through the stream state checked after close,
  // so a failed open shows up here too.
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return "cannot write " + path;
  return std::nullopt;
}

// Runs a program to its end; its output (both streams) comes back in the error text.
std::optional<std::string> runTool(const std::vector<std::string>& argv) {
  int fds[2];
  // Standard output and standard error share one pipe, so the error text keeps their interleaved
  // order.
  if (::pipe(fds) != 0) return "cannot make a pipe for " + argv[0];
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "cannot start " + argv[0];
  }
  // In the child, both output streams are redirected into the pipe's write end. If exec fails, its
  // message also goes through the pipe into the error text.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  char buf[4096];
  // The parent closed its own write end first, so read returns 0 once the child's copies are gone.
  // Without that close, this loop would never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return argv[0] + " failed: " + output;
}

// A private folder below /tmp, removed with everything in it when the owner goes.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/devservice-update-XXXXXX";
    // If mkdtemp fails, path stays empty, which callers check and the destructor skips.
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Pure Ed25519 over the whole message, as the client verifies it.
std::optional<std::string> sign(const std::string& keyPath, const std::string& data,
                                std::string& sig) {
  FILE* f = std::fopen(keyPath.c_str(), "r");
  if (!f) return "cannot open signing key " + keyPath;
  // The key file may hold any PEM private key. The length check below accepts only a 64-byte,
  // Ed25519-sized result.
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return "cannot read signing key " + keyPath;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 64;
  sig.assign(len, '\0');
  // Ed25519 takes no digest, hence the null digest and the one-shot EVP_DigestSign over the whole
  // message.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || len != 64) return "signing failed";
  return std::nullopt;
}

// An Authenticode signature (SHA-256, no time stamp: nothing here reaches the network) made by
// osslsigncode; a signature the executable already carries is replaced.
std::optional<std::string> signAuthenticode(const std::string& cert, const std::string& key,
                                            const std::string& product, std::string& exe) {
  TempDir dir;
  if (dir.path.empty()) return "cannot make a temporary folder";
  // osslsigncode works on files, so the image goes out to a private temporary folder and the
  // signed copy is read back in place of exe. The folder goes when dir goes out of scope.
  const std::string in = dir.path + "/in.exe", out = dir.path + "/out.exe";
  if (auto err = writeAll(in, exe)) return err;
  if (auto err = runTool({"osslsigncode", "sign", "-certs", cert, "-key", key, "-n", product, "-h",
                          "sha256", "-in", in, "-out", out}))
    return err;
  return readAll(out, exe);
}

bool isWindowsExecutable(const std::string& exe) {
  // Checks for the "MZ" signature and more than the 64 bytes of a DOS header.
  return exe.size() > 64 && exe.compare(0, 2, "MZ") == 0;
}

// A zip archive of (name, bytes, unix mode) entries.
std::optional<std::string> makeZip(
    const std::vector<std::tuple<std::string, std::string, int>>& files, std::string& out) {
  char tmpl[] = "/tmp/devservice-update-XXXXXX";
  // mkstemp only reserves a unique name; libzip then truncates and writes that file itself.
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
    // The buffer is not copied or freed by libzip, so the strings in files must stay alive until
    // zip_close, which they do here.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source that could not be added is still owned here and must be freed.
      zip_source_free(src);
      zip_discard(za);
      ::unlink(tmpl);
      return "cannot add " + name;
    }
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(0100000 | mode) << 16);
  }
  bool closed = zip_close(za) == 0;
  // A failed close leaves the archive open, so it is discarded to release it.
  if (!closed) zip_discard(za);
  auto r = closed ? readAll(tmpl, out) : std::optional<std::string>("cannot write the archive");
  ::unlink(tmpl);
  return r;
}

}  // namespace

Updates::~Updates() {
  std::error_code ec;
  if (!workDir_.empty()) fs::remove_all(workDir_, ec);
}

std::optional<json> Updates::Info(const std::string& publicURL, const std::string& product) const {
  std::lock_guard lk(mu_);
  // With no stored offer there is no update section at all.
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
  // A reset clears the offer and ignores every other key in the body.
  if (body.value("reset", false)) {
    offer_.reset();
    return std::nullopt;
  }
  // Every key is checked before anything is stored, so a rejected body leaves the previous offer
  // in place.
  for (const char* k : {"available_version", "required_version", "available_url", "required_url",
                        "download_url", "archive"})
    if (body.contains(k) && !body[k].is_string()) return std::string(k) + " must be a text";
  for (const char* k : {"available_text", "required_text"})
    if (body.contains(k) && !body[k].is_object()) return std::string(k) + " must be an object";
  if (body.contains("archive")) {
    const auto kind = body["archive"].get<std::string>();
    if (kind != "signed" && kind != "tampered" && kind != "foreign-signer")
      return "archive is signed, tampered or foreign-signer, not " + kind;
  }
  // The body replaces the whole offer rather than being merged into it; keys it leaves out fall
  // back to their defaults in Info and Archive.
  offer_ = body;
  return std::nullopt;
}

// A code-signing certificate that is not the publisher's: what an archive signed by somebody
// else carries. The given one, or one made here once per simulator run. Called with mu_ held.
std::optional<std::string> Updates::foreignSigner(std::string& cert, std::string& key) {
  // A certificate given at start takes precedence over making one.
  if (!signing_.foreignCert.empty()) {
    cert = signing_.foreignCert;
    key = signing_.foreignKey;
    return std::nullopt;
  }
  if (workDir_.empty()) {
    char tmpl[] = "/tmp/devservice-signer-XXXXXX";
    if (!::mkdtemp(tmpl)) return "cannot make a folder for the foreign certificate";
    workDir_ = tmpl;
  }
  cert = workDir_ + "/foreign-cert.pem";
  key = workDir_ + "/foreign-key.pem";
  // Files made earlier in this run are reused, so every foreign-signer archive carries the same
  // certificate.
  if (fs::exists(cert) && fs::exists(key)) return std::nullopt;
  // A self-signed RSA certificate allowed for code signing, valid for 30 days.
  return runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                  "-out", cert, "-days", "30", "-subj", "/CN=Foreign Test Publisher", "-addext",
                  "extendedKeyUsage=codeSigning"});
}

std::optional<std::string> Updates::Archive(const std::string& product, const std::string& v,
                                            std::string& zip, int& status) {
  // 404 is kept only when no executable was configured. After the cache check, any failure reports
  // 500.
  status = 404;
  if (exePath_.empty()) return "this simulator serves no archives (start it with --update-exe)";
  std::lock_guard lk(mu_);
  // Without an offer, or without an archive key in it, a correctly signed archive is built.
  const std::string kind = offer_ ? offer_->value("archive", std::string("signed")) : "signed";
  // The kind is part of the key because the same version can be asked for signed, tampered or
  // foreign-signer, e.g. "2.1.0\nsigned" and "2.1.0\ntampered".
  const std::string cacheKey = v + "\n" + kind;
  if (auto it = archives_.find(cacheKey); it != archives_.end()) {
    zip = it->second;
    status = 200;
    return std::nullopt;
  }
  status = 500;
  std::string exe;
  if (auto err = readAll(exePath_, exe)) return err;
  if (!version::StampVersion(exe, v)) return "cannot stamp version " + v + " into " + exePath_;
  const bool windows = isWindowsExecutable(exe);
  // The tampered and foreign-signer kinds depend on Authenticode, so they need a Windows image.
  if (!windows && kind != "signed") return "a " + kind + " archive needs a Windows executable";

  std::string entry = product;
  if (windows) {
    entry += ".exe";
    std::string cert = signing_.authenticodeCert, key = signing_.authenticodeKey;
    if (kind == "foreign-signer") {
      if (auto err = foreignSigner(cert, key)) return err;
    }
    if (!cert.empty()) {
      if (auto err = signAuthenticode(cert, key, product, exe)) return err;
    } else if (kind != "signed") {
      return "a " + kind + " archive needs --authenticode-cert and --authenticode-key";
    }
    if (kind == "tampered") {
      // The last byte of the version slot: inside the signed image, outside the version text.
      auto at = exe.find(OSTREL_VERSION_SLOT_MARKER);
      // The byte is flipped after Authenticode signing, so that signature no longer matches. The
      // Ed25519 signature below is made afterwards, over the changed bytes.
      exe[at + version::kVersionSlotSize - 1] ^= 0x5a;
    }
  }
  std::vector<std::tuple<std::string, std::string, int>> files = {{entry, exe, 0755}};
  // Without an Ed25519 key, the archive holds only the executable.
  if (!signing_.ed25519Key.empty()) {
    std::string sig;
    if (auto err = sign(signing_.ed25519Key, exe, sig)) return err;
    // The entry holds the raw 64-byte signature, next to the executable and named after it.
    files.emplace_back(entry + ".sig", sig, 0644);
  }
  if (auto err = makeZip(files, zip)) return err;
  // The finished zip is cached for the rest of the run; a later Set does not drop it.
  archives_[cacheKey] = zip;
  status = 200;
  return std::nullopt;
}

}  // namespace devservice
