#!/usr/bin/env bash
# The module's exchanges over a delayed link, against curl. Not part of CI: it needs
# root and makes network namespaces. Two namespaces of its own are joined by a link of
# two tap devices, each on a vde switch, with a wirefilter between the switches that
# delays every frame ORQ_NET_DELAY_MS each way. The development service and a CONNECT
# proxy run in one; in the other, over ORQ_NET_ROUNDS rounds, each round in another
# order: the module's GET (a product record) and POST (a batch of one usage event),
# the same through the proxy, and curl's GET with "Connection: close", direct and
# through the proxy, as the reference; and, for what the one-connection design leaves
# open, curl's GETs on one kept connection and on new connections that resume a TLS
# session. Every exchange is a process of its own, timed
# from its connection to its answer. It prints per kind the median wall time, the
# round trips it took (wall over the median ping round trip) and its ratio to curl
# (to curl's GET or POST, through the proxy for the proxy's rows), against the goal of 3.2 round
# trips and 1.05. Everything it made is removed at the end, also on failure; the
# whole run ends within ORQ_NET_LIMIT_S seconds.
#   ORQ_NET_DELAY_MS (25), ORQ_NET_ROUNDS (15), ORQ_NET_LIMIT_S (600),
#   ORQ_NET_BUILD_DIR (build), JOBS parallel compiles (default: the machine's cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source ci/lib.sh

delay=${ORQ_NET_DELAY_MS:-25}
rounds=${ORQ_NET_ROUNDS:-15}
limit=${ORQ_NET_LIMIT_S:-600}
build=${ORQ_NET_BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

# The bound on the whole run: past it, timeout sends TERM, and the trap below removes
# what the run made.
if [ -z "${ORQ_NET_BOUNDED:-}" ]; then
  ORQ_NET_BOUNDED=1 exec timeout -s TERM -k 30 "$limit" bash "$0" "$@"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bench-network: network namespaces need root" >&2
  exit 2
fi
install_missing_packages vde2 iproute2 iputils-ping curl python3 >/dev/null
require_programs vde_switch wirefilter ip ping curl python3

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$jobs" --target orq-devservice orq-netexchange >/dev/null
devservice=$(readlink -f "$build/bin/orq-devservice")
exchange=$(readlink -f "$build/tests/orq-netexchange")

# Names of this run alone, so that two runs (or a run's leftovers) never meet.
tag=$$
nss=orqnet-s-$tag nsc=orqnet-c-$tag
taps=orqs$tag tapc=orqc$tag
addrs=198.18.0.1 addrc=198.18.0.2  # the benchmarking range, inside the namespaces only
work=$(mktemp -d /tmp/orq-bench-network.XXXXXX)
pids=()
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for file in "$work"/*.pid; do
    [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$nss" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  rm -rf "/etc/netns/$nsc" "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "bench-network: stopped" >&2; exit 130' INT TERM

ip netns add "$nss"
ip netns add "$nsc"
# ip netns exec mounts this over /etc/hosts for the client: the service's certificate
# names localhost, which there is the service across the link.
mkdir -p "/etc/netns/$nsc"
echo "$addrs localhost" >"/etc/netns/$nsc/hosts"
ip netns exec "$nss" vde_switch -d -s "$work/sw-s" -t "$taps" -p "$work/sw-s.pid"
ip netns exec "$nsc" vde_switch -d -s "$work/sw-c" -t "$tapc" -p "$work/sw-c.pid"
for sw in sw-s sw-c; do
  for _ in $(seq 50); do [ -S "$work/$sw/ctl" ] && break; sleep 0.1; done
done
wirefilter -v "$work/sw-c:$work/sw-s" -d "$delay" --daemon -p "$work/wirefilter.pid"
ip netns exec "$nss" sh -c "ip link set lo up && ip addr add $addrs/24 dev $taps && ip link set $taps up"
ip netns exec "$nsc" sh -c "ip link set lo up && ip addr add $addrc/24 dev $tapc && ip link set $tapc up"
ip netns exec "$nsc" ping -c 3 -i 0.2 -W 5 "$addrs" >/dev/null

port=40123
ip netns exec "$nss" "$devservice" --state "$work/state" --port "$port" --listen-any --quiet \
  >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^export SSL_CERT_FILE=' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^export SSL_CERT_FILE=' "$work/service.out" || { cat "$work/service.err" >&2; exit 1; }
ca="$work/state/ca.pem"

# A CONNECT proxy in the service's namespace, on the link's address. It relays bytes
# as they come (no delay of its own) and notes each tunnel.
cat >"$work/proxy.py" <<'EOF'
import select, socket, sys, threading
address, port, log = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "a", buffering=1)
lock = threading.Lock()
def quick(s):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
def serve(client):
    upstream = None
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return
            head += data
        line = head.split(b"\r\n", 1)[0].split(b" ")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if len(line) < 2 or line[0] != b"CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, target_port = line[1].decode().rpartition(":")
        upstream = quick(socket.create_connection((host, int(target_port)), timeout=10))
        upstream.settimeout(None)
        with lock:
            log.write("CONNECT %s\n" % line[1].decode())
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        ends = [client, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], 60)
            if not ready:
                return
            for end in ready:
                data = end.recv(65536)
                if not data:
                    return
                (upstream if end is client else client).sendall(data)
    except OSError:
        pass
    finally:
        for end in (client, upstream):
            if end is not None:
                end.close()
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(64)
print("listening", flush=True)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(quick(client),), daemon=True).start()
EOF
proxyport=3128
ip netns exec "$nss" python3 "$work/proxy.py" "$addrs" "$proxyport" "$work/tunnels.log" >"$work/proxy.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/proxy.out" 2>/dev/null && break; sleep 0.1; done
: >"$work/tunnels.log"

service="https://localhost:$port/"
proxy="http://$addrs:$proxyport"
getpath="api/buyer/goods/goods/get/orq-demo"
# Each kind prints the wall milliseconds of one exchange; a failed one fails the run.
run_kind() {
  local kind=$1
  case "$kind" in
    module-get | module-post)
      ip netns exec "$nsc" env ORQ_SERVICE_URL="$service" SSL_CERT_FILE="$ca" HOME="$work" \
        https_proxy= HTTPS_PROXY= all_proxy= ALL_PROXY= timeout 60 "$exchange" "${kind#module-}" ;;
    proxy-get | proxy-post)
      # localhost goes direct unless the exceptions say <-loopback>.
      ip netns exec "$nsc" env ORQ_SERVICE_URL="$service" SSL_CERT_FILE="$ca" HOME="$work" \
        https_proxy="$proxy" no_proxy='<-loopback>' timeout 60 "$exchange" "${kind#proxy-}" ;;
    curl-get)
      # curl takes localhost for loopback whatever the hosts file says.
      ip netns exec "$nsc" timeout 60 curl -sS -o /dev/null --fail --noproxy '*' -H 'Connection: close' \
        --resolve "localhost:$port:$addrs" --cacert "$ca" -w '%{time_total}\n' "$service$getpath" | awk '{ printf "%.3f\n", $1 * 1000 }' ;;
    curl-post)
      ip netns exec "$nsc" timeout 60 curl -sS -o /dev/null --fail --noproxy '*' -H 'Connection: close' \
        --resolve "localhost:$port:$addrs" --cacert "$ca" -H 'Content-Type: application/json' \
        --data-binary '[{"eventId":"bench"}]' -w '%{time_total}\n' "${service}api/common/point/save" |
        awk '{ printf "%.3f\n", $1 * 1000 }' ;;
    curl-reuse | curl-resume)
      # Five requests in one process, timed each: on one kept connection (reuse), or on a
      # connection each that resumes the first one's TLS session (resume). The first
      # request pays the full handshake and is left out.
      local -a urls=() close=()
      [ "$kind" = curl-resume ] && close=(-H 'Connection: close')
      for _ in 1 2 3 4 5; do urls+=("$service$getpath"); done
      ip netns exec "$nsc" timeout 60 curl -sS --fail --noproxy '*' "${close[@]}" --resolve "localhost:$port:$addrs" \
        --cacert "$ca" -w '%{time_total}\n' -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null \
        "${urls[@]}" | awk 'NR > 1 { printf "%.3f\n", $1 * 1000 }' ;;
    curl-proxy-get)
      ip netns exec "$nsc" timeout 60 curl -sS -o /dev/null --fail --proxy "$proxy" --noproxy '' \
        -H 'Connection: close' --cacert "$ca" -w '%{time_total}\n' "$service$getpath" |
        awk '{ printf "%.3f\n", $1 * 1000 }' ;;
  esac
}
kinds=(module-get module-post proxy-get proxy-post curl-get curl-post curl-proxy-get curl-reuse curl-resume)
# One of each first: the page cache and the service's first answers are not measured.
for kind in "${kinds[@]}"; do run_kind "$kind" >/dev/null; done
: >"$work/tunnels.log"
: >"$work/times"
for round in $(seq "$rounds"); do
  # Each round starts one kind later, so that no kind always follows the same one.
  for i in "${!kinds[@]}"; do
    kind=${kinds[$(((i + round) % ${#kinds[@]}))]}
    run_kind "$kind" | sed "s/^/$kind /" >>"$work/times"
  done
done
tunnels=$(wc -l <"$work/tunnels.log")
ip netns exec "$nsc" ping -c 21 -i 0.2 -W 5 "$addrs" | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' >"$work/ping"

python3 - "$work/times" "$work/ping" "$delay" "$rounds" "$tunnels" <<'EOF'
import statistics, sys
times, pings, delay, rounds, tunnels = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
walls = {}
for line in open(times):
    kind, value = line.split()
    walls.setdefault(kind, []).append(float(value))
rtt = statistics.median(float(v) for v in open(pings).read().split()[1:])
median = {kind: statistics.median(values) for kind, values in walls.items()}
rows = [
    ("GET product", "the module", "module-get", "curl-get"),
    ("POST event batch", "the module", "module-post", "curl-post"),
    ("GET product", "the module through the proxy", "proxy-get", "curl-proxy-get"),
    ("POST event batch", "the module through the proxy", "proxy-post", "curl-proxy-get"),
    ("GET product", "curl, Connection: close", "curl-get", "curl-get"),
    ("POST event batch", "curl, Connection: close", "curl-post", "curl-post"),
    ("GET product", "curl through the proxy, Connection: close", "curl-proxy-get", "curl-proxy-get"),
    ("GET product", "curl, one kept connection (requests 2-5)", "curl-reuse", "curl-get"),
    ("GET product", "curl, Connection: close, TLS session resumed (requests 2-5)", "curl-resume", "curl-get"),
]
print("Link: %s ms each way (wirefilter between two vde switches); ping round trip %.1f ms (median of 20)" % (delay, rtt))
print("%d rounds, each kind once per round in turn; %d tunnels seen by the proxy (%d expected)" % (rounds, tunnels, 3 * rounds))
print()
print("| exchange | client | wall median | round trips | ratio to curl |")
print("|---|---|---|---|---|")
for name, client, kind, reference in rows:
    print("| %s | %s | %.1f ms | %.2f | %.3f |" % (name, client, median[kind], median[kind] / rtt, median[kind] / median[reference]))
print()
direct = [median[k] / rtt for k in ("module-get", "module-post")]
ratios = [median[k] / median[r] for _, _, k, r in rows[:4]]
print("goal: 3.2 round trips or fewer direct (%s), ratio to curl 1.05 or less (%s)" % (
    "met" if max(direct) <= 3.2 else "not met", "met" if max(ratios) <= 1.05 else "not met"))
print("through a proxy a CONNECT tunnel adds its own round trip: %.2f round trips (curl: %.2f)" % (
    max(median[k] for k in ("proxy-get", "proxy-post")) / rtt, median["curl-proxy-get"] / rtt))
print("a kept connection: %.2f round trips per request; a resumed TLS session: %+.1f ms against a full handshake" % (
    median["curl-reuse"] / rtt, median["curl-resume"] - median["curl-get"]))
EOF
