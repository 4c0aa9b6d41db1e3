#!/usr/bin/env bash
# Throughput of the project's tunnel engine against Debian's wireguard-go, side by side on one
# namespace rig in the same run: iperf3 through two of our engines, then through two
# wireguard-go instances, over the same veth pair. Prints both figures, the ratio and our
# engine's peak memory (VmHWM). Needs root; builds awgtun when BUILD has none.
#
#   bench/device-throughput.sh [SECONDS]     (env: BUILD=build dir, default ./build)

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
AWGTUN="${AWGTUN:-$BUILD/tools/awgtun/awgtun}"
UAPI_CLIENT="${UAPI_CLIENT:-$BUILD/tests/integration/device/device_uapi_client}"
SECS="${1:-10}"
set -euo pipefail
RIG_TAG=bench
source "$ROOT/scripts/lib/nsrig.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "device-throughput: skipped (needs root for namespaces and TUN devices)"
  exit 0
fi
if [ ! -x "$AWGTUN" ] || [ ! -x "$UAPI_CLIENT" ]; then
  cmake --build "$BUILD" --target awgtun device_uapi_client >/dev/null ||
    { echo "device-throughput: cannot build awgtun"; exit 1; }
fi
rig_init
A=$(rig_ns a)
B=$(rig_ns b)
rig_veth "$A" 10.99.0.1/24 "$B" 10.99.0.2/24

ka=$(genkey); kb=$(genkey)
start_awgtun "$A" "awa$RIG_ID" 10.100.0.1/24 "private_key=$(hexkey "$ka")
listen_port=51820
public_key=$(hexkey "$(pubkey "$kb")")
endpoint=10.99.0.2:51820
allowed_ip=10.100.0.2/32"
PID_A=$(last_pid)
start_awgtun "$B" "awb$RIG_ID" 10.100.0.2/24 "private_key=$(hexkey "$kb")
listen_port=51820
public_key=$(hexkey "$(pubkey "$ka")")
allowed_ip=10.100.0.1/32"
PID_B=$(last_pid)

start_wggo "$A" "wga$RIG_ID" 10.101.0.1/24
start_wggo "$B" "wgb$RIG_ID" 10.101.0.2/24
kc=$(genkey); kd=$(genkey)
echo "$kc" >"$RIG_DIR/kc"; echo "$kd" >"$RIG_DIR/kd"
ip netns exec "$A" wg set "wga$RIG_ID" private-key "$RIG_DIR/kc" listen-port 51830 \
  peer "$(pubkey "$kd")" allowed-ips 10.101.0.2/32 endpoint 10.99.0.2:51830
ip netns exec "$B" wg set "wgb$RIG_ID" private-key "$RIG_DIR/kd" listen-port 51830 \
  peer "$(pubkey "$kc")" allowed-ips 10.101.0.1/32

wait_ping "$A" 10.100.0.2 || rig_fail "our tunnel does not come up"
wait_ping "$A" 10.101.0.2 || rig_fail "the wireguard-go tunnel does not come up"

ip netns exec "$B" iperf3 -s -D -I "$RIG_DIR/iperf.pid" >/dev/null
RIG_FILES+=("$RIG_DIR/iperf.pid")
sleep 0.5
RIG_PIDS+=("$(cat "$RIG_DIR/iperf.pid")")

run_iperf() {  # ADDR -> bits per second (receiver side)
  ip netns exec "$A" iperf3 -c "$1" -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}

ours=$(run_iperf 10.100.0.2)
theirs=$(run_iperf 10.101.0.2)

# Our engine again with the AmneziaWG extensions and the obfuscation layer on (new sessions).
OBFS="obfs_psk=$(head -c 32 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
jc=4
jmin=40
jmax=70
s1=15
s2=18
s4=8
h1=1000-1999
h2=2000-2999
h3=3000-3999
h4=4000-99999"
[ "$(uapi "awa$RIG_ID" "set=1
$OBFS
replace_peers=true
public_key=$(hexkey "$(pubkey "$kb")")
endpoint=10.99.0.2:51820
allowed_ip=10.100.0.2/32")" = "errno=0" ] || rig_fail "cannot switch obfuscation on (A)"
[ "$(uapi "awb$RIG_ID" "set=1
$OBFS
replace_peers=true
public_key=$(hexkey "$(pubkey "$ka")")
allowed_ip=10.100.0.1/32")" = "errno=0" ] || rig_fail "cannot switch obfuscation on (B)"
wait_ping "$A" 10.100.0.2 || rig_fail "our tunnel does not come up with obfuscation"
obfs=$(run_iperf 10.100.0.2)
hwm_a=$(awk '/VmHWM/ {print $2}' "/proc/$PID_A/status")
hwm_b=$(awk '/VmHWM/ {print $2}' "/proc/$PID_B/status")

python3 - "$ours" "$theirs" "$hwm_a" "$hwm_b" "$SECS" "$obfs" <<'PY'
import sys
ours, theirs, ha, hb, secs, obfs = map(int, sys.argv[1:])
print(f"device-throughput ({secs} s iperf3 TCP each, same rig, same run)")
print(f"  our engine:   {ours/1e6:8.1f} Mbit/s")
print(f"  wireguard-go: {theirs/1e6:8.1f} Mbit/s")
print(f"  ratio:        {ours/theirs:8.2f}x")
print(f"  our engine with AmneziaWG settings and obfuscation: {obfs/1e6:.1f} Mbit/s ({obfs/theirs:.2f}x wireguard-go)")
print(f"  our peak memory (VmHWM): sender {ha/1024:.1f} MiB, receiver {hb/1024:.1f} MiB")
PY
