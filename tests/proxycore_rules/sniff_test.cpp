#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxycore/sniff.h"

namespace proxycore {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A TLS 1.3-style ClientHello with the given SNI (and a few other extensions around it).
Bytes ClientHello(const std::string& sni) {
  Bytes ext;
  Put16(ext, 0x000a);  // supported_groups first
  Put16(ext, 4);
  Put16(ext, 2);
  Put16(ext, 0x001d);
  if (!sni.empty()) {
    Put16(ext, 0);
    Put16(ext, sni.size() + 5);
    Put16(ext, sni.size() + 3);
    ext.push_back(0);
    Put16(ext, sni.size());
    ext.insert(ext.end(), sni.begin(), sni.end());
  }
  Put16(ext, 0x002b);  // supported_versions
  Put16(ext, 3);
  ext.push_back(2);
  Put16(ext, 0x0304);

  Bytes hello;
  Put16(hello, 0x0303);
  hello.insert(hello.end(), 32, 0x11);  // random
  hello.push_back(32);
  hello.insert(hello.end(), 32, 0x22);  // session id
  Put16(hello, 4);
  Put16(hello, 0x1301);
  Put16(hello, 0x1302);
  hello.push_back(1);
  hello.push_back(0);
  Put16(hello, ext.size());
  hello.insert(hello.end(), ext.begin(), ext.end());

  Bytes rec = {0x16, 0x03, 0x01};
  Put16(rec, hello.size() + 4);
  rec.push_back(1);
  rec.push_back(0);
  Put16(rec, hello.size());
  rec.insert(rec.end(), hello.begin(), hello.end());
  return rec;
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

std::string Show(const std::optional<std::string>& s) {
  return s ? *s : "<none>";
}

TEST(SniffHost, TlsClientHello) {
  EXPECT_EQ(Show(SniffHost(ClientHello("WWW.Example.com"))), "www.example.com");
  EXPECT_EQ(Show(SniffHost(ClientHello(""))), "<none>");
  // Cut anywhere before the name ends: no name rather than part of one.
  Bytes full = ClientHello("video.example.net");
  for (size_t n = 0; n < full.size() - 8; ++n)  // the last 7 bytes are supported_versions
    EXPECT_EQ(Show(SniffHost(std::span(full.data(), n))), "<none>") << n;
  // Lengths that claim more than there is.
  Bytes lying = ClientHello("a.example");
  lying[3] = 0xFF;  // record length
  lying[4] = 0xFF;
  EXPECT_EQ(Show(SniffHost(lying)), "a.example");  // only the first bytes are seen anyway
  Bytes badName = ClientHello("a\nb.example");
  EXPECT_EQ(Show(SniffHost(badName)), "<none>");
}

TEST(SniffHost, HttpRequests) {
  struct Case {
    std::string req;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: Example.COM\r\nAccept: */*\r\n\r\n", "example.com"},
           {"POST /x HTTP/1.0\r\nUser-Agent: t\r\nhost:  a.test:8080 \r\n\r\nbody", "a.test"},
           {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", "a.test"},
           {"GET / HTTP/1.1\nHost: lf.test\n\n", "lf.test"},
           {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "<none>"},  // an address, not a name
           {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "<none>"},
           {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.test\r\n", "<none>"},
           {"GET / HTTP/1.1\r\nHost: cut.te", "<none>"},  // header not complete yet
           {"get / HTTP/1.1\r\nHost: a.test\r\n\r\n", "<none>"},
           {"SSH-2.0-OpenSSH_9.2\r\n", "<none>"},
           {"GET / HTTP/2\r\nHost: a.test\r\n\r\n", "<none>"},
           {"", "<none>"},
       }) {
    EXPECT_EQ(Show(SniffHost(Text(c.req))), c.want) << c.req;
  }
}

}  // namespace
}  // namespace proxycore
