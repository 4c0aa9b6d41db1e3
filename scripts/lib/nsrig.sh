# nsrig.sh: the one namespace rig of the project, sourced by `make run`, every namespace test and
# the benchmarks.
#
# Names. Everything a run creates is named from its run id: its network namespaces are
# "ostrel-<tag>-<owner pid>-<role>" (RIG_PREFIX-<role>), its folder "/tmp/ostrel-<tag>-<owner
# pid>.XXXXXX". The owner is the process whose life the run lasts (the sourcing shell by
# default). Before a run builds anything, rig_reap removes what runs whose owner is gone left
# behind (a test killed by a time-out, a Ctrl-C'd bench); live runs of others are never touched.
# Veth pairs are created inside their namespaces, so no name is ever added to the host's own.
#
# Two ways in:
# - generic: rig_init (root check, folder, clean-up on every exit), rig_ns, rig_veth, and the
#   engine helpers (start_awgtun, uapi, start_wggo, wait_ping);
# - the service rig of `make run` and the connect tests: rig_up, rig_start_service, rig_admin,
#   rig_client_exec, rig_down. Two namespaces joined by a veth pair, the client's (RIG_CLI) and
#   the service's (RIG_SRV), which runs the simulator with its tunnel end (our own engine as the
#   VPN server); the host's interfaces, routes and resolver are never touched.
#
#   client ns  10.99.8.2/24 --veth-- 10.99.8.1/24  service ns
#              default via 10.99.8.1                198.18.0.1/16 on the tunnel end (simtun0)
#                                                   198.19.0.1/32 on lo (the "home country")
#
#   The simulator listens on every address of its namespace, port RIG_PORT; its product
#   configuration names http://198.18.0.1:RIG_PORT, which the client reaches outside the tunnel
#   before it connects and through the tunnel after. In the client namespace 127.0.0.1:RIG_PORT
#   is forwarded to it, so the build-time document sources (http://127.0.0.1:8787/) work there
#   too.
#
# Set before sourcing (all optional): RIG_TAG (kind of run, letters and digits; default "rig"),
# RIG_OWNER (default: this shell), RIG_DIR (a private folder; rig_init makes one), AWGTUN,
# DEVSERVICE, UAPI_CLIENT, RIG_PORT (default 8787). RIG_ID is a short id for interface and file
# names, unique among live runs. Call rig_down on exit (rig_init's trap does).
#
# Run as a command:
#   nsrig.sh reap                    removes what killed runs left
#   nsrig.sh exec TAG COMMAND...     runs a program that makes namespaces of its own under the
#                                    run's names (prefix in OSTREL_RIG_PREFIX), then removes
#                                    whatever it left

RIG_TAG=${RIG_TAG:-rig}
RIG_OWNER=${RIG_OWNER:-$$}
case "$RIG_TAG" in *[!a-z0-9]* | '')
  echo "nsrig: RIG_TAG must be lower-case letters and digits: '$RIG_TAG'" >&2
  return 2 2>/dev/null || exit 2 ;;
esac
# The owner's pid in hex is unique among live runs and short enough for interface names.
RIG_ID=${RIG_ID:-$(printf '%x' "$RIG_OWNER")}
RIG_PREFIX="ostrel-$RIG_TAG-$RIG_OWNER"
RIG_PORT=${RIG_PORT:-8787}
RIG_CLI="$RIG_PREFIX-c"
RIG_SRV="$RIG_PREFIX-s"
RIG_CLI_IP=10.99.8.2
RIG_SRV_IP=10.99.8.1
RIG_TUN_IP=198.18.0.1
RIG_LOCAL_IP=198.19.0.1
RIG_URL="http://$RIG_TUN_IP:$RIG_PORT"
RIG_DIR=${RIG_DIR:-}
RIG_PIDS=()
RIG_FILES=()
RIG_NS=()
RIG_VETHS=0
RIG_OWN_DIR=""

rig_skip() {
  echo "SKIP: $*"
  exit 77
}

rig_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---- names and clean-up ------------------------------------------------------------------------

# The namespaces of this run (also those made in subshells or by the programs it runs).
rig_namespaces() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -F -- "$RIG_PREFIX-" | grep "^$RIG_PREFIX-" || true
}

# Removes one namespace and every process still in it. Another run may be reaping the same
# namespace at the same time, so anything already gone is fine, also under `set -e`.
rig_del_ns() {
  local pids
  pids=$(ip netns pids "$1" 2>/dev/null) || pids=""
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    for _ in $(seq 20); do
      [ -z "$(ip netns pids "$1" 2>/dev/null)" ] && break
      sleep 0.1
    done
    { ip netns pids "$1" | xargs -r kill -9; } 2>/dev/null || true
  fi
  ip netns del "$1" 2>/dev/null || true
  return 0
}

# Whether the owner of a run is gone. A pid that has been reused keeps its run: that errs on the
# side of leaving a stale namespace rather than breaking a live run.
rig_owner_gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat:0:1}" = Z ]  # killed, not yet collected by its parent
}

# Removes the namespaces, their processes and the rig folders of runs whose owner is gone.
rig_reap() {
  local ns pid dir
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ "$ns" =~ ^ostrel-[a-z0-9]+-([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    rig_owner_gone "$pid" || continue
    echo "nsrig: removing $ns, left by a run that ended (process $pid)" >&2
    rig_del_ns "$ns"
  done
  for dir in "${TMPDIR:-/tmp}"/ostrel-*-*.??????; do
    [[ "$dir" =~ /ostrel-[a-z0-9]+-([0-9]+)\.[A-Za-z0-9]{6}$ ]] || continue
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] && [ ! -e "$dir/.keep" ] || continue
    rig_owner_gone "${BASH_REMATCH[1]}" && { rm -rf "$dir" 2>/dev/null || true; }
  done
  return 0
}

# Ends the run's processes, removes its namespaces and recorded files. Safe to call twice.
rig_down() {
  set +e
  local p ns
  for p in "${RIG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${RIG_PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  RIG_PIDS=()
  for ns in $(rig_namespaces); do rig_del_ns "$ns"; done
  RIG_NS=()
  for p in "${RIG_FILES[@]}"; do rm -f "$p"; done
  RIG_FILES=()
  return 0
}

# Shows the tails of the rig's logs on standard error.
rig_logs() {
  local log
  for log in "$RIG_DIR"/*.log; do
    [ -f "$log" ] && { echo "---- $log ----" >&2; tail -n 40 "$log" >&2; }
  done
}

# Prints why the rig cannot run here, or nothing when it can.
rig_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root for network namespaces and TUN devices"; return; }
  [ -c /dev/net/tun ] || { echo "no /dev/net/tun"; return; }
  local tool
  for tool in ip unshare socat curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; return; }
  done
  ip netns add "$RIG_PREFIX-probe" 2>/dev/null || { echo "cannot create network namespaces"; return; }
  ip netns del "$RIG_PREFIX-probe"
}

# The exit trap of rig_init: clean-up, logs on failure, the folder removed.
rig_cleanup() {
  local rc=$?
  set +e
  rig_down
  if [ -n "$RIG_DIR" ]; then
    [ $rc -ne 0 ] && [ $rc -ne 77 ] && rig_logs
    if [ -n "${KEEP_RIG:-}" ]; then
      touch "$RIG_DIR/.keep"
      echo "rig folder kept: $RIG_DIR" >&2
    elif [ "$RIG_OWN_DIR" = "$RIG_DIR" ]; then
      rm -rf "$RIG_DIR"
    fi
  fi
  exit $rc
}

# Skips (exit 77) when namespaces cannot be made here; otherwise removes what killed runs left,
# makes the run's folder (unless RIG_DIR is set) and installs the clean-up for every exit.
rig_init() {
  [ "$(id -u)" -eq 0 ] || rig_skip "needs root for network namespaces and TUN devices"
  [ -c /dev/net/tun ] || rig_skip "no /dev/net/tun"
  ip netns list >/dev/null 2>&1 || rig_skip "ip netns is not available"
  rig_reap
  if [ -z "${RIG_DIR:-}" ]; then
    RIG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$RIG_PREFIX.XXXXXX")
    RIG_OWN_DIR=$RIG_DIR
  fi
  mkdir -p "$RIG_DIR"
  trap rig_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# rig_ns NAME: creates namespace RIG_PREFIX-NAME with loopback up; prints its name. Safe in a
# subshell (A=$(rig_ns a)): clean-up finds the namespace by its name.
rig_ns() {
  local ns="$RIG_PREFIX-$1"
  ip netns add "$ns" || return 1
  RIG_NS+=("$ns")
  ip -n "$ns" link set lo up
  echo "$ns"
}

# rig_veth NS1 ADDR1 NS2 ADDR2 [NAME1 NAME2]: a veth pair between two namespaces (addresses with
# /len), created inside them.
rig_veth() {
  RIG_VETHS=$((RIG_VETHS + 1))
  local a=${5:-va$RIG_ID$RIG_VETHS} b=${6:-vb$RIG_ID$RIG_VETHS}
  ip -n "$1" link add "$a" type veth peer name "$b" netns "$3"
  ip -n "$1" addr add "$2" dev "$a"
  ip -n "$3" addr add "$4" dev "$b"
  ip -n "$1" link set "$a" up
  ip -n "$3" link set "$b" up
}

# ---- the tunnel engine and its peers -----------------------------------------------------------

# Key helpers: base64 (wg's form) and hex (UAPI's form).
genkey() { wg genkey; }
pubkey() { echo "$1" | wg pubkey; }
hexkey() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

# start_awgtun NS NAME TUNADDR CONFIG-TEXT [extra env...]: runs our engine in NS; its UAPI
# socket is RIG_DIR/NAME.sock.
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
  [ -S "$RIG_DIR/$name.sock" ] || rig_fail "awgtun $name did not start"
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
  [ -S "/var/run/wireguard/$name.sock" ] || rig_fail "wireguard-go $name did not start"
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

# ---- the service rig ---------------------------------------------------------------------------

rig_up() {
  rig_reap
  ip netns add "$RIG_CLI"
  ip netns add "$RIG_SRV"
  ip -n "$RIG_CLI" link set lo up
  ip -n "$RIG_SRV" link set lo up
  rig_veth "$RIG_CLI" "$RIG_CLI_IP/24" "$RIG_SRV" "$RIG_SRV_IP/24" "oc-$RIG_ID" "os-$RIG_ID"
  ip -n "$RIG_CLI" route add default via "$RIG_SRV_IP" dev "oc-$RIG_ID" metric 10
  ip -n "$RIG_SRV" addr add "$RIG_LOCAL_IP/32" dev lo
  mkdir -p "$RIG_DIR"
}

# Starts the simulator with its tunnel end in the service namespace; extra arguments go to it
# (e.g. --otp-code 1234, --tunnel-obfs).
rig_start_service() {
  # The caller's own accounts file (make run keeps it in the work tree) replaces the rig's.
  local data=(--data "$RIG_DIR/accounts.json")
  case " $* " in *" --data "* | *" --data="*) data=() ;; esac
  # The simulator tags its own lines; only the others (usage errors) get the tag here.
  ip netns exec "$RIG_SRV" "$DEVSERVICE" --listen "0.0.0.0:$RIG_PORT" --public-url "$RIG_URL" \
    "${data[@]}" --awgtun "$AWGTUN" --tunnel-endpoint "$RIG_SRV_IP" \
    --tunnel-socket-dir "$RIG_DIR/engine" "$@" >"$RIG_DIR/devservice.out" \
    2> >(tee -a "$RIG_DIR/devservice.log" | sed -u '/^\[devservice\] /!s/^/[devservice] /' >&"${RIG_SERVICE_LOG_FD:-2}") &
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

# rig_ns_exec NS [--etc] COMMAND...: runs a command in a namespace; with --etc in a mount
# namespace of its own whose /etc is an overlay (a tunnel's DNS goes into a private resolver
# file) and where systemd-resolved is out of sight (it serves the host's namespace, not this one).
rig_ns_exec() {
  local ns=$1
  shift
  if [ "${1:-}" != --etc ]; then
    ip netns exec "$ns" "$@"
    return
  fi
  shift
  local upper="$RIG_DIR/etc-upper-$ns" work="$RIG_DIR/etc-work-$ns"
  [ "$ns" = "$RIG_CLI" ] && upper="$RIG_DIR/etc-upper" work="$RIG_DIR/etc-work"
  mkdir -p "$upper" "$work"
  ip netns exec "$ns" unshare -m sh -c '
    mount --make-rprivate / &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc &&
    { [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd; } &&
    shift 2 && exec "$@"' sh "$upper" "$work" "$@"
}

# Runs a command in the client namespace with a private /etc (see rig_ns_exec).
rig_client_exec() {
  rig_ns_exec "$RIG_CLI" --etc "$@"
}

# ---- as a command ------------------------------------------------------------------------------

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    reap)
      [ "$(id -u)" -eq 0 ] || { echo "nsrig: reap needs root" >&2; exit 1; }
      rig_reap
      ;;
    exec)
      [ $# -ge 3 ] || { echo "usage: nsrig.sh exec TAG COMMAND..." >&2; exit 2; }
      case "$2" in *[!a-z0-9]* | '') echo "nsrig: bad tag '$2'" >&2; exit 2 ;; esac
      RIG_TAG=$2
      shift 2
      # Without root the program skips itself; there is nothing to clean.
      [ "$(id -u)" -eq 0 ] || exec "$@"
      RIG_PREFIX="ostrel-$RIG_TAG-$RIG_OWNER"
      rig_reap
      OSTREL_RIG_PREFIX=$RIG_PREFIX "$@" &
      RIG_PIDS+=($!)
      trap 'rig_down' EXIT
      trap 'exit 130' INT
      trap 'exit 143' TERM
      rc=0
      wait "${RIG_PIDS[0]}" || rc=$?
      exit $rc
      ;;
    *)
      echo "usage: nsrig.sh reap | exec TAG COMMAND..." >&2
      exit 2
      ;;
  esac
fi
