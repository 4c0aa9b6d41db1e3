// The bypass client's own DNS stub: A queries over UDP (TCP when the answer is truncated) to the
// public resolvers, on sockets bound like every other socket of the client.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include <sodium.h>

#include "common/format.h"
#include "core/bypass/bypass.h"
#include "platform/outsocket.h"
#include "platform/sockets.h"

namespace bypass::internal {

namespace {

using namespace std::chrono_literals;

// kDialTimeout bounds only the wait for a connect that is still in progress; kAttemptTimeout
// covers sending and the answer within one attempt; each of the kAttempts attempts uses a fresh ID
// and dials the next server in the rotation.
constexpr auto kDialTimeout = 3s;
constexpr auto kAttemptTimeout = 5s;
constexpr int kAttempts = 2;

std::string errnoText(int err) {
  return platform::SocketErrorText(err);
}

// Closes the socket when it goes out of scope; setting fd to -1 hands ownership to the caller, as
// dial does on success.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) platform::CloseOutSocket(fd);
  }
};

// Lowers ASCII byte by byte, so names are compared without regard to case.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host as DNS labels; fails for names that are not domain names.
common::Result<std::string> encodeName(std::string host) {
  // One trailing dot is dropped, so "a.bc." and "a.bc" give the same labels.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.size() > 253) return common::Fail("no such host");
  std::string out;
  size_t start = 0;
  // The condition start <= size lets the last label be handled; after it, start is size+1 and the
  // loop ends. Example: "a.bc" becomes length 1, "a", length 2, "bc", then a zero byte. A leading
  // dot, a trailing dot left after the first was dropped, or ".." gives an empty label and fails.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return common::Fail("no such host");
    out += static_cast<char>(len);
    out.append(host, start, len);
    start = dot + 1;
  }
  out += '\0';
  return out;
}

// Reads a possibly compressed name at `off`; `next` gets the offset after it in place.
bool readName(const std::string& msg, size_t off, std::string& name, size_t& next) {
  name.clear();
  bool jumped = false;
  // Capping hops at 64 ends pointer loops.
  for (int hops = 0; hops < 64; ++hops) {
    if (off >= msg.size()) return false;
    auto len = static_cast<unsigned char>(msg[off]);
    if (len == 0) {
      if (!jumped) next = off + 1;
      return true;
    }
    // The two top bits set mark a compression pointer to a 14-bit offset. next is set only before
    // the first jump, so the caller resumes right after the two pointer bytes.
    if ((len & 0xC0) == 0xC0) {
      if (off + 1 >= msg.size()) return false;
      if (!jumped) next = off + 2;
      jumped = true;
      off = (static_cast<size_t>(len & 0x3F) << 8) | static_cast<unsigned char>(msg[off + 1]);
      continue;
    }
    // The other label types (top bits 01 or 10) are rejected, as are labels that run past the
    // message.
    if ((len & 0xC0) != 0 || off + 1 + len > msg.size()) return false;
    if (!name.empty()) name += '.';
    name.append(msg, off + 1, len);
    off += 1 + len;
    if (name.size() > 255) return false;
  }
  return false;
}

// The caller must make sure that off+1 lies inside m.
uint16_t get16(const std::string& m, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(m[off]) << 8 |
                               static_cast<unsigned char>(m[off + 1]));
}

enum class answerKind { ok, truncated, mismatch };

// Checks that `msg` answers query `id` for `qname` and collects its A records (following CNAMEs).
common::Result<answerKind> readAnswer(const std::string& msg, uint16_t id, const std::string& qname,
                                      std::vector<std::string>& addrs) {
  // The message must hold at least the 12-byte header, carry our ID, and have the response bit
  // set; anything else is treated as a stray packet.
  if (msg.size() < 12 || get16(msg, 0) != id || !(msg[2] & 0x80)) return answerKind::mismatch;
  size_t off = 12;
  std::string name;
  // Exactly one question must echo our name with type A and class IN.
  if (get16(msg, 4) != 1 || !readName(msg, off, name, off) || lower(name) != qname ||
      off + 4 > msg.size() || get16(msg, off) != 1 || get16(msg, off + 2) != 1)
    return answerKind::mismatch;
  off += 4;
  // The truncation bit is checked only after the question has matched.
  if (msg[2] & 0x02) return answerKind::truncated;
  int rcode = msg[3] & 0x0F;
  // Response code 3 (name does not exist) becomes an error, which LookupA returns at once.
  if (rcode == 3) return common::Fail("no such host");
  if (rcode != 0) return common::Fail("server misbehaving");

  struct rr {
    std::string owner;
    uint16_t type;
    std::string data;  // the A address or the CNAME target
  };
  std::vector<rr> records;
  // Only the answer section, counted at header offset 6, is read; the sections after it are not
  // parsed.
  for (uint16_t i = 0, n = get16(msg, 6); i < n; ++i) {
    std::string owner;
    if (!readName(msg, off, owner, off) || off + 10 > msg.size())
      return common::Fail("server misbehaving");
    uint16_t type = get16(msg, off), cls = get16(msg, off + 2), rdlen = get16(msg, off + 8);
    off += 10;
    if (off + rdlen > msg.size()) return common::Fail("server misbehaving");
    // The CNAME target is read from the whole message so that its pointers resolve; records of any
    // other type are skipped using rdlen.
    if (cls == 1 && type == 1 && rdlen == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, msg.data() + off, text, sizeof text);
      records.push_back({lower(owner), type, text});
    } else if (cls == 1 && type == 5) {
      std::string target;
      size_t unused = 0;
      if (!readName(msg, off, target, unused)) return common::Fail("server misbehaving");
      records.push_back({lower(owner), type, lower(target)});
    }
    off += rdlen;
  }
  // The names the answer stands for: the question and its CNAME chain.
  std::set<std::string> names = {qname};
  // The set of names grows until nothing new is added, with at most 16 names. Example: q→x and x→y
  // CNAMEs let A records owned by y count.
  for (bool grew = true; grew && names.size() < 16;) {
    grew = false;
    for (auto& r : records)
      if (r.type == 5 && names.count(r.owner) && names.insert(r.data).second) grew = true;
  }
  for (auto& r : records)
    if (r.type == 1 && names.count(r.owner)) addrs.push_back(r.data);
  // A successful response code with no matching A record is still reported as "no such host".
  if (addrs.empty()) return common::Fail("no such host");
  return answerKind::ok;
}

// Waits until fd is ready for `events` or the deadline passes.
common::Status waitFor(int fd, bool forWrite, const common::Context& ctx,
                       std::chrono::steady_clock::time_point deadline, const std::string& op) {
  for (;;) {
    if (ctx.Done()) return common::Fail(op + ": " + ctx.Err());
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return common::Fail(op + ": i/o timeout");
    // Waiting in slices of at most 100 ms means cancellation is noticed within about that long.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms);
    int rc = platform::WaitSocket(
        fd, forWrite,
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    // rc 0 means the slice ran out, so the loop checks the context and the deadline again;
    // interrupted waits are retried.
    if (rc > 0) return common::Ok();
    if (rc < 0) {
      int err = platform::LastSocketError();
      if (!platform::SocketInterrupted(err)) return common::Fail(op + ": " + errnoText(err));
    }
  }
}

common::Status sendAll(int fd, const std::string& data, const common::Context& ctx,
                       std::chrono::steady_clock::time_point deadline, const std::string& op) {
  size_t sent = 0;
  while (sent < data.size()) {
    long n = platform::SendSome(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0) {
      int err = platform::LastSocketError();
      if (!platform::SocketWouldBlock(err) && !platform::SocketInterrupted(err))
        return common::Fail(op + ": " + errnoText(err));
    }
    if (auto st = waitFor(fd, true, ctx, deadline, op); !st) return st;
  }
  return common::Ok();
}

common::Status recvExactly(int fd, std::string& out, size_t want, const common::Context& ctx,
                           std::chrono::steady_clock::time_point deadline, const std::string& op) {
  out.clear();
  char buf[4096];
  while (out.size() < want) {
    long n = platform::RecvSome(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The peer closing the connection before `want` bytes arrived is a failure.
    if (n == 0) return common::Fail(op + ": EOF");
    int err = platform::LastSocketError();
    if (!platform::SocketWouldBlock(err) && !platform::SocketInterrupted(err))
      return common::Fail(op + ": " + errnoText(err));
    if (auto st = waitFor(fd, false, ctx, deadline, op); !st) return st;
  }
  return common::Ok();
}

}  // namespace

stubResolver::stubResolver(std::vector<std::string> servers, std::atomic<uint64_t>* counter,
                           InterfaceSource source)
    : servers_(std::move(servers)), counter_(counter), source_(std::move(source)) {}

common::Result<stubResolver::dialed> stubResolver::dial(const common::Context& ctx,
                                                        const std::string& network) const {
  // IPv6 is refused; any network other than tcp or tcp4 is dialled as udp4.
  if (network == "udp6" || network == "tcp6") return common::Fail("bypass resolver: v6 disabled");
  const bool tcp = network == "tcp" || network == "tcp4";
  const std::string net = tcp ? "tcp4" : "udp4";
  if (servers_.empty()) return common::Fail("bypass resolver: no servers");
  // Each dial advances the rotation, including the TCP retry, so the TCP query goes to the next
  // server rather than the one that truncated.
  std::string server = servers_[counter_->fetch_add(1) % servers_.size()];

  // The port is parsed with atoi from the text after the last colon; a server text without a colon
  // fails.
  auto colon = server.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon != std::string::npos)
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      inet_pton(AF_INET, server.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    return common::Fail(common::Sprintf("dial %s %s: bad address", net, server));

  const int fd = static_cast<int>(platform::OpenIPv4Socket(tcp));
  if (fd < 0)
    return common::Fail(common::Sprintf("dial %s %s: socket: %s", net, server,
                                        errnoText(platform::LastSocketError())));
  fdCloser guard{fd};
  if (auto st = bindSocket(fd, source_); !st)
    return common::Fail(common::Error::Wrap(
        common::Sprintf("dial %s %s: %s", net, server, st.error().Text()), st.error()));
  const int connected = platform::ConnectIPv4(fd, sa);
  if (connected < 0)
    return common::Fail(common::Sprintf("dial %s %s: connect: %s", net, server,
                                        errnoText(platform::LastSocketError())));
  // A positive result means the connect is still in progress: the code waits for writability and
  // then reads the socket's pending error.
  if (connected > 0) {
    auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
    if (auto st = waitFor(fd, true, ctx, deadline, common::Sprintf("dial %s %s", net, server)); !st)
      return common::Fail(st.error());
    int err = platform::PendingSocketError(fd);
    if (err != 0)
      return common::Fail(common::Sprintf("dial %s %s: connect: %s", net, server, errnoText(err)));
  }
  guard.fd = -1;
  return dialed{fd, server};
}

common::Result<std::vector<std::string>> stubResolver::LookupA(const common::Context& ctx,
                                                               const std::string& host) const {
  // Encoding the name first rejects bad names before any socket is opened; wantName is lowered and
  // loses its dot so that it matches the form readName produces.
  auto qname = encodeName(host);
  if (!qname) return common::Fail(qname.error());
  std::string wantName = lower(host);
  if (!wantName.empty() && wantName.back() == '.') wantName.pop_back();

  // When every attempt fails, the error of the last failure is returned.
  common::Error last("no such host");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    uint16_t id = 0;
    // The random ID lets readAnswer tell our reply apart from stray datagrams.
    randombytes_buf(&id, sizeof id);
    std::string query;
    query += static_cast<char>(id >> 8);
    query += static_cast<char>(id & 0xFF);
    query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
    query += *qname;
    query += std::string("\x00\x01\x00\x01", 4);  // A, IN

    auto conn = dial(ctx, "udp");
    if (!conn) {
      last = conn.error();
      // A cancelled context stops the retries; other dial failures move on to the next attempt.
      if (ctx.Done()) break;
      continue;
    }
    fdCloser guard{conn->fd};
    const std::string op = "read udp " + conn->server;
    auto deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
    if (auto st = sendAll(conn->fd, query, ctx, deadline, "write udp " + conn->server); !st) {
      last = st.error();
      continue;
    }
    std::vector<std::string> addrs;
    bool truncated = false, done = false;
    while (!done) {
      // A timeout or cancellation here ends this attempt and keeps its error.
      if (auto st = waitFor(conn->fd, false, ctx, deadline, op); !st) {
        last = st.error();
        break;
      }
      std::string msg(1232, '\0');
      long n = platform::RecvSome(conn->fd, msg.data(), msg.size());
      if (n < 0) {
        int err = platform::LastSocketError();
        if (platform::SocketWouldBlock(err) || platform::SocketInterrupted(err)) continue;
        last = common::Error(op + ": " + errnoText(err));
        break;
      }
      msg.resize(static_cast<size_t>(n));
      auto kind = readAnswer(msg, id, wantName, addrs);
      // A definite negative answer is returned at once, without trying another server.
      if (!kind) return common::Fail(kind.error());  // a real answer: no such host and the like
      // Packets with a different ID or question are ignored, and the wait continues until the
      // deadline.
      if (*kind == answerKind::mismatch) continue;   // not ours: keep waiting
      truncated = *kind == answerKind::truncated;
      done = true;
    }
    if (!done) {
      if (ctx.Done()) break;
      continue;
    }
    if (!truncated) return addrs;

    // The answer did not fit a datagram: ask again over TCP.
    auto tconn = dial(ctx, "tcp");
    if (!tconn) {
      last = tconn.error();
      continue;
    }
    fdCloser tguard{tconn->fd};
    std::string framed;
    // TCP DNS messages are framed with a two-byte big-endian length.
    framed += static_cast<char>(query.size() >> 8);
    framed += static_cast<char>(query.size() & 0xFF);
    framed += query;
    const std::string top = "read tcp " + tconn->server;
    deadline = std::chrono::steady_clock::now() + kAttemptTimeout;
    std::string lenBytes, msg;
    if (auto st = sendAll(tconn->fd, framed, ctx, deadline, "write tcp " + tconn->server); !st) {
      last = st.error();
      continue;
    }
    if (auto st = recvExactly(tconn->fd, lenBytes, 2, ctx, deadline, top); !st) {
      last = st.error();
      continue;
    }
    // The length read from the prefix decides how many bytes make up the message.
    if (auto st = recvExactly(tconn->fd, msg, get16(lenBytes, 0), ctx, deadline, top); !st) {
      last = st.error();
      continue;
    }
    auto kind = readAnswer(msg, id, wantName, addrs);
    if (!kind) return common::Fail(kind.error());
    if (*kind == answerKind::ok) return addrs;
    // A TCP answer that is truncated again or does not match counts as "server misbehaving", and
    // the next attempt follows.
    last = common::Error("server misbehaving");
  }
  return common::Fail(last);
}

}  // namespace bypass::internal
