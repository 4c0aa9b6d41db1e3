/*
 * Gives socket and TLS tests their dialing shortcuts: each call to NewEnv makes a fresh DialEnv,
 * TlsDial connects a TCP socket to a loopback port and wraps it first as a socket stream, then in
 * TLS with the given options, and ReadAll drains a stream to its end.
 */
#pragma once
// What the socket and TLS tests share: a dial environment with a short connect timeout, the
// loopback address, and small stream helpers.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"
#include "proxycore_transport/test_certs.h"
#include "proxycore_transport/test_servers.h"

namespace proxycore::testdial {

using common::Context;
using namespace std::chrono_literals;

inline std::shared_ptr<DialEnv> NewEnv() {
  auto env = std::make_shared<DialEnv>();
  env->connectTimeout = 2000ms;
  return env;
}

inline IP Loopback() {
  return *IP::Parse("127.0.0.1");
}

inline std::string ReadAll(Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = s.Read(buf);
    // A read error ends the loop like end of stream, so the caller gets whatever arrived before it
    // and no error.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  return out;
}

// The span only views the string's bytes, so the string must outlive it.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline common::Result<std::unique_ptr<Stream>> TlsDial(uint16_t port, const TlsOptions& opts,
                                                       const Context& ctx = Context::Background()) {
  auto env = NewEnv();
  // The env is local to this call and only sets the connect timeout for this dial; a connect
  // failure is passed back with its own error text.
  auto fd = env->DialTCPSocket(ctx, Loopback(), port);
  if (!fd) return common::Fail(fd.error());
  return NewTlsStream(ctx, NewSocketStream(*fd), opts);
}

}  // namespace proxycore::testdial
