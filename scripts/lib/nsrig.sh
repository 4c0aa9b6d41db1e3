# nsrig.sh: the namespace rig, sourced by `make run` and by the tests that connect for real.
#
# Two network namespaces joined by a veth pair: the client's (RIG_CLI) and the service's
# (RIG_SRV). The service namespace runs the simulator with its tunnel end (our own engine as the
# VPN server); the host's interfaces, routes and resolver are never touched.
#
#   client ns  10.99.8.2/24 --veth-- 10.99.8.1/24  service ns
#              default via 10.99.8.1                198.18.0.1/16 on the tunnel end (simtun0)
#                                                   198.19.0.1/32 on lo (the "home country")
#
# The simulator listens on every address of its namespace, port RIG_PORT; its product
# configuration names http://198.18.0.1:RIG_PORT, which the client reaches outside the tunnel
# before it connects and through the tunnel after. In the client namespace 127.0.0.1:RIG_PORT is
# forwarded to it, so the build-time document sources (http://127.0.0.1:8787/) work there too.
#
# Set before sourcing: RIG_DIR (a private folder), AWGTUN, DEVSERVICE; optional RIG_ID (name
# suffix), RIG_PORT (default 8787). Call rig_down on exit (rig_trap installs it).

RIG_ID=${RIG_ID:-$(printf '%04x' $(((RANDOM ^ $$) & 0xffff)))}
RIG_PORT=${RIG_PORT:-8787}
RIG_CLI="ostrel-c-$RIG_ID"
RIG_SRV="ostrel-s-$RIG_ID"
RIG_CLI_IP=10.99.8.2
RIG_SRV_IP=10.99.8.1
RIG_TUN_IP=198.18.0.1
RIG_LOCAL_IP=198.19.0.1
RIG_URL="http://$RIG_TUN_IP:$RIG_PORT"
RIG_PIDS=()

# Prints why the rig cannot run here, or nothing when it can.
rig_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces and TUN devices"; return; }
  [ -c /dev/net/tun ] || { echo "no /dev/net/tun"; return; }
  local tool
  for tool in ip unshare socat curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; return; }
  done
  ip netns add "ostrel-probe-$RIG_ID" 2>/dev/null || { echo "cannot create network namespaces"; return; }
  ip netns del "ostrel-probe-$RIG_ID"
}

rig_down() {
  set +e
  local p
  for p in "${RIG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${RIG_PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  RIG_PIDS=()
  ip netns pids "$RIG_CLI" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns pids "$RIG_SRV" 2>/dev/null | xargs -r kill -9 2>/dev/null
  ip netns del "$RIG_CLI" 2>/dev/null
  ip netns del "$RIG_SRV" 2>/dev/null
  return 0
}

# Shows the tails of the rig's logs on standard error.
rig_logs() {
  local log
  for log in "$RIG_DIR"/*.log; do
    [ -f "$log" ] && { echo "---- $log ----" >&2; tail -n 40 "$log" >&2; }
  done
}

rig_up() {
  ip netns add "$RIG_CLI"
  ip netns add "$RIG_SRV"
  ip -n "$RIG_CLI" link set lo up
  ip -n "$RIG_SRV" link set lo up
  ip link add "oc-$RIG_ID" type veth peer name "os-$RIG_ID"
  ip link set "oc-$RIG_ID" netns "$RIG_CLI"
  ip link set "os-$RIG_ID" netns "$RIG_SRV"
  ip -n "$RIG_CLI" addr add "$RIG_CLI_IP/24" dev "oc-$RIG_ID"
  ip -n "$RIG_SRV" addr add "$RIG_SRV_IP/24" dev "os-$RIG_ID"
  ip -n "$RIG_CLI" link set "oc-$RIG_ID" up
  ip -n "$RIG_SRV" link set "os-$RIG_ID" up
  ip -n "$RIG_CLI" route add default via "$RIG_SRV_IP" dev "oc-$RIG_ID" metric 10
  ip -n "$RIG_SRV" addr add "$RIG_LOCAL_IP/32" dev lo
  mkdir -p "$RIG_DIR"
}

# Starts the simulator with its tunnel end in the service namespace; extra arguments go to it
# (e.g. --otp-code 1234, --tunnel-obfs).
rig_start_service() {
  ip netns exec "$RIG_SRV" "$DEVSERVICE" --listen "0.0.0.0:$RIG_PORT" --public-url "$RIG_URL" \
    --data "$RIG_DIR/accounts.json" --awgtun "$AWGTUN" --tunnel-endpoint "$RIG_SRV_IP" \
    --tunnel-socket-dir "$RIG_DIR/engine" "$@" >"$RIG_DIR/devservice.out" \
    2> >(tee -a "$RIG_DIR/devservice.log" | sed -u 's/^/[devservice] /' >&"${RIG_SERVICE_LOG_FD:-2}") &
  RIG_PIDS+=($!)
  local _
  for _ in $(seq 100); do
    grep -q devservice-url "$RIG_DIR/devservice.out" 2>/dev/null && break
    kill -0 "${RIG_PIDS[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  grep -q devservice-url "$RIG_DIR/devservice.out" || { echo "the simulator did not start" >&2; return 1; }
  # The client namespace's loopback leads to the simulator as well.
  ip netns exec "$RIG_CLI" socat "TCP-LISTEN:$RIG_PORT,bind=127.0.0.1,reuseaddr,fork" \
    "TCP:$RIG_TUN_IP:$RIG_PORT" >"$RIG_DIR/forward.log" 2>&1 &
  RIG_PIDS+=($!)
  for _ in $(seq 50); do
    ip netns exec "$RIG_CLI" curl -s -o /dev/null "http://127.0.0.1:$RIG_PORT/ip" && return 0
    sleep 0.1
  done
  echo "the simulator is not reachable from the client namespace" >&2
  return 1
}

# One call of the simulator's admin API (loopback only, so from inside its namespace). The JSON
# body, if any, comes on standard input: rig_admin block <<<'{"email":"a@b.c"}'.
rig_admin() {
  if [ -t 0 ]; then
    ip netns exec "$RIG_SRV" curl -sf "http://127.0.0.1:$RIG_PORT/admin/$1"
  else
    ip netns exec "$RIG_SRV" curl -sf -X POST -H 'Content-Type: application/json' \
      --data-binary @- "http://127.0.0.1:$RIG_PORT/admin/$1"
  fi
}

# Runs a command in the client namespace, in a mount namespace of its own whose /etc is an
# overlay (the tunnel's DNS goes into a private resolver file) and where systemd-resolved is out
# of sight (it serves the host's namespace, not this one).
rig_client_exec() {
  mkdir -p "$RIG_DIR/etc-upper" "$RIG_DIR/etc-work"
  ip netns exec "$RIG_CLI" unshare -m sh -c '
    mount --make-rprivate / &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc &&
    { [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd; } &&
    shift && exec "$@"' sh "$RIG_DIR" "$@"
}
