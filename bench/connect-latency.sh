#!/usr/bin/env bash
# Time from the ConnectAWG call to the first byte through the tunnel, and the cost of one check
# of the background watcher, measured in the namespace rig against the service simulator and its
# tunnel end. The peer, measured in the same run over the same veth pair: a plain WireGuard
# tunnel brought up by hand with Debian's wireguard-go, wg and ip, to a second server end of our
# engine without the obfuscation extensions. Needs root; builds what BUILD lacks.
#
#   bench/connect-latency.sh [ROUNDS]     (env: BUILD=build dir, default ./build)

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
ROUNDS="${1:-5}"
AWGTUN="$BUILD/tools/awgtun/awgtun"
DEVSERVICE="$BUILD/tools/devservice/devservice"
BENCH="$BUILD/bench/connect/connect_bench"
RIG_TAG=bench
source "$ROOT/scripts/lib/nsrig.sh"

why=$(rig_unavailable)
for tool in wireguard-go wg; do command -v $tool >/dev/null || why="$tool is missing"; done
if [ -n "$why" ]; then
  echo "connect-latency: skipped ($why)"
  exit 0
fi
if [ ! -x "$AWGTUN" ] || [ ! -x "$DEVSERVICE" ] || [ ! -x "$BENCH" ]; then
  cmake --build "$BUILD" --target awgtun devservice connect_bench >/dev/null ||
    { echo "connect-latency: cannot build"; exit 1; }
fi
rig_init
set -e
rig_up
rig_start_service --tunnel-obfs 2>/dev/null

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
hex() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

# The peer: a plain WireGuard server end (our engine, no extensions) beside the simulator.
SPRIV=$(wg genkey); SPUB=$(echo "$SPRIV" | wg pubkey)
CPRIV=$(wg genkey); CPUB=$(echo "$CPRIV" | wg pubkey)
printf 'private_key=%s\nlisten_port=51821\npublic_key=%s\nallowed_ip=198.20.0.2/32\n' \
  "$(hex "$SPRIV")" "$(hex "$CPUB")" >"$RIG_DIR/plain.uapi"
ip netns exec "$RIG_SRV" "$AWGTUN" --socket-dir "$RIG_DIR/plain" --config "$RIG_DIR/plain.uapi" \
  plaintun >"$RIG_DIR/plain.log" 2>&1 &
RIG_PIDS+=($!)
for _ in $(seq 50); do [ -S "$RIG_DIR/plain/plaintun.sock" ] && break; sleep 0.1; done
ip -n "$RIG_SRV" addr add 198.20.0.1/24 dev plaintun
ip -n "$RIG_SRV" link set plaintun up
echo "$CPRIV" >"$RIG_DIR/client.key"

peer_times=()
for i in $(seq "$ROUNDS"); do
  dev="wgp$RIG_ID"
  t0=$(now_ms)
  ip netns exec "$RIG_CLI" wireguard-go "$dev" >/dev/null 2>&1
  for _ in $(seq 200); do [ -S "/var/run/wireguard/$dev.sock" ] && break; sleep 0.01; done
  ip netns exec "$RIG_CLI" wg set "$dev" private-key "$RIG_DIR/client.key" peer "$SPUB" \
    endpoint "$RIG_SRV_IP:51821" allowed-ips 198.20.0.0/24
  ip -n "$RIG_CLI" addr add 198.20.0.2/32 dev "$dev"
  ip -n "$RIG_CLI" link set "$dev" up
  ip -n "$RIG_CLI" route add 198.20.0.0/24 dev "$dev"
  until ip netns exec "$RIG_CLI" curl -s --max-time 0.3 "http://198.20.0.1:$RIG_PORT/ip" |
    grep -q '^198\.20\.'; do :; done
  peer_times+=($(($(now_ms) - t0)))
  ip -n "$RIG_CLI" link del "$dev"
  sleep 0.2
done
peer_median=$(printf '%s\n' "${peer_times[@]}" | sort -n | sed -n "$(( (ROUNDS + 2) / 2 ))p")

product="cb$RIG_ID"  # its tunnel name must fit the 15 characters of an interface name
rig_admin accounts >/dev/null <<JSON
{"email":"bench@example.test","public_request_id":"req-$product","simplified_status":"paid"}
JSON
mkdir -p "$RIG_DIR/ring" "$RIG_DIR/appdata" "$RIG_DIR/config"
APPDATA="$RIG_DIR/appdata" XDG_CONFIG_HOME="$RIG_DIR/config" CB_RING_DIR="$RIG_DIR/ring" \
  CB_API="$RIG_URL" CB_PRODUCT="$product" CB_REQUEST="req-$product" CB_ROUNDS="$ROUNDS" \
  CB_PEER_CONNECT_MS="$peer_median" rig_client_exec "$BENCH" | grep -Ev '^[0-9]{4}/[0-9]{2}/'
exit "${PIPESTATUS[0]}"
