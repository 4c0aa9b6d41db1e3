#pragma once
// Debian's v2ray as a VLESS server peer for tests: write its JSON configuration, check it with
// `v2ray -test`, start it, wait until its port accepts, kill or stop it. Everything lives in a
// temporary folder of its own, removed with the peer. Needs no root (loopback only).
//
//   v2raypeer::VlessInbound in;               // port, uuid, network, TLS files, ...
//   v2raypeer::V2rayPeer peer;
//   if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
//   std::string err = peer.Start(v2raypeer::ServerConfig(in), in.port);

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace v2raypeer {

inline constexpr const char* kBinary = "/usr/bin/v2ray";

struct VlessInbound {
  uint16_t port = 0;
  std::string uuid;             // textual UUID of the one client
  std::string network = "tcp";  // "tcp" or "ws"
  std::string wsPath = "/";     // ws only
  uint32_t maxEarlyData = 0;    // ws only: accept early data in the header below
  std::string earlyDataHeaderName;
  std::string certFile, keyFile;  // TLS when both are set
};

// A server configuration: one VLESS inbound on 127.0.0.1, a freedom outbound.
inline std::string ServerConfig(const VlessInbound& in) {
  using nlohmann::json;
  json stream = {{"network", in.network}};
  if (in.network == "ws") {
    json ws = {{"path", in.wsPath}};
    if (in.maxEarlyData > 0) {
      ws["maxEarlyData"] = in.maxEarlyData;
      if (!in.earlyDataHeaderName.empty()) ws["earlyDataHeaderName"] = in.earlyDataHeaderName;
    }
    stream["wsSettings"] = ws;
  }
  if (!in.certFile.empty()) {
    stream["security"] = "tls";
    stream["tlsSettings"] = {{"certificates", json::array({{{"certificateFile", in.certFile},
                                                            {"keyFile", in.keyFile}}})}};
  }
  json cfg = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       json::array(
           {{{"listen", "127.0.0.1"},
             {"port", in.port},
             {"protocol", "vless"},
             {"settings", {{"clients", json::array({{{"id", in.uuid}}})}, {"decryption", "none"}}},
             {"streamSettings", stream}}})},
      {"outbounds", json::array({{{"protocol", "freedom"}}})},
  };
  return cfg.dump(2);
}

class V2rayPeer {
 public:
  V2rayPeer() {
    char tmpl[] = "/tmp/v2ray-peer-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~V2rayPeer() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  V2rayPeer(const V2rayPeer&) = delete;
  V2rayPeer& operator=(const V2rayPeer&) = delete;

  static bool Available() { return access(kBinary, X_OK) == 0; }
  // The peer's own folder (for certificate files and the like).
  const std::string& Dir() const { return dir_; }

  // Writes the configuration, checks it, starts v2ray and waits (up to 10 s) until `port`
  // accepts connections. Returns "" or what went wrong, with v2ray's own output.
  std::string Start(const std::string& configJson, uint16_t port) {
    Stop();
    if (dir_.empty()) return "no temporary folder";
    config_ = dir_ + "/config.json";
    std::ofstream(config_) << configJson;
    port_ = port;
    std::string out;
    if (Run({kBinary, "-test", "-config", config_}, &out) != 0)
      return "v2ray -test refused the configuration: " + out;
    return Launch();
  }

  // Starts again with the same configuration (after Kill or Stop).
  std::string Restart() {
    Stop();
    return Launch();
  }

  // SIGKILL, as a crash would end it; connections see their sockets closed by the kernel.
  void Kill() { Signal(SIGKILL); }
  void Stop() { Signal(SIGTERM); }
  bool Running() const { return pid_ > 0; }

  std::string Log() const {
    std::ifstream f(dir_ + "/v2ray.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  static int Run(const std::vector<std::string>& argv, std::string* out) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(pipefd[1], 1);
      dup2(pipefd[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Launch() {
    std::string log = dir_ + "/v2ray.log";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
      // Dies with the test process, whatever ends it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(kBinary, kBinary, "-config", config_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return "fork failed";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "v2ray exited at start: " + Log();
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return "v2ray did not listen on port " + std::to_string(port_) + ": " + Log();
  }

  void Signal(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  std::string config_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace v2raypeer
