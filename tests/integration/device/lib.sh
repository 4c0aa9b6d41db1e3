# Shared helpers of the engine's namespace tests. Source it, then call rig_init.
# Every namespace, process and socket a test creates is recorded and removed by rig_cleanup,
# which runs on every exit path.

set -euo pipefail

RIG_ID="${RIG_ID:-$(printf '%04x' $(( ($$ ^ RANDOM) & 0xffff )))}"
RIG_NS=()
RIG_PIDS=()
RIG_FILES=()
RIG_DIR=""

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rig_cleanup() {
  local rc=$?
  set +e
  for pid in "${RIG_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${RIG_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  for ns in "${RIG_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  for f in "${RIG_FILES[@]}"; do rm -f "$f"; done
  if [ -n "$RIG_DIR" ]; then
    if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
      for log in "$RIG_DIR"/*.log; do
        [ -f "$log" ] || continue
        echo "---- $log (tail) ----" >&2
        tail -n 30 "$log" >&2
      done
    fi
    rm -rf "$RIG_DIR"
  fi
  exit $rc
}

rig_init() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces and TUN devices"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun"
  ip netns list >/dev/null 2>&1 || skip "ip netns is not available"
  RIG_DIR="$(mktemp -d /tmp/awgrig.XXXXXX)"
  trap rig_cleanup EXIT
  trap 'exit 130' INT TERM
}

# rig_ns NAME: creates namespace "<NAME>-<id>" with loopback up; prints its name.
rig_ns() {
  local ns="awg$1-$RIG_ID"
  ip netns add "$ns"
  RIG_NS+=("$ns")
  ip -n "$ns" link set lo up
  echo "$ns"
}

# rig_veth NS1 ADDR1 NS2 ADDR2: a veth pair between two namespaces (addresses with /len).
rig_veth() {
  local a="va$RIG_ID$((RANDOM % 100))" b="vb$RIG_ID$((RANDOM % 100))"
  ip link add "$a" type veth peer name "$b"
  ip link set "$a" netns "$1"
  ip link set "$b" netns "$3"
  ip -n "$1" addr add "$2" dev "$a"
  ip -n "$3" addr add "$4" dev "$b"
  ip -n "$1" link set "$a" up
  ip -n "$3" link set "$b" up
}

# Key helpers: base64 (wg's form) and hex (UAPI's form).
genkey() { wg genkey; }
pubkey() { echo "$1" | wg pubkey; }
hexkey() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

# start_awgtun NS NAME TUNADDR CONFIG-TEXT [extra env...]: runs our engine in NS.
start_awgtun() {
  local ns=$1 name=$2 addr=$3 conf=$4
  shift 4
  printf '%s\n' "$conf" >"$RIG_DIR/$name.conf"
  env "$@" ip netns exec "$ns" "$AWGTUN" --socket-dir "$RIG_DIR" --config "$RIG_DIR/$name.conf" "$name" \
    >"$RIG_DIR/$name.log" 2>&1 &
  RIG_PIDS+=($!)
  for _ in $(seq 50); do
    [ -S "$RIG_DIR/$name.sock" ] && break
    sleep 0.1
  done
  [ -S "$RIG_DIR/$name.sock" ] || fail "awgtun $name did not start"
  ip -n "$ns" addr add "$addr" dev "$name"
  ip -n "$ns" link set "$name" up
}

# uapi NAME REQUEST: talks to our engine's UAPI socket.
uapi() {
  printf '%s\n\n' "$2" | "$UAPI_CLIENT" "$RIG_DIR/$1.sock" | sed '/^$/d'
}

# uapi_field NAME KEY: first value of KEY in the get dump.
uapi_field() { uapi "$1" "get=1" | sed -n "s/^$2=//p" | head -n1; }

# start_wggo NS NAME TUNADDR: Debian's wireguard-go as a peer (configure it with wg set).
start_wggo() {
  local ns=$1 name=$2 addr=$3
  WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 ip netns exec "$ns" wireguard-go -f "$name" \
    >"$RIG_DIR/$name.log" 2>&1 &
  RIG_PIDS+=($!)
  RIG_FILES+=("/var/run/wireguard/$name.sock")
  for _ in $(seq 50); do
    [ -S "/var/run/wireguard/$name.sock" ] && break
    sleep 0.1
  done
  [ -S "/var/run/wireguard/$name.sock" ] || fail "wireguard-go $name did not start"
  ip -n "$ns" addr add "$addr" dev "$name"
  ip -n "$ns" link set "$name" up
}

# wait_ping NS ADDR [SECONDS]: until one ping gets through.
wait_ping() {
  local t=${3:-15}
  for _ in $(seq "$t"); do
    ip netns exec "$1" ping -c1 -W1 "$2" >/dev/null 2>&1 && return 0
  done
  return 1
}

# The process id of the last started background process, for stop/restart tests.
last_pid() { echo "${RIG_PIDS[-1]}"; }
