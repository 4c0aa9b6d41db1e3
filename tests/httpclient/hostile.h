#pragma once
// Hostile answers for the body-limit tests, served by a real httplib server, and a way to run a
// request in a child process and read that process's peak memory, so that each case is
// measured on its own.
//
//   hostile::ServeGzipBomb(server.srv, "/bomb", 200, 1024);   // 1 GiB of zeros, ~1 MiB sent
//   hostile::ServeEndless(server.srv, "/endless", 200, "[1,");  // chunked, never ends
//   hostile::ServeRepeated(server.srv, "/array", 200, "[", "0,", 50'000'000, "0]");
//   auto m = hostile::MeasureInChild([&] { return describe(client.Get(...)); });
//   EXPECT_LT(m.peakGrowthKB, 64 * 1024) << m.text;

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace hostile {

// One MiB of zeros as a gzip continuation block: compressed alone and ended with a full flush,
// so it can follow itself any number of times in one deflate stream.
inline const std::string& zeroMiBBlock() {
  static const std::string block = [] {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_RLE);
    std::string zeros(1 << 20, '\0');
    std::string out(deflateBound(&z, zeros.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  }();
  return block;
}

inline std::string gzipHeader() {
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
}

// A gzip body (Content-Encoding: gzip) that inflates to `mib` MiB of zeros (endless when 0).
// The trailer is left out: a client must stop long before it would check it.
inline void ServeGzipBomb(httplib::Server& srv, const std::string& path, int status, size_t mib) {
  srv.Get(path, [status, mib](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider(
        "application/json", [mib, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (sent == 0 && !sink.write(gzipHeader().data(), gzipHeader().size())) return false;
          if (mib && sent >= mib) {
            sink.done();
            return true;
          }
          // A few blocks per call keep the socket full.
          for (int i = 0; i < 16 && (!mib || sent < mib); ++i, ++sent) {
            if (!sink.write(zeroMiBBlock().data(), zeroMiBBlock().size())) return false;
          }
          return true;
        });
  });
}

// A chunked body that repeats `piece` until the client goes away.
inline void ServeEndless(httplib::Server& srv, const std::string& path, int status,
                         std::string piece) {
  srv.Get(path, [status, piece](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_chunked_content_provider(
        "application/json",
        [piece, chunk = std::string()](size_t, httplib::DataSink& sink) mutable {
          if (chunk.empty())
            while (chunk.size() < 64 * 1024) chunk += piece;
          return sink.write(chunk.data(), chunk.size());
        });
  });
}

// A body of known length: head, `count` times piece, tail (made as it is sent).
inline void ServeRepeated(httplib::Server& srv, const std::string& path, int status,
                          std::string head, std::string piece, size_t count, std::string tail) {
  auto handler = [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    const size_t middle = piece.size() * count;
    const size_t total = head.size() + middle + tail.size();
    res.set_content_provider(
        total, "application/json", [=](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string buf;
          size_t n = std::min<size_t>({length, total - offset, 256 * 1024});
          buf.reserve(n);
          while (buf.size() < n) {
            size_t at = offset + buf.size(), want = n - buf.size();
            if (at < head.size()) {
              buf.append(head, at, std::min(want, head.size() - at));
            } else if (at < head.size() + middle) {
              size_t in = (at - head.size()) % piece.size();
              buf.append(piece, in, std::min({want, piece.size() - in, head.size() + middle - at}));
            } else {
              buf.append(tail, at - head.size() - middle, want);
            }
          }
          return sink.write(buf.data(), buf.size());
        });
  };
  srv.Get(path, handler);
  srv.Post(path, handler);
}

inline long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif
#ifndef HOSTILE_UNDER_ASAN
#define HOSTILE_UNDER_ASAN 0
#endif

struct Measured {
  std::string text;          // what the case returned
  long peakGrowthKB = -1;    // the child's peak resident size above its size at the start
  bool finished = false;     // the child ended on its own and reported
  bool memoryBlown = false;  // the child passed the guard's size and was stopped by it
};

// Runs `fn` in a forked child and reports its text and how far the child's peak resident
// size grew while it ran. A guard ends the child when it grows by more than `guardMiB` (so a
// present fault fails the test instead of the machine), and the parent gives up after
// `limit`.
inline Measured MeasureInChild(const std::function<std::string()>& fn, long guardMiB = 1024,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
#if HOSTILE_UNDER_ASAN
  // The sanitizer's allocator is not safe across fork: a lock that a server thread of the parent
  // held at that moment stays held in the child, which then hangs in its first allocation. So
  // under it the case runs in this process: its result is still checked, and its memory is
  // measured by the normal build, where the figures mean something.
  (void)guardMiB;
  (void)limit;
  Measured in;
  in.text = fn();
  in.finished = true;
  in.peakGrowthKB = 0;
  return in;
#endif
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Start the peak over from the size the child has now.
    if (int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
      (void)!::write(fd, "5", 1);
      ::close(fd);
    }
    const long base = statusKB("VmRSS:");
    std::thread guard([base, guardMiB] {
      for (;;) {
        if (statusKB("VmRSS:") - base > guardMiB * 1024) _exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    guard.detach();
    std::string text = fn();
    std::string out = std::to_string(statusKB("VmHWM:") - base) + "\n" + text;
    (void)!::write(fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(fds[1]);
  Measured m;
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  m.memoryBlown = WIFEXITED(st) && WEXITSTATUS(st) == 3;
  m.finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (m.finished) {
    auto nl = got.find('\n');
    m.peakGrowthKB = std::atol(got.substr(0, nl).c_str());
    m.text = nl == std::string::npos ? "" : got.substr(nl + 1);
  }
  return m;
}

}  // namespace hostile
