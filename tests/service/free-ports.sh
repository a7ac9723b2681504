#!/usr/bin/env bash
# scripts/free-ports, the scripts' one way to choose ports for a program that binds them later:
#   1. the ports differ and lie below the kernel's ephemeral range (where outgoing connections take
#      their local ports), with no socket on any of them;
#   2. a port with a socket of any kind on it is never chosen: of four neighbouring ports holding a
#      listener, a connection's own end and a connection that is closing, and one free, the free one
#      is chosen, and two cannot be had.
# Usage: free-ports.sh FREE_PORTS_SCRIPT
set -euo pipefail
free_ports=${1:?usage: free-ports.sh FREE_PORTS_SCRIPT}
die() { echo "free-ports: FAIL: $*" >&2; exit 1; }
say() { echo "free-ports: $*"; }
holder_pid=''
cleanup() { [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null || true; }
trap cleanup EXIT

# The local port of every TCP socket, in decimal.
ports_in_use() { awk 'FNR > 1 { n = split($2, a, ":"); print a[n] }' /proc/net/tcp /proc/net/tcp6 | while read -r h; do echo $((16#$h)); done; }

# ---- 1.
read -r low _ </proc/sys/net/ipv4/ip_local_port_range
ports=$("$free_ports" 8) || die "eight ports could not be had"
read -ra chosen <<<"$ports"
((${#chosen[@]} == 8)) || die "not eight ports: $ports"
(($(printf '%s\n' "${chosen[@]}" | sort -u | wc -l) == 8)) || die "a port chosen twice: $ports"
used=$(ports_in_use)
for p in "${chosen[@]}"; do
  if ((low - 20000 >= 1000)); then ((20000 <= p && p < low)) || die "port $p is not in 20000-$((low - 1)), below the ephemeral range from $low"; fi
  grep -qx "$p" <<<"$used" && die "port $p has a socket on it"
done
say "eight ports below $low, all free: $ports"

# ---- 2. Four neighbouring ports held by a helper: a listener on the first, a connection's own end
# on the second, a connection closed from its side (waiting out its time) on the third, the fourth
# bound and closed again. It prints the first once they are set up, and holds them until its
# standard input ends (a minute at most).
coproc holder {
  exec python3 -c '
import select, socket, sys
def bound(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return s
    except OSError:
        s.close()
        return None
for first in map(int, sys.argv[1:]):
    socks = [bound(first + i) for i in range(4)]
    if all(socks):
        break
    for s in socks:
        if s:
            s.close()
else:
    print("none", flush=True)
    sys.exit(1)
listener, connected, closing, free = socks
listener.listen(8)
connected.connect(("127.0.0.1", first))
closing.connect(("127.0.0.1", first))
accepted = [listener.accept() for _ in range(2)]
peer = next(a for a, addr in accepted if addr[1] == first + 2)
closing.close()
peer.settimeout(10)
peer.recv(1)  # the end of its stream: it closed first
peer.close()
free.close()
print(first, flush=True)
select.select([sys.stdin], [], [], 60)
' $("$free_ports" 20)
}
holder_pid=$holder_PID
read -r -t 30 first <&"${holder[0]}" || die "the helper did not set up its sockets"
[[ $first =~ ^[0-9]+$ ]] || die "the helper found no four neighbouring ports: $first"
used=$(ports_in_use)
for i in 0 1 2; do grep -qx $((first + i)) <<<"$used" || die "port $((first + i)) does not show its socket"; done
range="$first $((first + 3))"
got=$(VANTREL_FREE_PORTS_RANGE=$range "$free_ports" 1) || die "no port of $range was chosen"
[[ $got == $((first + 3)) ]] || die "chose $got of $range; only $((first + 3)) has no socket"
if VANTREL_FREE_PORTS_RANGE=$range "$free_ports" 2 >/dev/null 2>&1; then die "two ports of $range were chosen"; fi
say "of ports $first-$((first + 3)) (a listener, a connection, one closing, one free) only $got is chosen"
echo "free-ports: OK"
