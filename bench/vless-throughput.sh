#!/usr/bin/env bash
# Throughput of the proxy core against Debian's v2ray as the client, side by side on one
# namespace rig in the same run: iperf3 from the client namespace through our TUN and core to
# the v2ray server, then the same transfer through a v2ray client (dokodemo-door forwarding a
# local port through a VLESS outbound) to the same server; for TCP+TLS and for WebSocket.
# Prints both figures and the ratio, the time from apply to the first byte through the TUN, and
# the core's peak memory (VmHWM) with 200 open flows over each transport. Needs root.
#
#   bench/vless-throughput.sh [SECONDS]     (env: BUILD=build dir, default ./build)

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
BIN="$BUILD/tests/integration/proxycore/proxycore_integration"
SECS="${1:-8}"

if [ "$(id -u)" -ne 0 ]; then
  echo "vless-throughput: skipped (needs root for namespaces and TUN devices)"
  exit 0
fi
command -v v2ray >/dev/null || { echo "vless-throughput: skipped (v2ray missing)"; exit 0; }
if [ ! -x "$BIN" ]; then
  cmake --build "$BUILD" --target proxycore_integration >/dev/null ||
    { echo "vless-throughput: cannot build the test program"; exit 1; }
fi

RIG_DIR=$(mktemp -d /tmp/pcbench.XXXXXX)
source "$ROOT/scripts/lib/nsrig.sh"
source "$ROOT/tests/integration/proxycore/rig.sh"
cleanup() {
  rig_down
  rm -rf "$RIG_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rig_up
pc_rig_up "$BIN"
ip netns exec "$RIG_SRV" iperf3 -s -B 10.77.0.1 -D -I "$RIG_DIR/iperf.pid" >/dev/null
sleep 0.5
RIG_PIDS+=("$(cat "$RIG_DIR/iperf.pid")")

iperf_bps() {  # HOST PORT -> bits per second (receiver side), 0 on failure
  ip netns exec "$RIG_CLI" iperf3 -c "$1" -p "$2" -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys
try: print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))
except Exception: print(0)'
}

start_core() {  # PROXY: the core in the client namespace; waits until it carries traffic
  ip netns exec "$RIG_CLI" "$BIN" --run-core "$1" >"$RIG_DIR/core.out" 2>"$RIG_DIR/core.err" &
  CORE_PID=$!
  RIG_PIDS+=("$CORE_PID")
  for _ in $(seq 150); do
    grep -q ready "$RIG_DIR/core.out" 2>/dev/null && return 0
    kill -0 "$CORE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "vless-throughput: the core did not start: $(cat "$RIG_DIR/core.out" "$RIG_DIR/core.err")" >&2
  return 1
}
stop_core() {
  kill -TERM "$CORE_PID" 2>/dev/null
  wait "$CORE_PID" 2>/dev/null
}

v2ray_client() {  # tls|ws -> starts a v2ray client with dokodemo-door on 127.0.0.1:15201
  local stream
  if [ "$1" = tls ]; then
    stream='{"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "web.test", "allowInsecure": true}}'
    port=10002
  else
    stream='{"network": "ws", "wsSettings": {"path": "/ws"}}'
    port=10003
  fi
  cat >"$RIG_DIR/client-$1.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": 15201, "protocol": "dokodemo-door",
    "settings": {"address": "10.77.0.1", "port": 5201, "network": "tcp"}}],
  "outbounds": [{"protocol": "vless",
    "settings": {"vnext": [{"address": "$RIG_SRV_IP", "port": $port,
      "users": [{"id": "$PC_UUID", "encryption": "none"}]}]},
    "streamSettings": $stream}]
}
JSON
  ip netns exec "$RIG_CLI" v2ray -config "$RIG_DIR/client-$1.json" >"$RIG_DIR/v2client.log" 2>&1 &
  V2C_PID=$!
  RIG_PIDS+=("$V2C_PID")
  for _ in $(seq 50); do
    ip netns exec "$RIG_CLI" bash -c 'exec 3<>/dev/tcp/127.0.0.1/15201' 2>/dev/null && return 0
    sleep 0.1
  done
}

for t in tls ws; do
  start_core "$t" || exit 1
  connect_ms=$(awk '/connect-ms/ {print $2}' "$RIG_DIR/core.out")
  ours=$(iperf_bps 10.77.0.1 5201)
  stop_core
  v2ray_client "$t"
  theirs=$(iperf_bps 127.0.0.1 15201)
  kill "$V2C_PID" 2>/dev/null
  wait "$V2C_PID" 2>/dev/null
  python3 - "$t" "$ours" "$theirs" "$connect_ms" <<'PY'
import sys
t, ours, theirs, ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ratio = ours / theirs if theirs else float("nan")
print(f"vless-throughput {t:>3}: core {ours/1e9:.2f} Gbit/s, v2ray client {theirs/1e9:.2f} Gbit/s, "
      f"ratio {ratio:.2f}; apply to first byte {ms} ms")
PY
done

# Peak memory with 200 flows open at once, for each transport (a fresh core each: VmHWM is the
# process's peak).
for t in tls ws; do
  start_core "$t" || exit 1
  ip netns exec "$RIG_CLI" "$BIN" --flows 200 >"$RIG_DIR/flows.out" 2>&1
  stop_core
  echo "vless-throughput $t: $(cat "$RIG_DIR/flows.out"); core peak RSS $(awk '/VmHWM/ {printf "%.1f MiB", $2/1024}' "$RIG_DIR/core.out") (goal: under 40 MiB)"
done
