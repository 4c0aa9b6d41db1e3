#include "core/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "common/format.h"
#include "platform/fileio.h"
#include "platform/sockets.h"

namespace httpclient {

namespace {

using namespace std::chrono_literals;

// Go's dialer gives up connecting after 30 seconds; libcurl's own default is 300.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 8;
// Longest wait between two looks at the context while a transfer is idle.
constexpr auto kPollSlice = 100ms;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Go names the failed operation after the method: "Get", "Post".
std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kTokenExtra.find(c) != std::string_view::npos;
  });
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct Transfer {
  const Options* options = nullptr;
  const common::Context* ctx = nullptr;
  Response resp;
  std::size_t limit = 0;  // zero: none
  bool truncate = false;
  int fd = -1;  // the body file, when the body goes to one
  std::string filePath;
  bool regularFile = false;  // only a regular file is removed after a failure (not /dev/null)
  // The client's own time limit, looked at while the body is decoded: libcurl may inflate a
  // large part of a compressed body inside one step of the transfer without checking it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool headersDone = false;
  bool sawLocation = false;
  bool tooLarge = false;
  bool timedOut = false;
  bool stoppedByContext = false;
  std::string hookError;
  std::string writeError;

  bool write(const char* data, size_t len) {
    if (fd < 0) {
      resp.body.append(data, len);
      return true;
    }
    if (int err = platform::WriteAll(fd, data, len); err != 0) {
      writeError = common::Sprintf("write %s: %s", filePath, std::strerror(err));
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim one, a redirect, or the final one) starts.
    t->resp.headers.clear();
    t->sawLocation = false;
    t->headersDone = false;
    auto sp = line.find(' ');
    t->resp.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (trim(line).empty()) {
    long st = t->resp.status;
    bool redirect = t->options->followRedirects && t->sawLocation &&
                    (st == 301 || st == 302 || st == 303 || st == 307 || st == 308);
    if (st >= 200 && !redirect) t->headersDone = true;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (iequals(name, "Location")) t->sawLocation = true;
    t->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->headersDone = true;
  // Returning less than len makes libcurl stop with a write error; Do tells the causes apart.
  if (t->ctx->Done()) {
    t->stoppedByContext = true;
    return 0;
  }
  if (std::chrono::steady_clock::now() >= t->deadline) {
    t->timedOut = true;
    return 0;
  }
  if (t->limit && t->resp.bodyBytes + len > t->limit) {
    if (t->truncate) {
      size_t rest = static_cast<size_t>(t->limit - t->resp.bodyBytes);
      if (!t->write(data, rest)) return 0;
      t->resp.bodyBytes += rest;
      t->resp.truncated = true;
      return 0;  // ends the transfer; Do turns this into a complete response
    }
    t->tooLarge = true;
    return 0;
  }
  if (!t->write(data, len)) return 0;
  t->resp.bodyBytes += len;
  return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  return t->ctx->Done() ? 1 : 0;
}

int onSocket(void* userp, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(userp);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->options->socketHook) return CURL_SOCKOPT_OK;
  auto st = t->options->socketHook(fd);
  if (!st) {
    t->hookError = st.error().Text();
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// With a resolver of our own, the system's resolver must never be asked (a redirect to another
// host would otherwise be looked up by it): names given through CURLOPT_RESOLVE are found in the
// cache before this is called.
int refuseResolve(void*, void*, void*) {
  return 1;
}

bool isIPLiteral(const std::string& host) {
  return !host.empty() &&
         (host.front() == '[' || host.find_first_not_of("0123456789.") == std::string::npos);
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

struct Client::Impl {
  // Only the multi handle is pooled: it owns the kept-alive connections. Every request gets a
  // fresh easy handle, because libcurl (7.88) keeps a pointer into the previous transfer's freed
  // header list on a reused easy handle, which a folded first header line then reads.
  struct Handle {
    CURLM* multi = nullptr;
    // Ends the handle and the connections it keeps.
    void Close() { curl_multi_cleanup(multi); }
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  mutable std::mutex poolMu;
  mutable std::vector<Handle> idle;

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (auto& h : idle) h.Close();
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareLocks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Impl*>(p)->shareLocks[static_cast<size_t>(d) % CURL_LOCK_DATA_LAST].unlock();
  }

  Handle take() const {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handle{curl_multi_init()};
  }

  void give(Handle h) const {
    {
      std::lock_guard lk(poolMu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    h.Close();
  }
};

Client::Client(Options options) : options_(std::move(options)) {
  globalInit();
  impl_ = std::make_unique<Impl>();
}

Client::~Client() = default;

void Client::CloseIdleConnections() const {
  std::vector<Impl::Handle> closing;
  {
    std::lock_guard lk(impl_->poolMu);
    closing.swap(impl_->idle);
  }
  for (auto& h : closing) h.Close();
}

common::Result<Response> Client::Get(const common::Context& ctx, std::string url,
                                     Headers headers) const {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

common::Result<Response> Client::Post(const common::Context& ctx, std::string url, std::string body,
                                      Headers headers) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return Do(ctx, req);
}

common::Result<Response> Client::Do(const common::Context& ctx, const Request& req) const {
  using Phase = Failure::Phase;
  const std::string op = opName(req.method);
  auto fail = [&](Phase phase, const std::string& cause, bool timeout = false,
                  bool canceled = false, bool tooLarge = false,
                  long status = 0) -> common::unexpected<common::Error> {
    // Failures after the headers arrived read as the body reader's own error, without the
    // request prefix, as they do in Go.
    std::string text =
        phase == Phase::ReadBody ? cause : common::Sprintf("%s %q: %s", op, req.url, cause);
    return common::Fail(
        common::Error::WithPayload(text, Failure{phase, timeout, canceled, tooLarge, status}));
  };

  // Build the request.
  if (req.method.empty() || !validHeaderName(req.method))
    return fail(Phase::Create, common::Sprintf("net/http: invalid method %q", req.method));
  auto schemeEnd = req.url.find("://");
  std::string scheme, hostPort, host, port;
  if (schemeEnd != std::string::npos) {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    auto part = [&](CURLUPart what, unsigned flags) {
      std::string out;
      char* v = nullptr;
      if (uc == CURLUE_OK && curl_url_get(u, what, &v, flags) == CURLUE_OK && v) out = v;
      curl_free(v);
      return out;
    };
    scheme = part(CURLUPART_SCHEME, 0);
    host = part(CURLUPART_HOST, 0);
    port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    hostPort = host + ":" + port;
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return common::Fail(common::Error::WithPayload(
          common::Sprintf("parse %q: %s", req.url, lowerFirst(curl_url_strerror(uc))),
          Failure{Phase::Create, false, false, false, 0}));
    }
  } else {
    scheme = req.url.substr(0, std::min(req.url.find(':'), req.url.size()));
    if (scheme.find_first_of("/?#") != std::string::npos || scheme == req.url) scheme.clear();
  }
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return fail(Phase::Send, common::Sprintf("unsupported protocol scheme %q", scheme));

  CurlSlist headerList;
  bool haveContentType = false;
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name))
      return fail(Phase::Send, common::Sprintf("net/http: invalid header field name %q", name));
    if (!validHeaderValue(value))
      return fail(Phase::Send,
                  common::Sprintf("net/http: invalid header field value for %q", name));
    if (iequals(name, "Content-Type")) haveContentType = true;
    // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
    headerList.add(value.empty() ? name + ";" : name + ": " + value);
  }
  const bool withBody = req.method != "GET" && req.method != "HEAD";
  if (withBody && !haveContentType) headerList.add("Content-Type:");  // no form default
  headerList.add("Expect:");  // send bodies at once, without waiting for "100 Continue"

  CurlSlist resolveList;
  bool refuseOtherNames = false;
  if (options_.resolver) {
    std::vector<std::string> addrs;
    if (isIPLiteral(host)) {
      // An address needs no lookup; listing it keeps curl from asking anyone. (An IPv6
      // literal cannot be listed, so a redirect from it may still be looked up by curl.)
      if (host.front() != '[') addrs.push_back(host);
    } else {
      auto got = options_.resolver(ctx, host);
      if (!got) return fail(Phase::Send, "dial tcp: lookup " + host + ": " + got.error().Text());
      if (got->empty()) return fail(Phase::Send, "dial tcp: lookup " + host + ": no such host");
      addrs = std::move(*got);
    }
    if (!addrs.empty()) {
      std::string entry = host + ":" + port + ":";
      for (size_t i = 0; i < addrs.size(); ++i) entry += (i ? "," : "") + addrs[i];
      resolveList.add(entry);
      refuseOtherNames = true;
    }
  }

  Transfer t;
  t.options = &options_;
  t.ctx = &ctx;
  t.limit = req.maxBodyBytes ? req.maxBodyBytes : options_.maxBodyBytes;
  t.truncate = req.truncateBody || options_.truncateBody;

  if (ctx.Done()) {
    bool canceled = std::strcmp(ctx.Err(), "context canceled") == 0;
    return fail(Phase::Send, ctx.Err(), !canceled, canceled);
  }

  // A body file still open when Do returns belongs to a failed request: close and remove it.
  // (The success path closes it itself.)
  struct BodyFile {
    Transfer& t;
    ~BodyFile() {
      if (t.fd < 0) return;
      platform::CloseFd(t.fd);
      if (t.regularFile) (void)common::RemoveFile(t.filePath);
    }
  } bodyFile{t};
  if (!req.bodyFile.empty()) {
    t.filePath = req.bodyFile;
    auto opened = platform::CreateForWrite(req.bodyFile, t.regularFile);
    if (!opened) return fail(Phase::Create, opened.error().Text());
    t.fd = *opened;
  }

  auto h = impl_->take();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   options_.connectTimeout.count() > 0
                       ? static_cast<long>(options_.connectTimeout.count())
                       : kConnectTimeoutMs);
  if (options_.ipv4Only) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (!options_.environmentProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (options_.resolver) curl_easy_setopt(e, CURLOPT_RESOLVE, resolveList.list);
  if (refuseOtherNames) curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &refuseResolve);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Where OpenSSL has no certificate store of the system's (Windows), take the system's trusted
  // roots; elsewhere libcurl ignores the flag and OpenSSL's own store serves.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Drive the transfer ourselves so that the context is looked at often.
  const auto started = std::chrono::steady_clock::now();
  if (options_.timeout.count() > 0) t.deadline = started + options_.timeout;
  curl_multi_add_handle(h.multi, e);
  CURLcode rc = CURLE_OK;
  bool finished = false;
  const char* ctxErr = nullptr;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if ((ctxErr = ctx.Err())) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(kPollSlice));
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)),
                    nullptr);
  }
  curl_multi_remove_handle(h.multi, e);

  if (finished && rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (finished && rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    t.resp.status = status;
    if (eff) t.resp.url = eff;
    if (t.fd >= 0) {
      int fd = std::exchange(t.fd, -1);
      int err = t.regularFile ? platform::SyncFd(fd) : 0;
      if (int closeErr = platform::CloseFd(fd); closeErr != 0 && !err) err = closeErr;
      if (err) {
        if (t.regularFile) (void)common::RemoveFile(t.filePath);
        h.Close();
        return fail(Phase::ReadBody,
                    common::Sprintf("write %s: %s", t.filePath, std::strerror(err)));
      }
    }
    if (t.resp.truncated) {
      // The connection still holds the rest of the body: do not reuse it.
      h.Close();
    } else {
      easy.reset();  // before another request can take the multi handle
      impl_->give(h);
    }
    return std::move(t.resp);
  }

  const Phase phase = t.headersDone ? Phase::ReadBody : Phase::Send;
  if (!ctxErr && rc == CURLE_ABORTED_BY_CALLBACK && t.hookError.empty()) ctxErr = ctx.Err();
  if (!ctxErr && t.stoppedByContext) ctxErr = ctx.Err();
  if (t.timedOut) rc = CURLE_OPERATION_TIMEDOUT;
  std::string cause;
  bool timeout = false, canceled = false;
  if (ctxErr) {
    cause = ctxErr;
    canceled = std::strcmp(ctxErr, "context canceled") == 0;
    timeout = !canceled;
  } else if (!t.hookError.empty()) {
    cause = "dial tcp: " + t.hookError;
  } else if (t.tooLarge) {
    cause = common::Sprintf("response body too large (limit %d bytes)", t.limit);
  } else if (!t.writeError.empty()) {
    cause = t.writeError;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    timeout = true;
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (options_.timeout.count() > 0 && elapsed >= options_.timeout - 5ms) {
      cause = phase == Phase::ReadBody
                  ? "net/http: request canceled (Client.Timeout or context cancellation while "
                    "reading body)"
                  : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    } else {
      cause = "dial tcp: i/o timeout";
    }
  } else if (rc == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
    if (osErr) {
      cause = common::Sprintf("dial tcp %s: %s", hostPort, platform::ConnectErrorText(osErr));
    } else {
      cause = "dial tcp: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    // Go names the host that did not resolve.
    cause = "dial tcp: lookup " + hostPort.substr(0, hostPort.rfind(':')) + ": no such host";
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    cause = common::Sprintf("stopped after %d redirects", kMaxRedirects);
  } else if (rc == CURLE_GOT_NOTHING) {
    cause = "EOF";
  } else if (rc == CURLE_PARTIAL_FILE && phase == Phase::ReadBody) {
    cause = "unexpected EOF";
  } else {
    cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  // A handle whose transfer broke off is not reused: its state is uncertain.
  long status = phase == Phase::ReadBody ? t.resp.status : 0;
  h.Close();
  return fail(phase, cause, timeout, canceled, t.tooLarge, status);
}

const Client& DefaultClient() {
  // Lives until the process ends, so that no request races a destructor at exit.
  static const Client* client = new Client();
  return *client;
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace httpclient
