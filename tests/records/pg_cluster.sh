#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the records tests, from Debian's
# postgresql package: initdb and pg_ctl run as the postgres user (initdb
# refuses root) in a temporary folder it owns, the server listening on a Unix
# socket in that folder only (no TCP), and stopped at the end, also when the
# command fails or is interrupted.
#
#   pg_cluster.sh run COMMAND...   start a cluster, run COMMAND with
#                                  KRT_TEST_PG_HOST, KRT_TEST_PG_PORT and
#                                  KRT_TEST_PG_SCRIPT set, stop the cluster
#   pg_cluster.sh stop | start     (from inside COMMAND) stop or start the
#                                  server again, to test a server that goes away
#
# Without root, and without a postgres user, COMMAND runs without the
# variables and its PostgreSQL cases skip, saying why.
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
port=5432

as_postgres() { runuser -u postgres -- "$@"; }

server_start() {
  as_postgres "$bin/pg_ctl" -D "$KRT_TEST_PG_HOST/data" -l "$KRT_TEST_PG_HOST/server.log" -w -t 60 \
    -o "-k $KRT_TEST_PG_HOST -p $port -c listen_addresses= -c fsync=off" start > /dev/null
}

server_stop() {
  as_postgres "$bin/pg_ctl" -D "$KRT_TEST_PG_HOST/data" -m fast -w -t 60 stop > /dev/null
}

case ${1:-} in
  stop)
    server_stop
    exit 0
    ;;
  start)
    server_start
    exit 0
    ;;
  run)
    shift
    ;;
  *)
    echo "usage: pg_cluster.sh run COMMAND... | stop | start" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" != 0 ] || ! id postgres > /dev/null 2>&1 || [ -z "$bin" ]; then
  echo "pg_cluster.sh: no PostgreSQL cluster (needs root, the postgres user and Debian's" \
    "postgresql package); the PostgreSQL cases skip" >&2
  exec "$@"
fi

# A short path: a Unix socket's path has a limit of about 100 bytes.
dir=$(mktemp -d /tmp/krtpgXXXX)
chown postgres: "$dir"
chmod 755 "$dir"
export KRT_TEST_PG_HOST=$dir KRT_TEST_PG_PORT=$port KRT_TEST_PG_SCRIPT=$(readlink -f "$0")

cleanup() {
  if [ -f "$dir/data/postmaster.pid" ]; then server_stop || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

as_postgres "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync > "$dir/initdb.log" 2>&1 ||
  { cat "$dir/initdb.log" >&2; exit 1; }
# The role krt_pw logs in with a password only (the cases of a refused
# login); every other role is trusted on the socket.
{
  echo "local all krt_pw scram-sha-256"
  cat "$dir/data/pg_hba.conf"
} > "$dir/pg_hba.new"
mv "$dir/pg_hba.new" "$dir/data/pg_hba.conf"
chown postgres: "$dir/data/pg_hba.conf"
server_start || { cat "$dir/server.log" >&2; exit 1; }
as_postgres "$bin/psql" -h "$dir" -p $port -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
  -c "CREATE ROLE krt_pw LOGIN PASSWORD 'right-secret-7'" > /dev/null

status=0
"$@" || status=$?
exit $status
