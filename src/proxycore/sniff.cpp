// The domain of a flow from its first bytes. Only what is wholly inside `data` counts: a name cut
// off at the end of the first segment would route by the wrong domain.

#include "proxycore/sniff.h"

#include <string_view>

#include "proxycore/netaddr.h"
#include "proxycore/rules_util.h"

namespace proxycore {
namespace {

// Reads big-endian fields; every read past the end turns the reader bad.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t left() const { return ok_ ? d_.size() - pos_ : 0; }
  uint32_t U(size_t n) {
    if (!ok_ || d_.size() - pos_ < n) {
      ok_ = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | d_[pos_ + i];
    pos_ += n;
    return v;
  }
  void Skip(size_t n) {
    if (!ok_ || d_.size() - pos_ < n)
      ok_ = false;
    else
      pos_ += n;
  }
  Cursor Sub(size_t n) {
    if (!ok_ || d_.size() - pos_ < n) {
      ok_ = false;
      return Cursor(std::span<const uint8_t>());
    }
    Cursor c(d_.subspan(pos_, n));
    pos_ += n;
    return c;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!ok_ || d_.size() - pos_ < n) {
      ok_ = false;
      return {};
    }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::optional<std::string> CleanHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (!ValidHostName(host) || IP::Parse(host)) return std::nullopt;
  return AsciiLower(host);
}

std::optional<std::string> TlsSni(std::span<const uint8_t> data) {
  Cursor rec(data);
  if (rec.U(1) != 0x16 || rec.U(1) != 3) return std::nullopt;
  rec.Skip(1);
  size_t recLen = rec.U(2);
  if (!rec.ok()) return std::nullopt;
  // Only the first record is looked at; it may be cut short by the end of the data.
  Cursor hs = rec.Sub(std::min(recLen, rec.left()));
  if (hs.U(1) != 1) return std::nullopt;
  size_t helloLen = hs.U(3);
  Cursor h = hs.Sub(std::min(helloLen, hs.left()));
  h.Skip(2 + 32);  // version, random
  h.Skip(h.U(1));  // session id
  h.Skip(h.U(2));  // cipher suites
  h.Skip(h.U(1));  // compression methods
  size_t extLen = h.U(2);
  Cursor exts = h.Sub(std::min(extLen, h.left()));
  while (exts.ok() && exts.left() >= 4) {
    uint32_t type = exts.U(2);
    Cursor ext = exts.Sub(exts.U(2));
    if (!exts.ok()) return std::nullopt;
    if (type != 0) continue;
    Cursor list = ext.Sub(ext.U(2));
    while (list.ok() && list.left() >= 3) {
      uint32_t nameType = list.U(1);
      auto name = list.Bytes(list.U(2));
      if (!list.ok()) return std::nullopt;
      if (nameType == 0)
        return CleanHost(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> HttpHost(std::span<const uint8_t> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  auto sp = s.find(' ');
  if (sp == std::string_view::npos || sp == 0 || sp > 16) return std::nullopt;
  for (char c : s.substr(0, sp))
    if (c < 'A' || c > 'Z') return std::nullopt;
  auto eol = s.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view line = s.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto ver = line.rfind(' ');
  if (ver == std::string_view::npos || !line.substr(ver + 1).starts_with("HTTP/1."))
    return std::nullopt;
  s.remove_prefix(eol + 1);
  while (true) {
    eol = s.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;  // the header may be cut off
    line = s.substr(0, eol);
    s.remove_prefix(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // end of the header without a Host
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !IEquals(line.substr(0, colon), "host")) continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    auto hp = SplitHostPort(v);
    if (!hp) return std::nullopt;
    return CleanHost(hp->first);
  }
}

}  // namespace

std::optional<std::string> SniffHost(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  if (data[0] == 0x16) return TlsSni(data);
  return HttpHost(data);
}

}  // namespace proxycore
