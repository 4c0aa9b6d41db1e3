// Feeds arbitrary server bytes to the WebSocket client (its upgrade answer and its frames) and to
// the VLESS answer parsers (TCP stream and UDP datagrams, plain and inside WebSocket frames),
// through an in-memory stream that hands them out in pieces of varying size.
//
// Input: byte 0 chooses what is fuzzed, byte 1 seeds the piece sizes, the rest is the server.
//   mode 0: a correct 101 answer is put in front, the rest is frames
//   mode 1: the rest is the whole upgrade answer and what follows
//   mode 2: the rest answers a VLESS TCP request
//   mode 3: the rest answers a VLESS UDP request
//   mode 4: a correct 101 answer, then frames that carry a VLESS TCP answer
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proxycore/transport_internal.h"

namespace {

using namespace proxycore;

// The server: gives its bytes in pieces; remembers the client's upgrade key to answer it.
class ScriptedStream final : public Stream {
 public:
  ScriptedStream(std::span<const uint8_t> data, uint8_t seed, bool answer101)
      : data_(data), seed_(seed | 1), answer101_(answer101) {}

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return common::Fail("closed");
    if (!prefix_.empty()) {
      size_t n = std::min(buf.size(), prefix_.size());
      std::copy_n(prefix_.begin(), n, buf.begin());
      prefix_.erase(0, n);
      return n;
    }
    if (data_.empty()) return size_t{0};
    seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
    size_t piece = 1 + seed_ % 97;
    size_t n = std::min({buf.size(), data_.size(), piece});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

  common::Status Write(std::span<const uint8_t> data) override {
    if (closed_) return common::Fail("closed");
    if (answer101_ && !answered_) {
      std::string req(data.begin(), data.end());
      std::string key;
      auto pos = req.find("Sec-WebSocket-Key: ");
      if (pos != std::string::npos) key = req.substr(pos + 19, 24);
      prefix_ =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          transport::WsAcceptFor(key) + "\r\n\r\n";
      answered_ = true;
    }
    written_ += data.size();
    return common::Ok();
  }
  void CloseWrite() override {}
  void Close() override { closed_ = true; }

 private:
  std::span<const uint8_t> data_;
  uint8_t seed_;
  bool answer101_;
  bool answered_ = false;
  bool closed_ = false;
  std::string prefix_;
  size_t written_ = 0;
};

void Drain(Stream& s) {
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < 100000; ++i) {
    auto n = s.Read(buf);
    if (!n) {
      if (n.error().Text().empty()) std::abort();
      return;
    }
    if (*n == 0) return;
    if (*n > buf.size()) std::abort();
  }
}

std::vector<uint8_t> Header(transport::VlessCommand cmd) {
  std::vector<uint8_t> h;
  std::array<uint8_t, 16> uuid{};
  (void)transport::AppendVlessRequest(h, uuid, cmd, Endpoint{IP::Parse("10.0.0.1"), "", 80});
  return h;
}

// A VLESS flow whose carrier is `carrier`, started by the first write.
template <class Make>
auto Vless(std::unique_ptr<Stream> carrier, Make make) {
  auto holder = std::make_shared<std::unique_ptr<Stream>>(std::move(carrier));
  transport::VlessStarter start =
      [holder](std::span<const uint8_t> first) -> common::Result<std::unique_ptr<Stream>> {
    if (!*holder) return common::Fail("used");
    auto s = std::move(*holder);
    if (auto st = s->Write(first); !st) return common::Fail(st.error());
    return s;
  };
  return make(start, [] {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 5;
  std::span<const uint8_t> server(data + 2, size - 2);
  const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};

  transport::WsClientOptions opts;
  opts.host = "fuzz.example";
  opts.maxEarlyData = data[1] & 1 ? 3 : 0;

  switch (mode) {
    case 0:
    case 1: {
      auto inner = std::make_unique<ScriptedStream>(server, data[1], mode == 0);
      auto ws = transport::WebSocketConnect(std::move(inner), opts, payload);
      if (!ws) {
        if (ws.error().Text().empty()) std::abort();
        return 0;
      }
      Drain(**ws);
      (void)(*ws)->Write(payload);
      break;
    }
    case 2: {
      auto s = Vless(
          std::make_unique<ScriptedStream>(server, data[1], false), [](auto start, auto abort) {
            return transport::NewVlessStream(Header(transport::VlessCommand::Tcp), start, abort);
          });
      if (!s->Write(payload)) std::abort();
      Drain(*s);
      break;
    }
    case 3: {
      auto pc = Vless(std::make_unique<ScriptedStream>(server, data[1], false), [](auto start,
                                                                                   auto abort) {
        return transport::NewVlessPacketConn(Header(transport::VlessCommand::Udp), start, abort);
      });
      if (!pc->WritePacket(payload)) std::abort();
      std::vector<uint8_t> buf(1 + data[1] * 8);
      for (int i = 0; i < 100000; ++i) {
        auto n = pc->ReadPacket(buf);
        if (!n) break;
        if (*n > buf.size()) std::abort();
      }
      break;
    }
    case 4: {
      auto inner = std::make_unique<ScriptedStream>(server, data[1], true);
      auto ws = transport::WebSocketConnect(std::move(inner), opts, {});
      if (!ws) std::abort();  // the answer is always right in this mode
      auto s = Vless(std::move(*ws), [](auto start, auto abort) {
        return transport::NewVlessStream(Header(transport::VlessCommand::Tcp), start, abort);
      });
      if (!s->Write(payload)) std::abort();
      Drain(*s);
      break;
    }
  }
  return 0;
}
