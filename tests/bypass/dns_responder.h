/*
 * Runs a one-address DNS server on a background thread for tests. The constructor binds UDP and
 * then TCP to the same port and starts serve, which polls both sockets until the destructor sets
 * stop_. Each UDP datagram and each length-prefixed TCP query goes through answer, which looks the
 * question name up in records, follows cname entries and builds the reply bytes with encode and
 * put16. The public records, truncateOverUDP and query counters are how a test steers the server
 * and sees what arrived.
 */
#pragma once
// A tiny DNS server for tests: answers A questions from a fixed table over UDP and TCP on one
// address, counts the questions it saw, and can force truncation to make clients retry on TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DnsResponder {
 public:
  // name (lower case, no final dot) -> IPv4 addresses; a "cname:<target>" entry answers with a
  // CNAME record followed by the target's addresses.
  std::map<std::string, std::vector<std::string>> records;
  // Names answered with the truncation bit over UDP (full answer over TCP).
  std::vector<std::string> truncateOverUDP;
  // Bumped once for each datagram or complete TCP message received, before answer runs, so
  // malformed queries count too.
  std::atomic<int> udpQueries{0}, tcpQueries{0};

  // Listens on ip:port (port 0 picks one); throws when it cannot.
  DnsResponder(const std::string& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad ip");
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("udp bind " + ip + ": " + std::to_string(errno));
    socklen_t len = sizeof sa;
    // Reads back the port the UDP bind got, so with port 0 the TCP socket below binds the very
    // same number and port() reports it.
    getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(tcp_, 8) != 0)
      throw std::runtime_error("tcp bind " + ip + ": " + std::to_string(errno));
    // The thread starts last, once both sockets are bound and listening, and runs until stop_ is
    // set.
    thread_ = std::thread([this] { serve(); });
  }
  // serve notices stop_ within one 50 ms poll, but a TCP exchange in progress can hold the join
  // for its 2 s receive timeouts.
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    close(udp_);
    close(tcp_);
  }
  uint16_t port() const { return port_; }

 private:
  static uint16_t get16(const std::string& m, size_t o) {
    return static_cast<uint16_t>(static_cast<unsigned char>(m[o]) << 8 |
                                 static_cast<unsigned char>(m[o + 1]));
  }
  // Appends v big-endian, the DNS wire order; get16 reads the same order back.
  static void put16(std::string& m, uint16_t v) {
    m += static_cast<char>(v >> 8);
    m += static_cast<char>(v & 0xFF);
  }
  // Turns a dotted name into length-prefixed labels ending in a zero byte, e.g. "a.bc" becomes 1
  // 'a' 2 'b' 'c' 0; an empty name gives the lone zero byte.
  static std::string encode(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += static_cast<char>(dot - start);
      out.append(name, start, dot - start);
      start = dot + 1;
    }
    return out + '\0';
  }

  // The answer to `q`, or "" to stay silent.
  std::string answer(const std::string& q, bool overUDP) {
    // 12 header bytes, at least the zero root byte and 4 bytes of type and class make 17, the
    // shortest possible question.
    if (q.size() < 17) return "";
    size_t off = 12;
    std::string name;
    // Collects labels up to the zero byte; the type and class after it are never checked, so any
    // query type gets the A answer.
    while (off < q.size() && q[off] != 0) {
      size_t len = static_cast<unsigned char>(q[off]);
      if (!name.empty()) name += '.';
      name.append(q, off + 1, len);
      off += 1 + len;
    }
    off += 1;
    if (off + 4 > q.size()) return "";
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The question section, header excluded, is copied into the reply as it came.
    std::string question = q.substr(12, off + 4 - 12);

    std::vector<std::string> answers;  // encoded resource records
    std::string owner = name;
    bool known = false;
    // Up to four lookups: each cname entry adds a CNAME record and moves owner to its target, and
    // the first plain entry adds its A records and stops. A longer chain or an unknown target ends
    // with only the CNAMEs gathered.
    for (int hops = 0; hops < 4; ++hops) {
      auto it = records.find(owner);
      if (it == records.end()) break;
      known = true;
      if (!it->second.empty() && it->second[0].rfind("cname:", 0) == 0) {
        std::string target = it->second[0].substr(6);
        std::string rr = encode(owner);
        std::string data = encode(target);
        // Type 5 (CNAME), class 1, a TTL of 60 seconds, then the length of the encoded target.
        put16(rr, 5), put16(rr, 1), rr += std::string("\0\0\0\x3c", 4), put16(rr, data.size());
        answers.push_back(rr + data);
        owner = target;
        continue;
      }
      for (auto& ip : it->second) {
        in_addr a{};
        inet_pton(AF_INET, ip.c_str(), &a);
        std::string rr("\xC0\x0C", 2);  // the question's name
        // The pointer to offset 12 names the question; after a CNAME hop the record must carry the
        // target's full encoded name instead.
        if (owner != name) rr = encode(owner);
        put16(rr, 1), put16(rr, 1), rr += std::string("\0\0\0\x3c", 4), put16(rr, 4);
        rr.append(reinterpret_cast<const char*>(&a), 4);
        answers.push_back(rr);
      }
      break;
    }
    // Matched against the lower-cased name, so entries must be lower case too; TCP replies are
    // never truncated.
    bool truncate = overUDP && std::find(truncateOverUDP.begin(), truncateOverUDP.end(), name) !=
                                   truncateOverUDP.end();
    std::string out = q.substr(0, 2);
    // A response with the recursion desired and available bits; code 3 (name error) when the first
    // lookup found nothing, and the TC bit when truncating.
    uint16_t flags = 0x8180 | (known ? 0 : 3) | (truncate ? 0x0200 : 0);
    put16(out, flags);
    // Exactly one question; a truncated reply carries no answer records at all, which is what
    // makes the client retry on TCP.
    put16(out, 1), put16(out, truncate ? 0 : answers.size()), put16(out, 0), put16(out, 0);
    out += question;
    if (!truncate)
      for (auto& rr : answers) out += rr;
    return out;
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The 50 ms timeout bounds how long stop_ goes unnoticed; errors and timeouts simply loop.
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        // A datagram longer than 1500 bytes is cut to fit.
        std::string buf(1500, '\0');
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
          ++udpQueries;
          buf.resize(static_cast<size_t>(n));
          std::string out;
          {
            std::lock_guard lk(mu_);
            out = answer(buf, true);
          }
          if (!out.empty())
            sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
      if (p[1].revents & POLLIN) {
        int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval tv{2, 0};
        // One query per connection; the 2 s receive timeout keeps a silent client from stalling
        // the only serving thread.
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string len(2, '\0');
        // A TCP message starts with its two-byte big-endian length.
        if (recv(c, len.data(), 2, MSG_WAITALL) == 2) {
          std::string q(get16(len, 0), '\0');
          if (recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
            ++tcpQueries;
            std::string out;
            {
              std::lock_guard lk(mu_);
              out = answer(q, false);
            }
            std::string framed;
            // An empty answer still goes out over TCP as a zero-length frame, whereas over UDP
            // nothing is sent.
            put16(framed, out.size());
            framed += out;
            send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
        }
        close(c);
      }
    }
  }

  // Socket descriptors; the destructor closes both only after the thread has stopped.
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace testsupport
