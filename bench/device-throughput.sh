#!/usr/bin/env bash
# Throughput of the project's tunnel engine against Debian's wireguard-go, side by side on one
# namespace rig in the same run: iperf3 over the bare veth pair, through two of our engines,
# through two wireguard-go instances, and through our engines again with the AmneziaWG settings
# and the obfuscation layer on. Prints the rates, our ratios to wireguard-go and to the wire, the
# CPU seconds both engine processes spent per GB moved (user + system, from /proc/PID/stat), and
# our engine's peak memory (VmHWM). On a loaded machine the rates are noisy: compare the ratios
# and the CPU per GB. Needs root; builds awgtun when BUILD has none.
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
WG_A=$(last_pid)
start_wggo "$B" "wgb$RIG_ID" 10.101.0.2/24
WG_B=$(last_pid)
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

cpu_ticks() {  # PID... -> user + system clock ticks of those processes (all their threads)
  local t=0 p
  for p in "$@"; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

run_iperf() {  # ADDR [PID...] -> "bits-per-second bytes cpu-seconds" (receiver side)
  local addr=$1 before after out
  shift
  before=$(cpu_ticks "$@")
  out=$(ip netns exec "$A" iperf3 -c "$addr" -t "$SECS" -J 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["end"]["sum_received"]; print(int(r["bits_per_second"]), int(r["bytes"]))')
  after=$(cpu_ticks "$@")
  echo "$out $(python3 -c "import os; print(($after - $before) / os.sysconf('SC_CLK_TCK'))")"
}

veth=$(run_iperf 10.99.0.2)
ours=$(run_iperf 10.100.0.2 "$PID_A" "$PID_B")
theirs=$(run_iperf 10.101.0.2 "$WG_A" "$WG_B")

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
obfs=$(run_iperf 10.100.0.2 "$PID_A" "$PID_B")
# The layer's padding lets a wrapped datagram reach the 1420-byte tunnel's transport size + 60
# bytes, beyond a 1500-byte link. The engine cuts the large TCP packets it splits so that their
# wrapped datagrams fit; full-sized packets that come whole from the TUN still leave as IP
# fragments. Once more with a tunnel MTU that leaves room for the padding of every full-sized
# packet (1472 - 60 - 32 - s4); only the few drawn targets above 1472 still fragment.
ip -n "$A" link set dev "awa$RIG_ID" mtu 1372
ip -n "$B" link set dev "awb$RIG_ID" mtu 1372
obfs_fit=$(run_iperf 10.100.0.2 "$PID_A" "$PID_B")
hwm_a=$(awk '/VmHWM/ {print $2}' "/proc/$PID_A/status")
hwm_b=$(awk '/VmHWM/ {print $2}' "/proc/$PID_B/status")

python3 - "$SECS" "$hwm_a" "$hwm_b" $veth $ours $theirs $obfs $obfs_fit <<'PY'
import sys
a = sys.argv[1:]
secs, ha, hb = int(a[0]), int(a[1]), int(a[2])
veth, ours, theirs, obfs, fit = [(float(a[i]), float(a[i + 1]), float(a[i + 2])) for i in (3, 6, 9, 12, 15)]
def gbit(r): return r[0] / 1e9
def cpu_per_gb(r): return r[2] / (r[1] / 1e9) if r[1] else float("nan")
print(f"device-throughput ({secs} s iperf3 TCP each, same rig, same run)")
print(f"  raw veth:     {gbit(veth):6.2f} Gbit/s")
print(f"  our engine:   {gbit(ours):6.2f} Gbit/s  {ours[0]/theirs[0]:5.2f}x wireguard-go, "
      f"{100*ours[0]/veth[0]:5.1f}% of veth, CPU {cpu_per_gb(ours):5.2f} s/GB")
print(f"  wireguard-go: {gbit(theirs):6.2f} Gbit/s                                CPU {cpu_per_gb(theirs):5.2f} s/GB")
print(f"  our engine with AmneziaWG settings and obfuscation: {gbit(obfs):6.2f} Gbit/s  "
      f"{obfs[0]/theirs[0]:5.2f}x wireguard-go, {100*obfs[0]/veth[0]:5.1f}% of veth, CPU {cpu_per_gb(obfs):5.2f} s/GB")
print(f"    the same with the tunnel MTU at 1372 (few fragments):  {gbit(fit):6.2f} Gbit/s  "
      f"{fit[0]/theirs[0]:5.2f}x wireguard-go, {100*fit[0]/veth[0]:5.1f}% of veth, CPU {cpu_per_gb(fit):5.2f} s/GB")
print(f"  CPU per GB, ours / wireguard-go: {cpu_per_gb(ours)/cpu_per_gb(theirs):.2f} "
      f"(obfuscation on: {cpu_per_gb(obfs)/cpu_per_gb(theirs):.2f})")
# The engine's first measured figure on this rig (plain path), to follow the CPU per GB over time.
print(f"  our CPU per GB against the first measured engine (4.35 s/GB): {cpu_per_gb(ours)/4.35:.2f}x")
print(f"  our peak memory (VmHWM): sender {ha/1024:.1f} MiB, receiver {hb/1024:.1f} MiB")
PY
