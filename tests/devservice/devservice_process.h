#pragma once
// Starts the service simulator as a child process on a random loopback port and stops it again.
// The executable's path comes from the build (DEVSERVICE_PATH).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/httpclient/httpclient.h"

namespace testsupport {

class DevService {
 public:
  // `logPath`, when given, receives the simulator's log (standard error).
  explicit DevService(std::vector<std::string> extraArgs = {}, std::string logPath = "",
                      std::string listen = "127.0.0.1:0") {
    std::vector<std::string> args = {DEVSERVICE_PATH, "--listen", listen};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (!logPath.empty()) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // The first stdout line names the URL.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "devservice-url: ";
    if (!line.starts_with(prefix)) {
      Stop();
      throw std::runtime_error("devservice did not start: " + line);
    }
    url_ = line.substr(prefix.size());
  }
  ~DevService() { Stop(); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Ends the process (SIGTERM) and returns its exit status.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  const std::string& URL() const { return url_; }

  // An admin query (GET); returns the answer's body, or throws when the call failed.
  std::string AdminGet(const std::string& action) const {
    auto ctx =
        common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(10));
    auto r = httpclient::DefaultClient().Get(ctx, url_ + "/admin/" + action);
    if (!r) throw std::runtime_error(r.error().Text());
    if (r->status != 200) throw std::runtime_error("admin " + action + ": " + r->body);
    return r->body;
  }

  // One admin call; returns the answer's body, or throws when the call failed.
  std::string Admin(const std::string& action, const std::string& jsonBody = "{}") const {
    auto ctx =
        common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(10));
    auto r = httpclient::DefaultClient().Post(ctx, url_ + "/admin/" + action, jsonBody,
                                              {{"Content-Type", "application/json"}});
    if (!r) throw std::runtime_error(r.error().Text());
    if (r->status != 200) throw std::runtime_error("admin " + action + ": " + r->body);
    return r->body;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string url_;
};

}  // namespace testsupport
