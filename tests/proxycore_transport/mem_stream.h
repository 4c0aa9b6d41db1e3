#pragma once
// An in-memory connected pair of Streams for unit tests. Each direction keeps the writes as they
// came (so a test can see that a header and its payload left in one write), and Close on either
// end wakes blocked readers on both.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proxycore/stream.h"

namespace memstream {

struct Direction {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> chunks;  // unread writes, in order
  size_t offset = 0;                        // read position in chunks.front()
  std::vector<std::vector<uint8_t>> log;    // every write as made
  bool eof = false;                         // the writer ended its side
  bool closed = false;
};

class End final : public proxycore::Stream {
 public:
  End(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~End() override { Close(); }

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, [&] { return !in_->chunks.empty() || in_->eof || in_->closed; });
    if (in_->closed) return common::Fail("use of closed network connection");
    if (in_->chunks.empty()) return size_t{0};
    auto& c = in_->chunks.front();
    size_t n = std::min(buf.size(), c.size() - in_->offset);
    std::copy_n(c.begin() + static_cast<long>(in_->offset), n, buf.begin());
    in_->offset += n;
    if (in_->offset == c.size()) {
      in_->chunks.pop_front();
      in_->offset = 0;
    }
    return n;
  }

  common::Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(out_->mu);
    if (out_->closed || out_->eof) return common::Fail("write on closed pipe");
    out_->log.emplace_back(data.begin(), data.end());
    if (!data.empty()) out_->chunks.emplace_back(data.begin(), data.end());
    out_->cv.notify_all();
    return common::Ok();
  }

  void CloseWrite() override {
    std::lock_guard lk(out_->mu);
    out_->eof = true;
    out_->cv.notify_all();
  }

  void Close() override {
    for (auto* d : {in_.get(), out_.get()}) {
      std::lock_guard lk(d->mu);
      d->closed = true;
      d->cv.notify_all();
    }
  }

  // The writes this end made, as made.
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lk(out_->mu);
    return out_->log;
  }

  // The direction this end writes into; it outlives the end.
  std::shared_ptr<Direction> Out() { return out_; }

  // Reads exactly n bytes (fewer at the end); for scripted peers.
  std::vector<uint8_t> ReadN(size_t n) {
    std::vector<uint8_t> out(n);
    size_t have = 0;
    while (have < n) {
      auto r = Read(std::span<uint8_t>(out).subspan(have));
      if (!r || *r == 0) break;
      have += *r;
    }
    out.resize(have);
    return out;
  }

  // Reads up to and including the first "\r\n\r\n".
  std::string ReadHttpHead() {
    std::string s;
    uint8_t c;
    while (s.size() < 65536 && !s.ends_with("\r\n\r\n")) {
      auto r = Read({&c, 1});
      if (!r || *r == 0) break;
      s += static_cast<char>(c);
    }
    return s;
  }

  void WriteStr(const std::string& s) {
    (void)Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

 private:
  std::shared_ptr<Direction> in_, out_;
};

// {client end, server end}
inline std::pair<std::unique_ptr<End>, std::unique_ptr<End>> Pair() {
  auto a = std::make_shared<Direction>(), b = std::make_shared<Direction>();
  return {std::make_unique<End>(b, a), std::make_unique<End>(a, b)};
}

}  // namespace memstream
