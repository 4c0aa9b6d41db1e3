#!/usr/bin/env bash
# The per-call cost of the tunnel engine's cipher and hash (see bench/cipher/cipher_bench.cpp):
# nanoseconds per packet for our Seal and Open next to the bare cipher streaming over one long
# buffer and next to the other call sequences that were tried. Needs no root.
#
#   bench/cipher-calls.sh [MILLISECONDS per row]     (env: BUILD=build dir, default ./build)

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BENCH="$BUILD/bench/cipher/cipher_bench"
set -euo pipefail
if [ ! -x "$BENCH" ]; then
  cmake --build "$BUILD" --target cipher_bench >/dev/null || { echo "cipher-calls: cannot build"; exit 1; }
fi
"$BENCH" "${1:-500}"
