#!/usr/bin/env bash
# kiv reqport under a flood of POSTs, against nginx with limit_req keyed by
# the client address, in the same run with the same load: first from one
# address over a few kept-alive connections (the address of a pinned
# machine, so that kiv takes one post in 10 seconds and refuses the rest as
# rate limited), then from 10,000 addresses of 127.0.0.0/8 with a new
# connection per request (none pinned: kiv refuses each before its rate
# limit, nginx takes the first of each address); then a flood of polls of
# new ids from one address, against nginx with limit_req keyed by address
# and path. Prints the requests answered per second (any answer) of both,
# their ratios, and the peak resident memory of kiv reqport once its poll
# limiter holds 10,000 keys.
#
# Needs root (kiv reqport runs as nobody, nginx's workers too) and nginx
# (scripts/deps bench).
#
#   bench/reqport_flood.sh <kiv binary> <reqport_flood binary> [requests]
#   e.g. bench/reqport_flood.sh build/bench/src/kiv/kiv build/bench/bench/reqport_flood
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <kiv binary> <reqport_flood binary> [requests]" >&2
  exit 64
fi
kiv=$(readlink -f "$1")
flood=$(readlink -f "$2")
requests=${3:-30000}
nginx=/usr/sbin/nginx
[ -x "$nginx" ] || { echo "no $nginx: run scripts/deps bench" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root: kiv reqport must run as another account" >&2; exit 1; }

# The runtime directory on a memory file system, as /var/run/kiv is.
work=$(mktemp -d /dev/shm/kiv-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# kiv reqport as nobody, spooling into the memory file system. The machine
# "builder" (the load's) is pinned at the one address, 127.0.0.2.
mkdir -m 0777 "$work/ssh-in" "$work/ssh-state"
mkdir -m 0755 "$work/etc"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/builder_key"
printf 'builder 127.0.0.2 fd00::2 %s\n' "$(cut -d' ' -f1,2 "$work/builder_key.pub")" >"$work/etc/pinned_keys"
chmod 0644 "$work/etc/pinned_keys"
kiv_port=$(free_port)
setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$kiv" reqport -host web1 -run "$work" -etc "$work/etc" -reqport "127.0.0.1:$kiv_port" \
  -kiv-user kiv-no-such-user >"$work/reqport.log" 2>&1 &
kiv_pid=$!
pids+=("$kiv_pid")

# nginx: one request per address every 10 seconds (6 a minute), refused
# with 429, otherwise answered 202 with a small JSON body as kiv does.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/empty"
cat >"$work/nginx/nginx.conf" <<EOF
user nobody nogroup;
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_max_body_size 4k;
  large_client_header_buffers 4 8k;
  client_header_timeout 5s;
  client_body_timeout 10s;
  send_timeout 10s;
  limit_req_zone \$binary_remote_addr zone=peraddress:10m rate=6r/m;
  limit_req_zone \$binary_remote_addr\$uri zone=perpoll:10m rate=60r/m;
  limit_req_status 429;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/empty;
    location = /request {
      limit_req zone=peraddress;
      try_files /nothing @accepted;
    }
    location @accepted {
      default_type application/json;
      return 202 '{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaa"}\n';
    }
    location /request/ {
      limit_req zone=perpoll;
      try_files /nothing @unknown;
    }
    location @unknown {
      default_type application/json;
      return 404 '{"error":"not found"}\n';
    }
  }
}
EOF
"$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

for port in "$kiv_port" "$nginx_port"; do
  for _ in $(seq 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; then break; fi
    sleep 0.1
  done
done

# The processor time (user and system, in clock ticks) that a server's
# processes have used so far: kiv reqport's one process, nginx's master and
# workers. The machine may be shared: the requests per second then depend
# on what else runs, the time used per request much less.
ticks() {  # pid
  local p t=0
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)

# One run: its line goes to standard error, its rate to standard output.
run() {  # mode server port pid [drain]
  local out t0 t1
  t0=$(ticks "$4")
  out=$("$flood" "$3" "$1" "$requests" "${CONNECTIONS:-8}" "${5:-}")
  t1=$(ticks "$4")
  printf '%-5s %-12s %s cpu_us/request %.1f\n' "$1" "$2" "$out" \
    "$(awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$requests" 'BEGIN {print t * 1e6 / hz / n}')" >&2
  echo "$out" | awk '{print $6}'
}

echo "load: $requests requests per run, ${CONNECTIONS:-8} connections at a time; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
r1=$(run one "kiv-reqport" "$kiv_port" "$kiv_pid" "$work/ssh-in")
r2=$(run one "nginx" "$nginx_port" "$nginx_pid")
r3=$(run many "kiv-reqport" "$kiv_port" "$kiv_pid" "$work/ssh-in")
r4=$(run many "nginx" "$nginx_port" "$nginx_pid")
r5=$(run polls "kiv-reqport" "$kiv_port" "$kiv_pid")
r6=$(run polls "nginx" "$nginx_port" "$nginx_pid")
peak=$(awk '/VmHWM/ {print $2}' "/proc/$kiv_pid/status")
echo "kiv reqport peak resident memory: $peak kB (poll limiter at 10,000 keys)"
awk -v a="$r1" -v b="$r2" -v c="$r3" -v d="$r4" -v e="$r5" -v f="$r6" 'BEGIN {
  printf "ratio kiv/nginx, answered per second: one address %.2f, 10,000 addresses %.2f, polls of new ids %.2f\n", a / b, c / d, e / f;
}'
