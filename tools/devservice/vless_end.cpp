/*
 * Creates the VLESS server's self-signed certificate, its fingerprint and client UUIDs, builds the
 * client proxy configuration and the v2ray server configuration, and runs v2ray as a child
 * process. VlessEnd::SetClients renders the server configuration and skips any restart when a live
 * child already runs with the identical text. Otherwise it stops the child, writes the
 * certificate, key and configuration into opts_.dir, and start forks v2ray. start then polls both
 * ports until they accept connections, and reports an early exit or a timeout with the tail of the
 * output log. pid_ and running_ together describe the live child, and Stop clears both.
 */
#include "vless_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace devservice {

using json = nlohmann::json;

namespace {

// Adapts an OpenSSL free function to a unique_ptr deleter, so each object is released on every
// early return.
template <class T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, freer<EVP_PKEY, EVP_PKEY_free>>;
using x509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;
using bioPtr = std::unique_ptr<BIO, freer<BIO, BIO_free_all>>;

// Copies the bytes a memory BIO holds, or returns an empty string when it holds none.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Writes a file whole with the given mode. Returns an error text.
std::optional<std::string> writeFile(const std::string& path, const std::string& text,
                                     mode_t mode) {
  // Writes to a sibling ".tmp" file and then renames it over path, so path holds either its old
  // content or the whole new text.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "cannot write " + tmp + ": " + std::strerror(errno);
  // One write call is made, and a short write counts as a failure rather than being retried.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close runs even after a failed write, so the descriptor is always released before the result
  // is combined.
  ok = ::close(fd) == 0 && ok;
  // On any failure the temporary file is removed and path is left as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return "cannot write " + path;
  }
  return std::nullopt;
}

bool accepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host == "0.0.0.0" ? "127.0.0.1" : host.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Returns the last max bytes of the file. For example, a 1000-byte log with max 400 yields bytes
// 600 to 999. A missing file yields an empty string.
std::string tail(const std::string& path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

}  // namespace

std::optional<std::string> MakeVlessCert(const std::string& serverName, VlessCert& out) {
  pkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return "cannot make a P-256 key";
  x509Ptr cert(X509_new());
  if (!cert) return "cannot make a certificate";
  // X.509 versions are zero-based, so 2 selects version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  // Clearing the top bit keeps the random 16-byte serial positive as a DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Back-dating by an hour keeps the certificate valid for a peer whose clock lags slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 60*60*24*3650 = 315,360,000 seconds, about ten years.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 3650);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(serverName.c_str()), -1, -1, 0);
  // The issuer equals the subject, which makes the certificate self-signed by the same key.
  X509_set_issuer_name(cert.get(), name);
  std::string san = "DNS:" + serverName;
  // The host name also goes into subjectAltName, where TLS clients look for it.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) return "cannot name the certificate's server";
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return "cannot sign the certificate";

  bioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "cannot write the certificate";
  out.certPEM = bioText(cb.get());
  out.keyPEM = bioText(kb.get());
  return std::nullopt;
}

// Parses the first PEM certificate and hashes its DER form. The 32-byte SHA-256 becomes 64 hex
// characters.
std::string CertFingerprint(const std::string& certPEM) {
  bioPtr b(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  x509Ptr cert(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; i++) {
    // Each byte becomes two digits, high nibble first, so 0xA5 becomes "a5".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version nibble to 4.
  b[6] = (b[6] & 0x0f) | 0x40;
  // Sets the top two bits of byte 8 to the RFC 4122 variant 10.
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

json VlessClientConfig(const VlessClient& c, const VlessOptions& opts,
                       const std::string& fingerprint) {
  // Any network other than "ws" is treated as plain TLS over TCP and uses tlsPort.
  const bool ws = c.network == "ws";
  json proxy = {{"name", "devservice-vless"},
                {"type", "vless"},
                {"server", c.host},
                {"port", ws ? opts.wsPort : opts.tlsPort},
                {"uuid", c.uuid},
                {"udp", true},
                {"tls", true},
                {"servername", kVlessServerName},
                {"fingerprint", fingerprint},
                {"client-fingerprint", "chrome"},
                {"network", ws ? "ws" : "tcp"}};
  if (ws) proxy["ws-opts"] = {{"path", kVlessWsPath}, {"headers", {{"Host", kVlessServerName}}}};
  // update is a shallow merge, so a patch like {"port": 1} replaces that key outright, and a patch
  // of "ws-opts" replaces the whole object.
  if (c.proxyPatch.is_object()) proxy.update(c.proxyPatch);
  return {{"mode", "rule"},
          {"log-level", "info"},
          {"ipv6", false},
          {"proxies", json::array({proxy})},
          {"proxy-groups", json::array({{{"name", "PROXY"},
                                         {"type", "select"},
                                         {"proxies", json::array({"devservice-vless"})}}})},
          {"rules", json::array({"MATCH,PROXY"})},
          {"dns", {{"enable", false}}},
          // Away from the service's own 198.18.0.0/16, which the client reaches through it.
          {"tun",
           {{"stack", "system"},
            {"auto-route", true},
            {"auto-detect-interface", true},
            {"inet4-address", "172.19.0.1/30"},
            {"mtu", 1500}}}};
}

// Every client id is accepted on both inbounds, and both inbounds share one TLS certificate.
json V2rayServerConfig(const std::vector<VlessClient>& clients, const VlessOptions& opts) {
  json ids = json::array();
  for (const auto& c : clients) ids.push_back({{"id", c.uuid}, {"email", c.email}});
  // These paths must match the files SetClients writes into opts.dir.
  auto tls = json{{"certificates", json::array({{{"certificateFile", opts.dir + "/vless-cert.pem"},
                                                 {"keyFile", opts.dir + "/vless-key.pem"}}})}};
  auto inbound = [&](const char* tag, int port, json stream) {
    return json{{"tag", tag},
                {"listen", opts.listenHost},
                {"port", port},
                {"protocol", "vless"},
                {"settings", {{"clients", ids}, {"decryption", "none"}}},
                {"streamSettings", std::move(stream)}};
  };
  return {{"log",
           {{"loglevel", "warning"},
            {"access", opts.dir + "/v2ray-access.log"},
            {"error", opts.dir + "/v2ray-error.log"}}},
          {"inbounds",
           json::array({inbound("vless-tls", opts.tlsPort,
                                {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}),
                        inbound("vless-ws", opts.wsPort,
                                {{"network", "ws"},
                                 {"wsSettings", {{"path", kVlessWsPath}}},
                                 {"security", "tls"},
                                 {"tlsSettings", tls}})})},
          {"outbounds", json::array({{{"protocol", "freedom"}, {"tag", "direct"}}})}};
}

VlessEnd::VlessEnd(VlessOptions opts, VlessCert cert)
    : opts_(std::move(opts)), cert_(std::move(cert)) {}

// Stops the child so that it does not outlive this object.
VlessEnd::~VlessEnd() {
  Stop();
}

// SIGTERM is followed by a blocking waitpid that reaps the child. Resetting pid_ makes a second
// Stop a no-op.
void VlessEnd::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // With running_ cleared, the next SetClients restarts v2ray even for the same clients.
  running_.clear();
}

std::optional<std::string> VlessEnd::SetClients(const std::vector<VlessClient>& clients) {
  // Without a v2ray path nothing is written or started.
  if (opts_.v2rayPath.empty()) return std::nullopt;
  std::string config = V2rayServerConfig(clients, opts_).dump(2) + "\n";
  // Compares the full rendered text, so any change in clients or options forces a restart.
  if (pid_ > 0 && config == running_) return std::nullopt;
  // The old child is stopped before its certificate and configuration files are rewritten.
  Stop();
  // An existing directory is accepted as is.
  if (::mkdir(opts_.dir.c_str(), 0700) < 0 && errno != EEXIST)
    return "cannot create " + opts_.dir + ": " + std::strerror(errno);
  if (auto err = writeFile(opts_.dir + "/vless-cert.pem", cert_.certPEM, 0644)) return err;
  // The private key is written readable only by its owner.
  if (auto err = writeFile(opts_.dir + "/vless-key.pem", cert_.keyPEM, 0600)) return err;
  if (auto err = writeFile(opts_.dir + "/v2ray.json", config, 0600)) return err;
  // start clears running_ again on each failure path.
  running_ = config;
  return start();
}

std::optional<std::string> VlessEnd::start() {
  const std::string out = opts_.dir + "/v2ray.out";
  const std::string cfg = opts_.dir + "/v2ray.json";
  // The pid is taken before fork, so the child can tell whether the parent died before prctl took
  // effect.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid_ == 0) {
    // The server must not outlive the simulator, whichever way it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent has already exited, the death signal would never arrive, so the child quits
    // instead of running orphaned.
    if (::getppid() != parent) ::_exit(1);
    // The child inherits the forking thread's signal mask. Emptying it lets SIGTERM reach v2ray.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Output is appended to v2ray.out, which the error messages quote through tail.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(opts_.v2rayPath.c_str(), opts_.v2rayPath.c_str(), "-config", cfg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A Go program starts slowly on a loaded machine.
  for (int i = 0; i < 300; ++i) {
    // The loop polls up to 300 times, 50 ms apart, which gives the 15 s in the timeout message.
    if (accepts(opts_.listenHost, opts_.tlsPort) && accepts(opts_.listenHost, opts_.wsPort))
      return std::nullopt;
    int status = 0;
    // A non-blocking reap detects a child that exited, for example a failed exec with status 127.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      running_.clear();
      return "v2ray (" + opts_.v2rayPath + ") ended at start (status " + std::to_string(status) +
             "): " + tail(out, 400);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the child is killed and reaped, and running_ is cleared.
  Stop();
  return "v2ray did not listen on ports " + std::to_string(opts_.tlsPort) + " and " +
         std::to_string(opts_.wsPort) + " within 15s: " + tail(out, 400);
}

}  // namespace devservice
