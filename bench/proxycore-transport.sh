#!/usr/bin/env bash
# Throughput of the proxy core's VLESS outbound against v2ray's own VLESS client, side by side in
# one run: both reach the same Debian v2ray server on 127.0.0.1 over TCP, TLS, WebSocket and
# WebSocket in TLS, up and down, and the ratio is printed. v2ray's figure is measured through its
# dokodemo-door port (one extra local hop, as our TUN path is in front of ours). No root needed.
#
#   bench/proxycore-transport.sh [MiB per run]      (env: BUILD=build dir, default ./build)

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BIN="$BUILD/tests/proxycore_transport/proxycore_transport_bench"
set -euo pipefail
if [ ! -x "$BIN" ]; then
  cmake --build "$BUILD" --target proxycore_transport_bench >/dev/null ||
    { echo "proxycore-transport: cannot build the benchmark"; exit 1; }
fi
echo "== proxy core VLESS outbound vs v2ray client (ratio > 1: ours faster) =="
"$BIN" "${1:-512}"
