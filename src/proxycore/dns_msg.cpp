// DNS messages as the TUN's DNS server sees them. The input comes from any program on the
// machine (and from upstreams), so every length is checked against what is there.

#include "proxycore/dns.h"

namespace proxycore::dnsmsg {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;  // wire octets, labels and lengths counted
constexpr int kMaxJumps = 64;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos = 0;

  bool Has(size_t n) const { return b_.size() - pos >= n; }
  uint16_t U16() {
    uint16_t v = uint16_t(b_[pos] << 8 | b_[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = uint32_t(U16()) << 16;
    return v | U16();
  }

  // A name at `pos`, compression followed. A pointer must lead before the start of the labels
  // that contain it, so every jump goes strictly backwards and no chain can loop.
  common::Result<std::string> Name() {
    std::string out;
    size_t p = pos, segmentStart = pos, wire = 1;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (p >= b_.size()) return common::Fail("dns: name runs past the message");
      uint8_t len = b_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return common::Fail("dns: name runs past the message");
        size_t target = size_t(len & 0x3F) << 8 | b_[p + 1];
        if (target >= segmentStart)
          return common::Fail("dns: compression pointer does not point back");
        if (++jumps > kMaxJumps) return common::Fail("dns: too many compression pointers");
        if (!jumped) pos = p + 2;
        jumped = true;
        p = segmentStart = target;
        continue;
      }
      if (len & 0xC0) return common::Fail("dns: unsupported label type");
      if (len == 0) {
        if (!jumped) pos = p + 1;
        return out;
      }
      if (b_.size() - p - 1 < len) return common::Fail("dns: name runs past the message");
      wire += len + 1;
      if (wire > kMaxName) return common::Fail("dns: name longer than 255 octets");
      if (!out.empty()) out += '.';
      for (size_t i = 0; i < len; ++i) {
        char c = char(b_[p + 1 + i]);
        // A dot inside a label would read as two labels later on.
        if (c == '.') return common::Fail("dns: label holds a dot");
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        out += c;
      }
      p += 1 + len;
    }
  }

 private:
  std::span<const uint8_t> b_;
};

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void PutName(std::vector<uint8_t>& out, std::string_view name) {
  size_t wire = 1;
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (label.empty()) continue;
    if (label.size() > 63) label = label.substr(0, 63);
    if (wire + label.size() + 1 > kMaxName) break;
    wire += label.size() + 1;
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
}

}  // namespace

common::Result<Message> Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeader) return common::Fail("dns: message shorter than its header");
  Reader r(bytes);
  Message m;
  m.id = r.U16();
  m.flags = r.U16();
  size_t qd = r.U16(), an = r.U16();
  r.U16();
  r.U16();
  // The smallest question takes 5 octets and the smallest record 11: counts that cannot fit are
  // refused before anything is reserved for them.
  if (qd * 5 + an * 11 > bytes.size() - kHeader)
    return common::Fail("dns: section counts exceed the message");
  m.questions.reserve(qd);
  for (size_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.Name();
    if (!name) return common::Fail(name.error());
    q.name = std::move(*name);
    if (!r.Has(4)) return common::Fail("dns: question runs past the message");
    q.qtype = r.U16();
    q.qclass = r.U16();
    m.questions.push_back(std::move(q));
  }
  m.answers.reserve(an);
  for (size_t i = 0; i < an; ++i) {
    Record rec;
    auto name = r.Name();
    if (!name) return common::Fail(name.error());
    rec.name = std::move(*name);
    if (!r.Has(10)) return common::Fail("dns: record runs past the message");
    rec.type = r.U16();
    rec.cls = r.U16();
    rec.ttl = r.U32();
    size_t len = r.U16();
    if (!r.Has(len)) return common::Fail("dns: record data runs past the message");
    rec.data.assign(bytes.begin() + r.pos, bytes.begin() + r.pos + len);
    r.pos += len;
    m.answers.push_back(std::move(rec));
  }
  return m;
}

std::vector<uint8_t> Build(const Message& msg) {
  std::vector<uint8_t> out;
  out.reserve(512);
  Put16(out, msg.id);
  Put16(out, msg.flags);
  Put16(out, uint16_t(std::min<size_t>(msg.questions.size(), 0xFFFF)));
  Put16(out, uint16_t(std::min<size_t>(msg.answers.size(), 0xFFFF)));
  Put16(out, 0);
  Put16(out, 0);
  for (size_t i = 0; i < msg.questions.size() && i < 0xFFFF; ++i) {
    const auto& q = msg.questions[i];
    PutName(out, q.name);
    Put16(out, q.qtype);
    Put16(out, q.qclass);
  }
  for (size_t i = 0; i < msg.answers.size() && i < 0xFFFF; ++i) {
    const auto& a = msg.answers[i];
    PutName(out, a.name);
    Put16(out, a.type);
    Put16(out, a.cls);
    Put16(out, uint16_t(a.ttl >> 16));
    Put16(out, uint16_t(a.ttl));
    size_t len = std::min<size_t>(a.data.size(), 0xFFFF);
    Put16(out, uint16_t(len));
    out.insert(out.end(), a.data.begin(), a.data.begin() + len);
  }
  return out;
}

}  // namespace proxycore::dnsmsg
