#pragma once
// Hostile answers for the body-limit tests, served by a real httplib server, and a way to run a
// request on its own and read how far the peak memory grew, so that each case is measured on
// its own. MeasureInChild is in hostile_<system>.cpp: add that file to a test's sources.
//
//   hostile::ServeGzipBomb(server.srv, "/bomb", 200, 1024);   // 1 GiB of zeros, ~1 MiB sent
//   hostile::ServeEndless(server.srv, "/endless", 200, "[1,");  // chunked, never ends
//   hostile::ServeRepeated(server.srv, "/array", 200, "[", "0,", 50'000'000, "0]");
//   auto m = hostile::MeasureInChild([&] { return describe(client.Get(...)); });
//   EXPECT_LT(m.peakGrowthKB, 64 * 1024) << m.text;

#include <httplib.h>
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

struct Measured {
  std::string text;          // what the case returned
  long peakGrowthKB = -1;    // how far the peak resident size grew while it ran
  bool finished = false;     // the case ended on its own and reported
  bool memoryBlown = false;  // the case passed the guard's size and was stopped by it
};

// Runs `fn` on its own and reports its text and how far the peak resident size grew while it
// ran. A guard stops the case when it grows by more than `guardMiB` (so a present fault fails
// the test instead of the machine), and the caller gives up after `limit`. Linux runs it in a
// forked child, measured from the child's start; Windows in this process (see
// hostile_windows.cpp).
Measured MeasureInChild(const std::function<std::string()>& fn, long guardMiB = 1024,
                        std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace hostile
