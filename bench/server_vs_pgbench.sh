#!/usr/bin/env bash
# Select by key over TCP: the real tabulon against PostgreSQL's pgbench -S
# on the same machine, in one run, on 127.0.0.1 only.
#
#   bench/server_vs_pgbench.sh [SECONDS]        (default 10 per line)
#
# Both hold the same 1,000,000 rows (pgbench -i -s 10: pgbench_accounts;
# ours STANDATA/ACCOUNTS with the same four fields, indexed on the id), both
# caches hold the table (PostgreSQL shared_buffers 1GB; Tabulon's forced
# MaxRAM is two thirds of the memory). At 1, 8 and 64 clients, each client
# its own connection and one key read per request with uniform random ids,
# equal durations after a warm-up. Prints requests per second, the ratios to
# pgbench -S (simple protocol) and -M prepared, and the CPU seconds each
# server used. Both servers are stopped on any exit. PostgreSQL (Debian's
# postgresql) is installed when missing and runs as the unprivileged user
# nobody from a temporary folder (it refuses root).
set -euo pipefail
seconds="${1:-10}"
root="$(cd "$(dirname "$0")/.." && pwd)"
rows=1000000

if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || ! command -v pgbench >/dev/null; then
  apt-get install -y -q postgresql postgresql-contrib >/dev/null
fi
pgbin="$(dirname "$(ls -d /usr/lib/postgresql/*/bin/initdb | sort -V | tail -1)")"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTABULON_TESTS=OFF -DTABULON_BENCH=ON >/dev/null
cmake --build "$root/build/bench" -j4 --target tabulon bench_server_select >/dev/null
tabulon="$root/build/bench/src/app/tabulon"
client="$root/build/bench/bench/bench_server_select"

work="$(mktemp -d /tmp/tabulon-pgbench.XXXXXX)"
chmod 755 "$work"
tab_pid=""
cleanup() {
  if [ -n "$tab_pid" ] && kill -0 "$tab_pid" 2>/dev/null; then kill -TERM "$tab_pid"; wait "$tab_pid" || true; fi
  if [ -f "$work/pg/postmaster.pid" ]; then runuser -u nobody -- "$pgbin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# CPU seconds (user + system, with reaped children) of a process.
cpu_of() { awk '{ printf "%.2f", ($14 + $15 + $16 + $17) / 100 }' "/proc/$1/stat"; }

# ---- PostgreSQL ------------------------------------------------------------------
mkdir -p "$work/pg" "$work/pgsock" && chown nobody "$work/pg" "$work/pgsock"
pgport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
runuser -u nobody -- "$pgbin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
runuser -u nobody -- "$pgbin/pg_ctl" -D "$work/pg" -l "$work/pgsock/pg.log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $pgport -k $work/pgsock -c shared_buffers=1GB -c max_connections=200 -c fsync=on" \
  start >/dev/null
pg_pid=$(head -1 "$work/pg/postmaster.pid")
pg() { runuser -u nobody -- "$@"; }
pg pgbench -h 127.0.0.1 -p "$pgport" -U bench -i -s 10 -q postgres >/dev/null 2>&1
pg psql -h 127.0.0.1 -p "$pgport" -U bench -q -c "SELECT count(*) FROM pgbench_accounts" postgres >/dev/null

declare -A pg_simple pg_prepared pg_cpu_simple
for c in 1 8 64; do
  jobs=$(( c < $(nproc) ? c : $(nproc) ))
  for mode in simple prepared; do
    pg pgbench -h 127.0.0.1 -p "$pgport" -U bench -S -M "$mode" -c "$c" -j "$jobs" -T 2 postgres >/dev/null 2>&1
    before=$(cpu_of "$pg_pid")
    tps=$(pg pgbench -h 127.0.0.1 -p "$pgport" -U bench -S -M "$mode" -c "$c" -j "$jobs" -T "$seconds" postgres 2>/dev/null |
          awk '/^tps = / { print int($3); exit }')
    after=$(cpu_of "$pg_pid")
    if [ "$mode" = simple ]; then pg_simple[$c]=$tps; pg_cpu_simple[$c]=$(echo "$after - $before" | bc); else pg_prepared[$c]=$tps; fi
  done
done
runuser -u nobody -- "$pgbin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null

# ---- Tabulon -------------------------------------------------------------------------
home="$work/tabulon-home"
mkdir -p "$home/STANDATA"
"$client" load "$home" "$rows" >/dev/null
"$tabulon" --home "$home" --tcp --listen 127.0.0.1 --tcp-port 0 --udp-server-port 0 --udp-client-port 0 \
  > "$work/tabulon.out" 2> "$work/tabulon.err" &
tab_pid=$!
for _ in $(seq 1 300); do grep -q "stop with" "$work/tabulon.out" && break; sleep 0.1; done
port=$(sed -n 's/.*TCP\/IP listening on [^ ]*:\([0-9]*\).*/\1/p' "$work/tabulon.out" | head -1)
[ -n "$port" ] || { cat "$work/tabulon.out" "$work/tabulon.err"; exit 1; }
before=$(cpu_of "$tab_pid")
"$client" --port="$port" --rows="$rows" --seconds="$seconds" --benchmark_color=false > "$work/client.out" 2> "$work/client.err" || {
  cat "$work/client.out" "$work/client.err"; exit 1; }
after=$(cpu_of "$tab_pid")
tab_cpu=$(echo "$after - $before" | bc)
declare -A tab
while read -r _ _ c _ rps; do tab[$c]=$rps; done < <(grep -o 'RESULT clients [0-9]* rps [0-9]*' "$work/client.out")
for c in 1 8 64; do
  [ -n "${tab[$c]:-}" ] || { echo "no Tabulon result for $c clients:"; cat "$work/client.out" "$work/client.err"; exit 1; }
done

printf '\nSelect by key over TCP on 127.0.0.1, %s rows, %s s per line (machine: %s cores)\n' "$rows" "$seconds" "$(nproc)"
printf '%-8s %14s %14s %16s %12s %14s\n' clients "tabulon rps" "pgbench -S" "pgbench prepared" "ratio -S" "ratio prepared"
for c in 1 8 64; do
  printf '%-8s %14s %14s %16s %12.2f %14.2f\n' "$c" "${tab[$c]}" "${pg_simple[$c]}" "${pg_prepared[$c]}" \
    "$(echo "${tab[$c]} / ${pg_simple[$c]}" | bc -l)" "$(echo "${tab[$c]} / ${pg_prepared[$c]}" | bc -l)"
done
printf '\nServer CPU seconds: tabulon %s over its three lines (plus warm-ups); PostgreSQL (-S lines) %s, %s, %s\n' \
  "$tab_cpu" "${pg_cpu_simple[1]}" "${pg_cpu_simple[8]}" "${pg_cpu_simple[64]}"
