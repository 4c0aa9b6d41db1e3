// devservice: the local service simulator. See --help.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "service.h"

namespace {

const char kUsage[] =
    "usage: devservice [--listen host:port] [--data accounts.json] [--otp-code CODE]\n"
    "\n"
    "A local stand-in for the VPN service: the client API under /client-api/v1/, the\n"
    "documents /<product>/desktop/{config,country-list,help-config}.json (the product\n"
    "configuration points api_base_url at this server) and an admin API under /admin/\n"
    "(loopback only) to script account states and faults.\n"
    "\n"
    "  --listen host:port  address to serve on (default 127.0.0.1:8787; port 0 picks a free\n"
    "                      port). The URL is printed on stdout as \"devservice-url: http://...\".\n"
    "  --data FILE         accounts file (JSON, written whole on every change); without it\n"
    "                      accounts live in memory only\n"
    "  --otp-code CODE     answer every one-time code request with CODE (default: random\n"
    "                      four digits, printed on the log)\n"
    "  --help              this text\n"
    "\n"
    "Admin API (JSON bodies; accounts are named by public_request_id or email):\n"
    "  GET  /admin/accounts              list accounts\n"
    "  POST /admin/accounts              create one: {email, public_request_id?, any field}\n"
    "  POST /admin/account               change stored fields, e.g. simplified_status,\n"
    "                                    key_limit, devices, config_override (tunnel text)\n"
    "  POST /admin/block|unblock|delete|expire|exceed-device-limit\n"
    "  POST /admin/fault                 {endpoint, status, body, content_type?, delay_ms?,\n"
    "                                    times?}; endpoint is a path, its last part, or \"*\";\n"
    "                                    {code, message} instead of body gives the service's\n"
    "                                    error object\n"
    "  POST /admin/delay                 {endpoint, delay_ms, times?}\n"
    "  POST /admin/clear-faults\n"
    "  POST /admin/document              {product, kind: config|country-list|help-config,\n"
    "                                    status?, body} or {product, kind, reset: true}\n"
    "  POST /admin/countries             {countries: [...]} served by the API\n"
    "  GET  /admin/otp?email=...         the pending one-time code\n"
    "  GET  /admin/requests              requests per path; POST /admin/reset-requests\n";

int usageError(const std::string& msg) {
  std::cerr << "devservice: " << msg << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787";
  devservice::Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        out = arg.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto is = [&](const char* name) {
      return arg == name || arg.starts_with(std::string(name) + "=");
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (is("--listen")) {
      if (!value(listen)) return usageError("--listen needs host:port");
    } else if (is("--data")) {
      if (!value(opts.dataPath)) return usageError("--data needs a file");
    } else if (is("--otp-code")) {
      if (!value(opts.otpCode) || opts.otpCode.empty())
        return usageError("--otp-code needs a code");
    } else {
      return usageError("unknown argument " + arg);
    }
  }

  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usageError("--listen wants host:port");
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(listen.substr(colon + 1), &used);
    if (used != listen.size() - colon - 1) port = -1;
  } catch (...) {
  }
  if (host.empty() || port < 0 || port > 65535) return usageError("bad --listen " + listen);

  // Stop cleanly on SIGINT/SIGTERM: the signals are taken by a thread of our own.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::cerr << "devservice: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::string urlHost = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  if (urlHost.find(':') != std::string::npos) urlHost = "[" + urlHost + "]";
  opts.publicURL = "http://" + urlHost + ":" + std::to_string(bound);
  opts.tunnelHost = urlHost;

  devservice::Service service(opts);
  if (auto err = service.Load()) {
    std::cerr << "devservice: cannot read accounts file " << opts.dataPath << ": " << *err << "\n";
    return 1;
  }
  service.Register(srv);

  // On a signal the process ends at once: waiting for idle keep-alive connections would take
  // seconds, and every change is already stored whole.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    service.Freeze();
    std::cerr << "[devservice] stopping on signal " << sig << std::endl;
    std::_Exit(0);
  });
  std::cout << "devservice-url: " << opts.publicURL << std::endl;
  std::cerr << "[devservice] serving on " << opts.publicURL << std::endl;
  srv.listen_after_bind();
  std::cerr << "devservice: the server stopped unexpectedly\n";
  std::_Exit(1);
}
