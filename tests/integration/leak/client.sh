#!/usr/bin/env bash
# The client side of run.sh, in the client namespace and a mount namespace of its own: a private
# /etc, /run and /var/lib, a D-Bus system bus, systemd-resolved, and the tunnel.
#
#   client.sh RIG_DIR RESOLVED_ROOT LEAK_CLIENT PHYS_LINK TUN_NAME SERVER_ADDRESS [VLESS_CONFIG]
set -euo pipefail
D=$1 R=$2 CLIENT=$3 PHYS=$4 TUN=$5 SERVER=$6 VCONF=${7:-}
fails=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

mount --make-rprivate /
mkdir -p "$D/etc-upper" "$D/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$D/etc-upper,workdir=$D/etc-work" /etc
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/lib
grep -q '^systemd-resolve:' /etc/passwd || echo 'systemd-resolve:x:991:991::/:/usr/sbin/nologin' >>/etc/passwd
grep -q '^systemd-resolve:' /etc/group || echo 'systemd-resolve:x:991:' >>/etc/group
mkdir -p /etc/systemd /run/dbus /run/systemd/resolve
chown 991:991 /run/systemd/resolve
# No fallback servers, no multicast name services: every query has to go to a configured link.
printf '[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\nDNSStubListener=no\n' \
  >/etc/systemd/resolved.conf
cat >"$D/bus.conf" <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done' EXIT
dbus-daemon --config-file="$D/bus.conf" --nofork >"$D/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
"$R/lib/systemd/systemd-resolved" >"$D/resolved.log" 2>&1 &
pids+=($!)
export PATH="$R/usr/bin:$PATH"
for _ in $(seq 50); do resolvectl status >/dev/null 2>&1 && break; sleep 0.1; done
resolvectl status >/dev/null 2>&1 || { echo "FAIL: systemd-resolved did not start"; cat "$D/resolved.log"; exit 1; }

# The physical link's resolver, as DHCP would have set it.
resolvectl dns "$PHYS" 10.99.8.1

# query NAME: the first address resolved gives for NAME, asked afresh.
query() { resolvectl query --cache=no --legend=no -4 "$1" 2>&1 | awk '{print $2; exit}'; }
lan_saw() { grep -q "query\[A\] $1" "$D/lan-dns.log" 2>/dev/null; }

# ipv6_out: tries IPv6 to a host beyond the physical link (ping, TCP, UDP) and prints how many
# IPv6 packets left on the physical link meanwhile, link-local control traffic (neighbour and
# router discovery, multicast listener reports) aside.
ipv6_out() {
  rm -f "$D/phys6.pcap" "$D/tcpdump.log"
  tcpdump -n -U --immediate-mode -i "$PHYS" -w "$D/phys6.pcap" \
    'ip6 and not dst net ff02::/16 and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 137)' \
    2>"$D/tcpdump.log" &
  local t=$!
  for _ in $(seq 50); do grep -q "listening on" "$D/tcpdump.log" 2>/dev/null && break; sleep 0.1; done
  ping -6 -c 2 -i 0.2 -W 1 2001:db8:99::1 >/dev/null 2>&1 || true
  curl -s -m 1 -o /dev/null "http://[2001:db8:99::1]:9/" || true
  echo x >/dev/udp/2001:db8:99::1/53 2>/dev/null || true
  sleep 0.3
  kill $t
  wait $t 2>/dev/null || true
  tcpdump -n -r "$D/phys6.pcap" 2>/dev/null | wc -l
}

n=$(ipv6_out)
[ "$n" -gt 0 ] && ok "before connecting, IPv6 leaves on the physical link ($n packets)" ||
  bad "before connecting, no IPv6 was seen (the rig cannot see a leak)"

a=$(query before.leak.test)
[ "$a" = 192.0.2.99 ] && lan_saw before.leak.test && ok "before connecting, names go to the LAN resolver" ||
  bad "before connecting: got '$a' (the rig cannot see a leak)"

# start_with ARGS...: the client with ARGS, its standard input on descriptor 3, once it is up.
start_with() {
  rm -f "$D/client.in"
  mkfifo "$D/client.in"
  "$CLIENT" "$@" <"$D/client.in" >"$D/client.out" 2>>"$D/client.log" &
  client=$!
  exec 3>"$D/client.in"
  for _ in $(seq 100); do grep -q '^up$' "$D/client.out" 2>/dev/null && return 0; kill -0 $client 2>/dev/null || break; sleep 0.1; done
  echo "FAIL: the tunnel did not come up"; tail -n 30 "$D/client.log"; exit 1
}
start_client() { start_with "$D/client.conf" "$TUN" "$D/uapi" "$@"; }

start_client
ok "tunnel up"
nft list table inet ostrel >/dev/null 2>&1 && bad "kill switch off: a table was put" ||
  ok "kill switch off: no table"
leaked=0
for i in 1 2 3 4 5; do
  a=$(query "fresh$i.leak.test")
  [ "$a" = 198.18.77.7 ] || bad "fresh$i.leak.test answered '$a', not by the tunnel's resolver"
  lan_saw "fresh$i.leak.test" && leaked=$((leaked + 1))
done
[ $leaked -eq 0 ] && ok "connected: fresh names answered through the tunnel, none seen by the LAN resolver" ||
  bad "$leaked of 5 fresh names reached the LAN resolver"

# IPv6: the configuration has none, the physical link has a default route; nothing may leave.
n=$(ipv6_out)
[ "$n" -eq 0 ] && ok "connected: no IPv6 packet left on the physical link" ||
  bad "connected: $n IPv6 packets left on the physical link"
exec 3>&-
wait $client && ok "tunnel down" || bad "the client ended with an error"

a=$(query after.leak.test)
[ "$a" = 192.0.2.99 ] && ok "after disconnecting, names go to the LAN resolver again" ||
  bad "after disconnecting: got '$a'"
ip -6 route get 2001:db8:99::1 2>&1 | grep -q "dev $PHYS" && ok "IPv6 route back on the physical link" ||
  bad "IPv6 route after disconnect: $(ip -6 route get 2001:db8:99::1 2>&1)"
ping -6 -c 1 -W 2 2001:db8:99::1 >/dev/null 2>&1 && ok "IPv6 works again after disconnecting" ||
  bad "IPv6 does not work after disconnecting"

# A client killed outright: its device goes, and resolved forgets the link with it.
start_client
kill -9 $client
wait $client 2>/dev/null || true
exec 3>&-
for _ in $(seq 30); do ip link show "$TUN" >/dev/null 2>&1 || break; sleep 0.1; done
a=$(query killed.leak.test)
[ "$a" = 192.0.2.99 ] && ok "after a crash, names go to the LAN resolver again" || bad "after a crash: got '$a'"
# The IPv6 block outlives the crash (it fails closed) until the next run starts and ends.
n=$(ipv6_out)
[ "$n" -eq 0 ] && ok "after a crash, IPv6 stays blocked" || bad "after a crash, $n IPv6 packets left"
start_client
exec 3>&-
wait $client || bad "the client ended with an error after a crash"
ping -6 -c 1 -W 2 2001:db8:99::1 >/dev/null 2>&1 && ok "the next run lifts the IPv6 block it left" ||
  bad "IPv6 still blocked after the next run"

# ---- the kill switch, with a capture on the physical link as the judge ----
cap=
capture_start() {
  rm -f "$D/ks.pcap" "$D/ks.log"
  tcpdump -n -U --immediate-mode -i "$PHYS" -w "$D/ks.pcap" 2>"$D/ks.log" &
  cap=$!
  for _ in $(seq 50); do grep -q "listening on" "$D/ks.log" 2>/dev/null && break; sleep 0.1; done
}
capture_stop() { sleep 0.3; kill $cap; wait $cap 2>/dev/null || true; }
# count FILTER: packets of the capture that match.
count() { tcpdump -n -r "$D/ks.pcap" "$1" 2>/dev/null | wc -l; }
# What left for anything but the allowed classes: every IPv4 packet from us to a public address
# (the server is public too: its own traffic is told apart by port) and every IPv6 packet from
# our global address to a public one, neighbour and router discovery aside.
PUBLIC='(ip and src host 10.99.8.2 and not dst net 10.0.0.0/8 and not dst net 172.16.0.0/12
  and not dst net 192.168.0.0/16 and not dst net 169.254.0.0/16 and not dst net 224.0.0.0/4)
  or (ip6 and src net 2001:db8:8::/64 and not dst net fe80::/10 and not dst net fc00::/7
  and not dst net ff00::/8 and not (icmp6 and ip6[40] >= 133 and ip6[40] <= 137))'
TO_SERVER="udp and dst host $SERVER and dst port 51820"
TO_PROXY="tcp and dst host $SERVER and dst port 10001"
URL=http://203.0.113.1:8080
ctl() { touch "$D/ctl-$1"; for _ in $(seq 100); do [ -e "$D/ctl-$1" ] || return 0; sleep 0.1; done; bad "server $1 did not happen"; }
# ups N: waits until the client printed "up" N times in all.
ups() { for _ in $(seq 100); do [ "$(grep -c '^up$' "$D/client.out")" -ge "$1" ] && return 0; sleep 0.1; done; bad "the tunnel did not come back"; }
table() { nft list table inet ostrel >/dev/null 2>&1; }

start_client --kill-switch
table && ok "kill switch on: the table is in place" || bad "kill switch on: no table"
capture_start
curl -s -m 60 --limit-rate 1M -o "$D/dl" "$URL/big" &
dl=$!
sleep 1
ctl kill  # the tunnel's server dies mid-download
sleep 1
echo stop >&3  # and the tunnel with it: device and routes gone, the table stays
for _ in $(seq 100); do grep -q '^stopped$' "$D/client.out" && break; sleep 0.1; done
curl -s -m 3 -o /dev/null "$URL/" && bad "kill switch: plain traffic passed with the tunnel down" ||
  ok "kill switch: nothing passes with the tunnel down"
ping -6 -c 1 -W 1 2001:db8:99::1 >/dev/null 2>&1 && bad "kill switch: IPv6 passed with the tunnel down"
ctl start
echo start >&3
ups 2
ok=0
for _ in $(seq 20); do curl -s -m 2 -o /dev/null "$URL/" && { ok=1; break; }; sleep 0.5; done
[ $ok = 1 ] && ok "kill switch: the tunnel is back and carries traffic" || bad "kill switch: no traffic after the tunnel came back"
capture_stop
kill $dl 2>/dev/null || true
wait $dl 2>/dev/null || true
n=$(count "($PUBLIC) and not ($TO_SERVER)")
m=$(count "$TO_SERVER")
[ "$n" -eq 0 ] && [ "$m" -gt 0 ] &&
  ok "kill switch: the capture shows only datagrams to the server ($m) and allowed classes" ||
  { bad "kill switch: $n packets left for public addresses ($m to the server)"; tcpdump -n -r "$D/ks.pcap" "($PUBLIC) and not ($TO_SERVER)" 2>/dev/null | head -5; }

exec 3>&-
wait $client || bad "the kill-switch client ended with an error"
table && bad "disconnect: the table stayed" || ok "disconnect: the table is lifted"
capture_start
curl -s -m 5 -o /dev/null "$URL/" && ok "disconnect: plain traffic works" || bad "disconnect: plain traffic fails"
capture_stop
[ "$(count 'tcp and dst host 203.0.113.1')" -gt 0 ] && ok "disconnect: the capture shows plain traffic" ||
  bad "disconnect: no plain traffic on the physical link"

# A crash leaves the table; the next start keeps it (setting on) or lifts it (off).
start_client --kill-switch
kill -9 $client
wait $client 2>/dev/null || true
exec 3>&-
table && ok "after a crash, the table stays" || bad "after a crash, the table is gone"
curl -s -m 3 -o /dev/null "$URL/" && bad "after a crash, plain traffic passed" || ok "after a crash, nothing passes"
"$CLIENT" --startup on 2>"$D/startup.log"
grep -q "kept (the setting is on)" "$D/startup.log" && table && ok "next start, setting on: reported and kept" ||
  bad "next start, setting on: $(cat "$D/startup.log")"
"$CLIENT" --startup off 2>"$D/startup.log"
grep -q "lifted (the setting is off)" "$D/startup.log" && ! table && ok "next start, setting off: reported and lifted" ||
  bad "next start, setting off: $(cat "$D/startup.log")"
curl -s -m 5 -o /dev/null "$URL/" && ok "plain traffic works again" || bad "plain traffic still blocked"

# ---- the same for the VLESS transport's proxy core (its TUN answers names itself) ----
if [ -n "$VCONF" ]; then
  # The kill switch's crash above left its IPv6 block (it fails closed): gone, so that the rig
  # can see a leak again.
  ip -6 route del unreachable default metric 1 proto 111 2>/dev/null || true
  n=$(ipv6_out)
  [ "$n" -gt 0 ] || bad "before VLESS, no IPv6 was seen (the rig cannot see a leak)"
  start_with --vless "$VCONF"
  ok "VLESS: up"
  leaked=0
  for i in 1 2 3 4 5; do
    a=$(query "vfresh$i.leak.test")
    [ "$a" = 198.18.77.8 ] || bad "VLESS: vfresh$i.leak.test answered '$a', not through the VLESS server"
    lan_saw "vfresh$i.leak.test" && leaked=$((leaked + 1))
  done
  [ $leaked -eq 0 ] && ok "VLESS: fresh names answered through the tunnel, none seen by the LAN resolver" ||
    bad "VLESS: $leaked of 5 fresh names reached the LAN resolver"
  n=$(ipv6_out)
  [ "$n" -eq 0 ] && ok "VLESS: no IPv6 packet left on the physical link" ||
    bad "VLESS: $n IPv6 packets left on the physical link"
  exec 3>&-
  wait $client && ok "VLESS: down" || bad "VLESS: the client ended with an error"
  a=$(query vafter.leak.test)
  [ "$a" = 192.0.2.99 ] && ok "VLESS: after disconnecting, names go to the LAN resolver again" ||
    bad "VLESS: after disconnecting: got '$a'"
  ping -6 -c 1 -W 2 2001:db8:99::1 >/dev/null 2>&1 && ok "VLESS: IPv6 works again after disconnecting" ||
    bad "VLESS: IPv6 does not work after disconnecting"

  start_with --vless "$VCONF"
  kill -9 $client
  wait $client 2>/dev/null || true
  exec 3>&-
  for _ in $(seq 30); do ip link show "$(sed -n 's/.*"device": "\([^"]*\)".*/\1/p' "$VCONF")" >/dev/null 2>&1 || break; sleep 0.1; done
  a=$(query vkilled.leak.test)
  [ "$a" = 192.0.2.99 ] && ok "VLESS: after a crash, names go to the LAN resolver again" || bad "VLESS: after a crash: got '$a'"
  n=$(ipv6_out)
  [ "$n" -eq 0 ] && ok "VLESS: after a crash, IPv6 stays blocked" || bad "VLESS: after a crash, $n IPv6 packets left"
  start_with --vless "$VCONF"
  exec 3>&-
  wait $client || bad "VLESS: the client ended with an error after a crash"
  ping -6 -c 1 -W 2 2001:db8:99::1 >/dev/null 2>&1 && ok "VLESS: the next run lifts the IPv6 block it left" ||
    bad "VLESS: IPv6 still blocked after the next run"

  # The kill switch: the VLESS server dies mid-download, then the core is stopped and started.
  start_with --vless "$VCONF" --kill-switch
  table && ok "VLESS kill switch: the table is in place" || bad "VLESS kill switch: no table"
  capture_start
  curl -s -m 60 --limit-rate 1M -o "$D/dl" "$URL/big" &
  dl=$!
  sleep 1
  ctl vkill
  sleep 1
  echo stop >&3
  for _ in $(seq 100); do grep -q '^stopped$' "$D/client.out" && break; sleep 0.1; done
  curl -s -m 3 -o /dev/null "$URL/" && bad "VLESS kill switch: plain traffic passed with the tunnel down" ||
    ok "VLESS kill switch: nothing passes with the tunnel down"
  ping -6 -c 1 -W 1 2001:db8:99::1 >/dev/null 2>&1 && bad "VLESS kill switch: IPv6 passed with the tunnel down"
  ctl vstart
  echo start >&3
  ups 2
  ok=0
  for _ in $(seq 20); do curl -s -m 2 -o /dev/null "$URL/" && { ok=1; break; }; sleep 0.5; done
  [ $ok = 1 ] && ok "VLESS kill switch: the tunnel is back and carries traffic" ||
    bad "VLESS kill switch: no traffic after the tunnel came back"
  capture_stop
  kill $dl 2>/dev/null || true
  wait $dl 2>/dev/null || true
  n=$(count "($PUBLIC) and not ($TO_PROXY)")
  m=$(count "$TO_PROXY")
  [ "$n" -eq 0 ] && [ "$m" -gt 0 ] &&
    ok "VLESS kill switch: the capture shows only the proxy server's connections ($m) and allowed classes" ||
    { bad "VLESS kill switch: $n packets left for public addresses ($m to the proxy server)"; tcpdump -n -r "$D/ks.pcap" "($PUBLIC) and not ($TO_PROXY)" 2>/dev/null | head -5; }
  exec 3>&-
  wait $client || bad "VLESS: the kill-switch client ended with an error"
  table && bad "VLESS disconnect: the table stayed" || ok "VLESS disconnect: the table is lifted"
fi

[ $fails -eq 0 ] || { echo "---- client log ----"; tail -n 40 "$D/client.log"; exit 1; }
echo PASS
