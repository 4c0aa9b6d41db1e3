#include "tunnel_end.h"

#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace devservice {

namespace {

std::string toBase64(const unsigned char* p, size_t n) {
  // The encoded length includes the terminating nul, so 32 bytes need a 45-byte buffer for 44
  // characters. The resize trims the string back to the text sodium wrote.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool fromBase64(const std::string& b64, unsigned char out[32]) {
  size_t len = 0;
  // Only a key that decodes to exactly 32 bytes is accepted: longer input overflows the 32-byte
  // buffer and is rejected by sodium, and shorter input fails the length check.
  return sodium_base642bin(out, 32, b64.data(), b64.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         len == 32;
}

// UAPI wants keys in hex.
std::string hexKey(const std::string& b64) {
  // An empty result stands for a malformed key, and callers test for it before writing the key to
  // the socket.
  unsigned char raw[32];
  if (!fromBase64(b64, raw)) return "";
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, 32);
  return hex;
}

// Runs a program without a shell; true when it exits with status 0.
bool run(const std::vector<std::string>& argv) {
  // The exit status 127 from a failed exec makes this return false, just as a failing command
  // does.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  // The wait is retried when a signal interrupts it, so that the child's real status is read.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string NewPrivateKey() {
  unsigned char k[32];
  randombytes_buf(k, sizeof k);
  // Standard X25519 clamping: the low three bits of the first byte are cleared, and in the last
  // byte the top bit is cleared and bit 6 is set.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return toBase64(k, sizeof k);
}

std::string RandomKey() {
  unsigned char k[32];
  randombytes_buf(k, sizeof k);
  return toBase64(k, sizeof k);
}

std::string PublicKeyOf(const std::string& privateKey) {
  unsigned char priv[32], pub[32];
  // An empty return marks a private key that failed to decode or derive.
  if (!fromBase64(privateKey, priv) || crypto_scalarmult_curve25519_base(pub, priv) != 0) return "";
  return toBase64(pub, sizeof pub);
}

TunnelEnd::TunnelEnd(TunnelOptions opts, TunnelKeys keys)
    : opts_(std::move(opts)), keys_(std::move(keys)) {
  // A stored key is kept only if a public key can be derived from it; otherwise the server gets a
  // new identity, and clients holding the old public key can no longer connect.
  if (keys_.privateKey.empty() || PublicKeyOf(keys_.privateKey).empty())
    keys_.privateKey = NewPrivateKey();
  if (opts_.obfs && keys_.obfsPsk.empty()) keys_.obfsPsk = RandomKey();
  publicKey_ = PublicKeyOf(keys_.privateKey);
}

TunnelEnd::~TunnelEnd() {
  // The engine is stopped and reaped so that it does not remain a zombie.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TunnelEnd::ServerIP() const {
  return opts_.serverAddress.substr(0, opts_.serverAddress.find('/'));
}

std::optional<std::string> TunnelEnd::Start() {
  if (opts_.socketDir.empty()) return "no socket folder for the engine";
  // An existing folder is accepted, so restarts reuse it.
  if (::mkdir(opts_.socketDir.c_str(), 0700) < 0 && errno != EEXIST)
    return "cannot create " + opts_.socketDir + ": " + std::strerror(errno);
  const std::string sock = opts_.socketDir + "/" + opts_.name + ".sock";
  ::unlink(sock.c_str());

  // The parent's pid is taken before forking, so the child can tell whether it has already been
  // orphaned.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid_ == 0) {
    // The engine must not outlive the simulator, whichever way it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, the death signal would never arrive, so the child exits
    // instead of running unwatched.
    if (getppid() != parent) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    // exec keeps the signal mask of the forking thread, so the mask is cleared to let the engine
    // receive SIGTERM and other signals.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // The engine's MTU matches the one the configurations carry.
    execl(opts_.awgtunPath.c_str(), opts_.awgtunPath.c_str(), "--socket-dir",
          opts_.socketDir.c_str(), "--mtu", "1360", opts_.name.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The wait lasts up to 100 polls of 50 ms, about 5 seconds, for the socket. If time runs out,
  // the configuration step below fails on connect and reports that error.
  for (int i = 0; i < 100; ++i) {
    struct stat st {};
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "the tunnel engine " + opts_.awgtunPath + " ended at start (status " +
             std::to_string(status) + "); it needs CAP_NET_ADMIN and /dev/net/tun";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The private key, port and shared parameters go in one UAPI set, before the interface is
  // brought up.
  std::string body = "private_key=" + hexKey(keys_.privateKey) +
                     "\nlisten_port=" + std::to_string(opts_.listenPort) + "\n";
  for (const auto& kv : kAWGParams) body += std::string(kv[0]) + "=" + kv[1] + "\n";
  if (!keys_.obfsPsk.empty()) body += "obfs_psk=" + hexKey(keys_.obfsPsk) + "\n";
  if (auto err = uapiSet(body)) return "configuring the tunnel engine: " + *err;
  // "replace" does not fail when the address is already on the interface.
  if (!run({"ip", "addr", "replace", opts_.serverAddress, "dev", opts_.name}) ||
      !run({"ip", "link", "set", opts_.name, "up"}))
    return "cannot give " + opts_.name + " its address " + opts_.serverAddress;
  return std::nullopt;
}

std::optional<std::string> TunnelEnd::SetPeer(const std::string& publicKey,
                                              const std::string& presharedKey,
                                              const std::string& address) {
  // A preshared key that is empty or malformed gives an empty hex string, and the line for it is
  // then left out.
  std::string pub = hexKey(publicKey), psk = hexKey(presharedKey);
  if (pub.empty()) return "malformed public key";
  // The address moves to this key (an address belongs to one peer only), so a key it had
  // before, which the engine keeps, carries nothing any more.
  std::string body = "public_key=" + pub + "\n";
  if (!psk.empty()) body += "preshared_key=" + psk + "\n";
  // The address is expected without a prefix length; the peer always gets a single /32.
  body += "replace_allowed_ips=true\nallowed_ip=" + address + "/32\n";
  return uapiSet(body);
}

std::optional<std::string> TunnelEnd::RemovePeer(const std::string& publicKey) {
  std::string pub = hexKey(publicKey);
  if (pub.empty()) return "malformed public key";
  // The engine's settings interface cannot remove a peer: it keeps it without addresses.
  return uapiSet("public_key=" + pub + "\nreplace_allowed_ips=true\n");
}

std::optional<std::string> TunnelEnd::uapiSet(const std::string& body) {
  const std::string path = opts_.socketDir + "/" + opts_.name + ".sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return "socket path too long: " + path;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::string err = "connect " + path + ": " + std::strerror(errno);
    ::close(fd);
    return err;
  }
  // A UAPI request is "set=1", then key=value lines, then a blank line that ends it.
  std::string request = "set=1\n" + body + "\n";
  for (size_t off = 0; off < request.size();) {
    // MSG_NOSIGNAL turns a closed socket into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::string("send: ") + std::strerror(errno);
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[256];
  // The reply ends with a blank line. Reading also stops on end of stream or an error, and
  // whatever was read is then judged.
  while (reply.find("\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.starts_with("errno=0\n")) return std::nullopt;
  // Only the first 40 characters of an unexpected reply go into the error text.
  return "the engine answered " + (reply.empty() ? std::string("nothing") : reply.substr(0, 40));
}

}  // namespace devservice
