// devservice: the local service simulator. See --help.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <sodium.h>

#include "service.h"

namespace {

// Printed whole to stdout for --help, and to stderr after every usage error. "-h" is accepted as
// well, although the text does not list it.
const char kUsage[] =
    "usage: devservice [--listen host:port] [--public-url URL] [--data accounts.json]\n"
    "                  [--otp-code CODE] [--awgtun PATH [tunnel options]]\n"
    "                  [--v2ray PATH [VLESS options]]\n"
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
    "  --refresh-minutes N the period of the client's configuration watcher that the product\n"
    "                      configuration names (default 720)\n"
    "  --update-exe PATH   serve update archives made from this executable: the version\n"
    "                      offered (admin call update) stamped into it, signed with\n"
    "  --signing-key PEM   this Ed25519 key (the build's development key; without it the\n"
    "                      archives carry no signature). A Windows executable (a PE\n"
    "                      file) ships as <product>.exe (and <product>.exe.sig),\n"
    "                      code-signed with\n"
    "  --authenticode-cert PEM  this certificate (with its chain) and\n"
    "  --authenticode-key PEM   its private key (osslsigncode; without them the\n"
    "                           executable is not code-signed)\n"
    "  --foreign-cert PEM, --foreign-key PEM\n"
    "                      the signer of the archives an offer asks to be signed by\n"
    "                      somebody else (default: one the simulator makes)\n"
    "  --public-url URL    the address written into the product configuration's\n"
    "                      api_base_url and links (default: the --listen address)\n"
    "  --help              this text\n"
    "\n"
    "Tunnel end (needs CAP_NET_ADMIN and /dev/net/tun): with --awgtun the simulator runs that\n"
    "engine as the service's server; every account's configuration names it, with its own\n"
    "keys and a tunnel address in 198.18.0.0/16 (the server is 198.18.0.1).\n"
    "  --awgtun PATH             the engine executable (tools/awgtun/awgtun of the build)\n"
    "  --tunnel-name NAME        its TUN device (default simtun0)\n"
    "  --tunnel-port N           its UDP port (default 51820)\n"
    "  --tunnel-endpoint HOST[:PORT]\n"
    "                            the Endpoint written into configurations (default: the\n"
    "                            --listen host and --tunnel-port)\n"
    "  --tunnel-obfs             run the datagram obfuscation layer; configurations carry\n"
    "                            the key in an obfspsk line\n"
    "  --tunnel-socket-dir DIR   where the engine's UAPI socket goes\n"
    "                            (default /tmp/devservice-NAME)\n"
    "\n"
    "VLESS end: the connection's relative_path_vless (vless-api/v1/download-vless-config)\n"
    "answers the envelope {\"data\": {\"mihomo_config\": {...}}}, a proxy core configuration\n"
    "whose VLESS proxy is the server at the tunnel endpoint's host, with the account's own\n"
    "client id, over TLS pinned by the certificate's SHA-256 fingerprint. With --v2ray the\n"
    "simulator runs that server (Debian's v2ray) with every account's client id.\n"
    "  --v2ray PATH              the v2ray executable (/usr/bin/v2ray)\n"
    "  --v2ray-dir DIR           its configuration, certificate and logs (access log:\n"
    "                            v2ray-access.log) (default /tmp/devservice-vless-PORT)\n"
    "  --vless-port N            VLESS over TLS on N, over WebSocket inside TLS on N+1\n"
    "                            (default 10443)\n"
    "  --vless-network tcp|ws    an account's transport unless it names its own\n"
    "                            (account field vless_network; default tcp)\n"
    "  --vpn-type awg|vless      the connection's vpn_type in the product configuration\n"
    "                            (default awg; the user's \"vpn_type\" setting overrides it)\n"
    "\n"
    "Admin API (JSON bodies; accounts are named by public_request_id or email):\n"
    "  GET  /admin/accounts              list accounts\n"
    "  POST /admin/accounts              create one: {email, public_request_id?, any field}\n"
    "  POST /admin/account               change stored fields, e.g. simplified_status,\n"
    "                                    key_limit, devices, config_override (tunnel text)\n"
    "  POST /admin/block|unblock|delete|expire|exceed-device-limit\n"
    "  POST /admin/rotate-config       new keys and VLESS client id for the account: its\n"
    "                                  configuration changes\n"
    "  POST /admin/account {vless_network: \"ws\"} or {vless_proxy_patch: {...}} changes one\n"
    "                                  account's VLESS configuration (the patch is merged\n"
    "                                  into its proxy entry, e.g. {\"flow\": "
    "\"xtls-rprx-vision\"})\n"
    "  POST /admin/prefixes            {prefixes: [...]} the country list served at\n"
    "                                  /public/main/elmarin/amnezia/local.json and\n"
    "                                  /ipblocks/data/countries/ru.zone (default\n"
    "                                  198.19.0.0/16), or {status, body} served as is,\n"
    "                                  or {reset: true}\n"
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
    "  GET  /admin/requests              requests per path; POST /admin/reset-requests\n"
    "  POST /admin/update                {available_version?, available_text?: {ru: ...},\n"
    "                                    required_version?, required_text?, available_url?,\n"
    "                                    required_url?, download_url?} the product\n"
    "                                    configuration's update offer; the addresses default\n"
    "                                    to /downloads/<product>/<product>-<version>.zip\n"
    "                                    here; {reset: true} restores the default\n"
    "                                    archive: signed (default), tampered (changed\n"
    "                                    after code-signing) or foreign-signer (code-signed\n"
    "                                    by a certificate of the simulator's own) makes the\n"
    "                                    Windows archives of the offer faulty on purpose\n"
    "\n"
    "GET /ip answers the caller's address as the service sees it.\n";

// Exit status 2 marks a command-line mistake. Failures at run time return 1.
int usageError(const std::string& msg) {
  std::cerr << "devservice: " << msg << "\n\n" << kUsage;
  return 2;
}

}  // namespace

// Steps in order: start libsodium, parse the flags, check the flags that come in pairs, split
// --listen, block signals, bind, derive the public URL and the tunnel endpoint, load the accounts,
// start the optional tunnel and VLESS ends, register the handlers, start the signal thread, then
// serve.
int main(int argc, char** argv) {
  // sodium_init returns 0 on success and 1 when it was already initialised, so only a negative
  // result is fatal.
  if (sodium_init() < 0) {
    std::cerr << "devservice: libsodium cannot start\n";
    return 1;
  }
  // An empty publicURL or endpoint means the value is derived from the listen address after
  // binding.
  std::string listen = "127.0.0.1:8787", publicURL, endpoint;
  devservice::Options opts;
  devservice::TunnelOptions tunnel;
  bool obfs = false;
  std::string v2rayPath, v2rayDir;
  // Holds the flag names already given, for the duplicate check below.
  std::set<std::string> seen;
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
    // Matches the exact name or the name followed by "=". This keeps "--v2ray-dir" from matching
    // "--v2ray".
    auto is = [&](const char* name) {
      return arg == name || arg.starts_with(std::string(name) + "=");
    };
    // A flag given twice is a mistake of the caller; silently taking the last one once made
    // the accounts land in another file than the one the script named.
    std::string flag = arg.substr(0, arg.find('='));
    // The check runs before dispatch and covers every "--" argument, including unknown ones and
    // --tunnel-obfs. "--listen=a" and "--listen b" reduce to the same flag, so mixing the two
    // forms still counts as a duplicate. --help and -h are exempt.
    if (flag.starts_with("--") && flag != "--help" && !seen.insert(flag).second)
      return usageError(flag + " is given more than once");
    // Flags before --help have already been validated, so an earlier bad flag still ends with
    // status 2.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (is("--listen")) {
      if (!value(listen)) return usageError("--listen needs host:port");
    } else if (is("--data")) {
      if (!value(opts.dataPath)) return usageError("--data needs a file");
    } else if (is("--otp-code")) {
      // An empty code such as "--otp-code=" is refused, although an empty --data value is taken
      // and leaves the accounts in memory.
      if (!value(opts.otpCode) || opts.otpCode.empty())
        return usageError("--otp-code needs a code");
    } else if (is("--refresh-minutes")) {
      std::string v;
      if (!value(v)) return usageError("--refresh-minutes needs a number");
      opts.refreshMinutes = std::atoi(v.c_str());
      // The round trip through to_string rejects anything that is not plain decimal. For example,
      // "720x" parses to 720 but prints as "720", so it is refused, and "0720" and "+5" are
      // refused the same way.
      if (opts.refreshMinutes <= 0 || std::to_string(opts.refreshMinutes) != v)
        return usageError("bad --refresh-minutes " + v);
    } else if (is("--update-exe")) {
      if (!value(opts.updateExe)) return usageError("--update-exe needs a path");
    } else if (is("--signing-key")) {
      if (!value(opts.signingKey)) return usageError("--signing-key needs a path");
    } else if (is("--authenticode-cert")) {
      // The certificate and key flags refuse an empty path, unlike --update-exe and --signing-key.
      if (!value(opts.authenticodeCert) || opts.authenticodeCert.empty())
        return usageError("--authenticode-cert needs a path");
    } else if (is("--authenticode-key")) {
      if (!value(opts.authenticodeKey) || opts.authenticodeKey.empty())
        return usageError("--authenticode-key needs a path");
    } else if (is("--foreign-cert")) {
      if (!value(opts.foreignCert) || opts.foreignCert.empty())
        return usageError("--foreign-cert needs a path");
    } else if (is("--foreign-key")) {
      if (!value(opts.foreignKey) || opts.foreignKey.empty())
        return usageError("--foreign-key needs a path");
    } else if (is("--public-url")) {
      if (!value(publicURL) || !publicURL.starts_with("http"))
        return usageError("bad --public-url");
      while (publicURL.ends_with("/")) publicURL.pop_back();
    } else if (is("--awgtun")) {
      if (!value(tunnel.awgtunPath)) return usageError("--awgtun needs a path");
    } else if (is("--tunnel-name")) {
      // A Linux interface name holds at most 15 characters. A '/' is refused because the name
      // becomes part of the default socket folder, and awgtun refuses it too.
      if (!value(tunnel.name) || tunnel.name.empty() || tunnel.name.size() > 15 ||
          tunnel.name.find('/') != std::string::npos)
        return usageError("bad --tunnel-name");
    } else if (is("--tunnel-port")) {
      std::string v;
      if (!value(v)) return usageError("--tunnel-port needs a port");
      // Uses the same round-trip check as --refresh-minutes, with the range 1 to 65535.
      tunnel.listenPort = std::atoi(v.c_str());
      if (tunnel.listenPort <= 0 || tunnel.listenPort > 65535 ||
          std::to_string(tunnel.listenPort) != v)
        return usageError("bad --tunnel-port " + v);
    } else if (is("--tunnel-endpoint")) {
      if (!value(endpoint) || endpoint.empty()) return usageError("--tunnel-endpoint needs a host");
    } else if (is("--tunnel-socket-dir")) {
      if (!value(tunnel.socketDir)) return usageError("--tunnel-socket-dir needs a folder");
    } else if (arg == "--tunnel-obfs") {
      obfs = true;
    } else if (is("--v2ray")) {
      if (!value(v2rayPath) || v2rayPath.empty()) return usageError("--v2ray needs a path");
    } else if (is("--v2ray-dir")) {
      if (!value(v2rayDir) || v2rayDir.empty()) return usageError("--v2ray-dir needs a folder");
    } else if (is("--vless-port")) {
      std::string v;
      if (!value(v)) return usageError("--vless-port needs a port");
      int p = std::atoi(v.c_str());
      // 65535 is refused because the WebSocket end takes p+1. For example, 65534 leaves 65535 for
      // the WebSocket port.
      if (p <= 0 || p >= 65535 || std::to_string(p) != v)
        return usageError("bad --vless-port " + v);
      opts.vless.tlsPort = p;
      opts.vless.wsPort = p + 1;
    } else if (is("--vless-network")) {
      // The value is stored before it is checked, but an invalid value ends the program at once.
      if (!value(opts.vlessNetwork) || (opts.vlessNetwork != "tcp" && opts.vlessNetwork != "ws"))
        return usageError("--vless-network is tcp or ws");
    } else if (is("--vpn-type")) {
      if (!value(opts.vpnType) || (opts.vpnType != "awg" && opts.vpnType != "vless"))
        return usageError("--vpn-type is awg or vless");
    } else {
      return usageError("unknown argument " + arg);
    }
  }

  // Both flags or neither: a certificate without its key, or a key without its certificate, is an
  // error.
  if (opts.authenticodeCert.empty() != opts.authenticodeKey.empty())
    return usageError("--authenticode-cert and --authenticode-key go together");
  if (opts.foreignCert.empty() != opts.foreignKey.empty())
    return usageError("--foreign-cert and --foreign-key go together");

  // The last colon separates the port, so "[::1]:8787" gives the host "[::1]". The brackets are
  // stripped just below, and "[]" becomes an empty host that is rejected.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usageError("--listen wants host:port");
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // -1 stays when stoi throws for missing digits or an out-of-range value. The check on used
  // rejects trailing text such as "8787x". Port 0 passes and means any free port.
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
  // Signals are blocked before any thread exists: the thread pool, the tunnel and VLESS ends, and
  // the signal thread all inherit the mask, so only sigwait receives SIGINT and SIGTERM. Ignoring
  // SIGPIPE turns a write to a closed socket into an error instead of ending the process.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server srv;
  // Requests are handled by a pool of 32 threads.
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // As production servers do: without it every answer waits out the client's delayed ACK.
  srv.set_tcp_nodelay(true);
  // With port 0, bind_to_any_port returns the port it chose. Otherwise the bool result becomes the
  // requested port or -1.
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::cerr << "devservice: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // A wildcard address is no destination, so the URL uses the loopback address of the same family.
  // IPv6 is bracketed: "[::]:0" yields "[::1]".
  std::string urlHost = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  if (urlHost.find(':') != std::string::npos) urlHost = "[" + urlHost + "]";
  opts.publicURL =
      publicURL.empty() ? "http://" + urlHost + ":" + std::to_string(bound) : publicURL;
  // The defaults are the URL host, brackets included, and the tunnel's own UDP port.
  opts.tunnelHost = urlHost;
  opts.tunnelPort = tunnel.listenPort;
  if (!endpoint.empty()) {
    // HOST, HOST:PORT or [V6]:PORT
    auto c = endpoint.rfind(':');
    // Has a port when it holds exactly one colon, or, in the bracketed form, when it holds "]:".
    // "h:51821" gives the host "h" and the port 51821. "2001:db8::1" has several colons and is
    // taken whole as the host. "[2001:db8::1]:51821" keeps its brackets in the host.
    bool hasPort = c != std::string::npos && endpoint.find(':') == c;
    if (endpoint.starts_with("[")) hasPort = endpoint.find("]:") != std::string::npos;
    if (hasPort) {
      opts.tunnelHost = endpoint.substr(0, c);
      // atoi makes a non-numeric port 0, which is then refused. For example, "h:x" is an error.
      opts.tunnelPort = std::atoi(endpoint.c_str() + c + 1);
      if (opts.tunnelPort <= 0 || opts.tunnelPort > 65535)
        return usageError("bad --tunnel-endpoint " + endpoint);
    } else {
      opts.tunnelHost = endpoint;
    }
  }

  // The options are copied into the service here, so publicURL, tunnelHost and tunnelPort must
  // already be final. An engaged result from Load is the error text.
  devservice::Service service(opts);
  if (auto err = service.Load()) {
    std::cerr << "devservice: cannot read accounts file " << opts.dataPath << ": " << *err << "\n";
    return 1;
  }
  if (!tunnel.awgtunPath.empty()) {
    tunnel.obfs = obfs;
    if (tunnel.socketDir.empty()) tunnel.socketDir = "/tmp/devservice-" + tunnel.name;
    if (auto err = service.StartTunnel(tunnel)) {
      std::cerr << "devservice: cannot start the tunnel end: " << *err << "\n";
      return 1;
    }
  } else if (obfs) {
    return usageError("--tunnel-obfs needs --awgtun");
  }
  if (!v2rayPath.empty()) {
    // The default folder carries the TLS port, so simulators on different ports get different
    // folders.
    if (v2rayDir.empty()) v2rayDir = "/tmp/devservice-vless-" + std::to_string(opts.vless.tlsPort);
    if (auto err = service.StartVless(v2rayPath, v2rayDir)) {
      std::cerr << "devservice: cannot start the VLESS end: " << *err << "\n";
      return 1;
    }
  }
  // The handlers are registered after both optional ends have started, and before the server
  // accepts connections.
  service.Register(srv);

  // On a signal the process ends at once: waiting for idle keep-alive connections would take
  // seconds, and every change is already stored whole.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    service.Freeze();
    service.StopServers();
    std::cerr << "[devservice] stopping on signal " << sig << std::endl;
    std::_Exit(0);
  });
  // endl flushes the line, so a script that reads stdout sees the URL before the call that serves
  // blocks.
  std::cout << "devservice-url: " << opts.publicURL << std::endl;
  std::cerr << "[devservice] serving on " << opts.publicURL << std::endl;
  // Blocks while the server runs. A signal ends the process inside the stopper thread, so
  // returning here is always treated as a failure.
  srv.listen_after_bind();
  std::cerr << "devservice: the server stopped unexpectedly\n";
  std::_Exit(1);
}
