#!/usr/bin/env bash
# The rig's one clean-up path: a run removes its namespaces (also one made in a subshell) on
# exit; a run killed outright leaves them, with a process inside, and the next run removes them
# and the run's folder; a live run's namespaces are never touched.
set -euo pipefail
RIG=$(cd "$(dirname "$0")/../../../scripts/lib" && pwd)/nsrig.sh
RIG_TAG=rigt
source "$RIG"
rig_init

# A run of its own: RIG_TAG rigt, owner = that bash. MODE exit: ends normally; MODE hang: waits.
cat >"$RIG_DIR/run.sh" <<SH
RIG_TAG=rigt
source "$RIG"
rig_init
A=\$(rig_ns a)
B=\$(rig_ns b)
rig_veth "\$A" 10.99.0.1/24 "\$B" 10.99.0.2/24
ip netns exec "\$A" sleep 300 &
echo "\$\$ \$RIG_DIR" >"\$1"
# Hanging, the owner becomes the sleep itself (same pid), so killing it leaves nothing behind.
[ "\$2" = hang ] && exec sleep 300
exit 0
SH

# Whether a process has ended (a zombie waiting for its parent counts as ended).
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat:0:1}" = Z ]
}

owned() { ip netns list | awk '{print $1}' | grep -c "^ostrel-rigt-$1-" || true; }

echo "== a run removes its namespaces on exit, also those made in a subshell"
bash "$RIG_DIR/run.sh" "$RIG_DIR/done.txt" exit
read -r pid dir <"$RIG_DIR/done.txt"
[ "$(owned "$pid")" = 0 ] || rig_fail "namespaces of a finished run are left: $(ip netns list | grep "ostrel-rigt-$pid-")"
[ ! -e "$dir" ] || rig_fail "its folder is left: $dir"

echo "== a run killed outright is cleared by the next one; a live one is not"
bash "$RIG_DIR/run.sh" "$RIG_DIR/killed.txt" hang &
killed=$!
bash "$RIG_DIR/run.sh" "$RIG_DIR/live.txt" hang &
live=$!
# The live run is ended outright at the end, and what it leaves is cleared the same way.
finish() {
  local rc=$?
  set +e
  kill -9 "$live" 2>/dev/null
  wait "$live" 2>/dev/null
  rig_reap 2>/dev/null
  (exit $rc)
  rig_cleanup
}
trap finish EXIT
for _ in $(seq 100); do [ -s "$RIG_DIR/killed.txt" ] && [ -s "$RIG_DIR/live.txt" ] && break; sleep 0.1; done
read -r kpid kdir <"$RIG_DIR/killed.txt"
read -r lpid _ <"$RIG_DIR/live.txt"
[ "$(owned "$kpid")" = 2 ] && [ "$(owned "$lpid")" = 2 ] || rig_fail "the runs did not build their namespaces"
inside=$(ip netns pids "ostrel-rigt-$kpid-a")
[ -n "$inside" ] || rig_fail "no process in the killed run's namespace"
kill -9 "$killed"
wait "$killed" 2>/dev/null || true
[ "$(owned "$kpid")" = 2 ] || rig_fail "a killed run should have left its namespaces"

( RIG_OWNER=$BASHPID; source "$RIG"; rig_reap ) 2>"$RIG_DIR/reap.log"
cat "$RIG_DIR/reap.log"
[ "$(owned "$kpid")" = 0 ] || rig_fail "the killed run's namespaces were not removed"
for p in $inside; do ended "$p" || rig_fail "process $p of the killed run still runs"; done
[ ! -e "$kdir" ] || rig_fail "the killed run's folder is left: $kdir"
[ "$(owned "$lpid")" = 2 ] || rig_fail "the live run's namespaces were touched"

echo "== two runs starting at once both reap the same killed run, and both go on"
sleep 0 &
dead=$!
wait "$dead" || true
for i in $(seq 20); do
  ip netns add "ostrel-rigt-$dead-n$i"
  ip netns exec "ostrel-rigt-$dead-n$i" sleep 300 &
done
reaper() { bash -c 'set -euo pipefail; source "$1"; rig_reap 2>/dev/null' sh "$RIG"; }
reaper &
r1=$!
reaper &
r2=$!
wait "$r1" || rig_fail "the first reaper stopped with an error"
wait "$r2" || rig_fail "the second reaper stopped with an error"
[ "$(owned "$dead")" = 0 ] || rig_fail "namespaces of the killed run are left"
[ "$(owned "$lpid")" = 2 ] || rig_fail "the live run's namespaces were touched"
echo "PASS"
