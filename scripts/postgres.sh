#!/usr/bin/env bash
# Starts and stops a private PostgreSQL 15 server with PgBouncer in front of it, both on
# 127.0.0.1, with every file under one folder.
#
#   postgres.sh start  <dir> <pg-port> <bouncer-port>
#   postgres.sh stop   <dir>
#   postgres.sh status <dir>          # exit 0 when both answer
#
# <dir> holds data/ (the cluster), run/ (sockets and PID files), log/ and pgbouncer/
# (pgbouncer.ini, userlist.txt). The password of the user postgres is read from
# $TVL_PG_PASSWORD_FILE, else from <dir>/password, which is generated (10 letters and
# digits, mode 0600) on the first start. PgBouncer listens on $TVL_PGBOUNCER_LISTEN
# (default 127.0.0.1) and pools in transaction mode with md5 logins.
#
# initdb, pg_ctl and pgbouncer refuse to run as root: as root the programs run as the
# user postgres, the folder belongs to postgres and its parents get the search bit for
# others (traverse only) where they lack it. Every wait is bounded
# ($TVL_PG_WAIT seconds, default 30); stop kills by the recorded PIDs, or by the
# daemons' command lines where the folder has lost them, and waits until they are
# gone. A start records its own PID in run/start.pid while it runs: a stop of
# the same folder first ends that start (which then stops a PgBouncer it launched) and
# waits for it, so that no start goes on launching daemons after the stop.
set -euo pipefail

PGBIN=${TVL_PG_BIN:-/usr/lib/postgresql/15/bin}
WAIT=${TVL_PG_WAIT:-30}
LISTEN=${TVL_PGBOUNCER_LISTEN:-127.0.0.1}

die() { echo "postgres.sh: $*" >&2; exit 1; }

as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_open() {  # port -> 0 when something accepts on 127.0.0.1:port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

prepare_dir() {
  local dir=$1
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    # postgres must be able to walk down to the folder.
    local p
    p=$(cd "$dir/.." && pwd)
    while [ "$p" != "/" ]; do
      if ! runuser -u postgres -- test -x "$p"; then chmod o+x "$p"; fi
      p=$(dirname "$p")
    done
    chown postgres:postgres "$dir"
  fi
  chmod 0700 "$dir"
  as_pg mkdir -p "$dir/data" "$dir/run" "$dir/log" "$dir/pgbouncer"
  as_pg chmod 0700 "$dir/data" "$dir/run" "$dir/pgbouncer"
}

password_file() {
  local dir=$1
  if [ -n "${TVL_PG_PASSWORD_FILE:-}" ]; then
    [ -r "$TVL_PG_PASSWORD_FILE" ] || die "password file $TVL_PG_PASSWORD_FILE is not readable"
    echo "$TVL_PG_PASSWORD_FILE"
    return
  fi
  local secret=${TARVELLE_ROOT:-}/userdata/tarvelle/.secret/pg-password
  if [ -n "${TARVELLE_ROOT:-}" ] && [ -s "$secret" ]; then
    echo "$secret"
    return
  fi
  local f=$dir/password
  if [ ! -s "$f" ]; then
    local tmp
    tmp=$(mktemp "$dir/.password.XXXXXX")
    chmod 0600 "$tmp"
    LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom | head -c 10 >"$tmp" || true
    mv "$tmp" "$f"
  fi
  echo "$f"
}

# What a start leaves when it ends: no start record, and, when it fails or is ended
# after it launched PgBouncer, no PgBouncer of its folder.
START_DIR=
START_LAUNCHED=
end_start() {
  local rc=$?
  if [ -n "$START_DIR" ]; then
    [ "$rc" -ne 0 ] && [ -n "$START_LAUNCHED" ] && stop_bouncer "$START_DIR"
    rm -f "$START_DIR/run/start.pid"
  fi
  return "$rc"
}

start() {
  local dir=$1 pgport=$2 bport=$3
  [[ $pgport =~ ^[0-9]+$ && $bport =~ ^[0-9]+$ ]] || die "ports must be numbers"
  dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
  # A stop (SIGTERM) or an interrupt ends the start through its exit path.
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap end_start EXIT
  prepare_dir "$dir"
  START_DIR=$dir
  echo "$$" >"$dir/run/start.pid"
  local pwfile pw hash
  pwfile=$(password_file "$dir")
  pw=$(cat "$pwfile")
  hash=md5$(printf '%s%s' "$pw" postgres | md5sum | cut -d' ' -f1)

  if [ ! -s "$dir/data/PG_VERSION" ]; then
    local tmp
    tmp=$(as_pg mktemp "$dir/run/pw.XXXXXX")
    printf '%s\n' "$pw" | as_pg tee "$tmp" >/dev/null
    as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C \
      --auth-local=trust --auth-host=md5 --pwfile="$tmp" >"$dir/log/initdb.log" 2>&1 ||
      { as_pg rm -f "$tmp"; cat "$dir/log/initdb.log" >&2; die "initdb failed"; }
    as_pg rm -f "$tmp"
  fi
  # Settings of this run (the last occurrence of a setting wins).
  as_pg tee "$dir/data/tarvelle.conf" >/dev/null <<CONF
listen_addresses = '127.0.0.1'
port = $pgport
unix_socket_directories = '$dir/run'
password_encryption = md5
max_connections = 100
shared_buffers = 32MB
synchronous_commit = off
CONF
  if ! grep -q "^include_if_exists = 'tarvelle.conf'" "$dir/data/postgresql.conf"; then
    echo "include_if_exists = 'tarvelle.conf'" | as_pg tee -a "$dir/data/postgresql.conf" >/dev/null
  fi

  if ! as_pg "$PGBIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/log/postgresql.log" -w -t "$WAIT" start >/dev/null ||
      { tail -n 20 "$dir/log/postgresql.log" >&2; die "PostgreSQL did not start within ${WAIT}s"; }
  fi
  # The stored password in md5 form, so that PgBouncer's md5 user list can log in.
  printf "ALTER USER postgres PASSWORD '%s';\n" "$hash" |
    as_pg "$PGBIN/psql" -X -q -h "$dir/run" -p "$pgport" -U postgres -d postgres -v ON_ERROR_STOP=1 -f - >/dev/null ||
    die "setting the password failed"

  printf '"postgres" "%s"' "$hash" | as_pg tee "$dir/pgbouncer/userlist.txt" >/dev/null
  as_pg chmod 0600 "$dir/pgbouncer/userlist.txt"
  as_pg tee "$dir/pgbouncer/pgbouncer.ini" >/dev/null <<INI

[databases]
postgres = host=127.0.0.1 port=$pgport dbname=postgres

[pgbouncer]
listen_addr = $LISTEN
listen_port = $bport
unix_socket_dir =
auth_type = md5
auth_file = $dir/pgbouncer/userlist.txt
pool_mode = transaction
max_client_conn = 500
default_pool_size = 80
min_pool_size = 5
reserve_pool_size = 5
reserve_pool_timeout = 5
server_login_retry = 1
log_connections = 0
log_disconnections = 0
pidfile = $dir/run/pgbouncer.pid
logfile = $dir/log/pgbouncer.log
INI
  as_pg chmod 0600 "$dir/pgbouncer/pgbouncer.ini"
  if ! bouncer_running "$dir"; then
    rm -f "$dir/run/pgbouncer.pid"  # left by a PgBouncer that is gone
    # A start that fails or is ended from here on (the cluster stopped under it, a port
    # taken, a stop) leaves no PgBouncer of ours behind.
    START_LAUNCHED=1
    as_pg /usr/sbin/pgbouncer -d -q "$dir/pgbouncer/pgbouncer.ini" || die "PgBouncer did not start"
  fi
  # Ready when our PgBouncer answers a login with our password: a port that some other
  # program holds does not count.
  local i
  for ((i = 0; i < WAIT * 10; i++)); do
    # The daemon writes its PID file a moment after "pgbouncer -d" returns.
    if [ -s "$dir/run/pgbouncer.pid" ] && ! bouncer_running "$dir"; then
      die "PgBouncer exited (is port $bport in use?): $(tail -n 3 "$dir/log/pgbouncer.log" 2>/dev/null)"
    fi
    if port_open "$bport" && PGPASSWORD=$pw PGCONNECT_TIMEOUT=2 "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$bport" \
      -U postgres -d postgres -c 'SELECT 1' >/dev/null 2>&1; then
      echo "postgres.sh: PostgreSQL on 127.0.0.1:$pgport, PgBouncer on $LISTEN:$bport"
      START_LAUNCHED=
      return 0
    fi
    sleep 0.1
  done
  die "PgBouncer did not answer on port $bport within ${WAIT}s"
}

bouncer_running() {
  local f=$1/run/pgbouncer.pid
  [ -s "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null
}

running() {  # pid: exists and has not exited (a zombie waiting for its parent is gone)
  local state
  state=$(awk '{ sub(/.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

kill_pid() {  # pid [grace] [signal]: signal (TERM), wait up to grace seconds (10), then KILL and wait
  local pid=$1 grace=${2:-10} sig=${3:-TERM} i
  kill -"$sig" "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do
    running "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    running "$pid" || return 0
    sleep 0.1
  done
}

# The processes whose whole command line is $1, by the system's pgrep (the stand-in on
# PATH sees only processes of the caller's sandbox root).
pids_running() {
  local rx
  rx=$(printf '%s' "$1" | sed 's/[][\.*^$+?(){}|]/\\&/g')
  /usr/bin/pgrep -x -f "$rx" || true
}

# Ends a start of this folder that is still running (its PID in run/start.pid and its
# command line that of this script's start) and waits until it has gone.
stop_start() {
  local dir=$1 pid
  [ -s "$dir/run/start.pid" ] || return 0
  pid=$(cat "$dir/run/start.pid" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] || return 0
  if running "$pid" && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "postgres\.sh start "; then
    kill_pid "$pid" 20
  fi
  rm -f "$dir/run/start.pid"
}

stop_bouncer() {
  local dir=$1 pid
  if [ -s "$dir/run/pgbouncer.pid" ]; then
    kill_pid "$(cat "$dir/run/pgbouncer.pid")"
    rm -f "$dir/run/pgbouncer.pid"
  fi
  # A PgBouncer of this folder without its PID file (not written yet during a start, or
  # gone with the folder): found by its exact command line, which names this folder's ini.
  for pid in $(pids_running "/usr/sbin/pgbouncer -d -q $dir/pgbouncer/pgbouncer.ini"); do
    kill_pid "$pid"
  done
}

stop_postgres() {
  local dir=$1 pid
  if [ -s "$dir/data/postmaster.pid" ]; then
    pid=$(head -n1 "$dir/data/postmaster.pid")
    as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w -t 10 stop >/dev/null 2>&1 || true
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      pkill -KILL -P "$pid" 2>/dev/null || true
    fi
  fi
  # A postmaster of this folder whose data folder has gone (moved away with the dataset
  # it lay on): found by its command line; SIGINT is PostgreSQL's fast shutdown.
  for pid in $(pids_running "$PGBIN/postgres -D $dir/data"); do
    kill_pid "$pid" 10 INT
  done
}

# Stops what runs for the folder, also when the folder itself has gone (its daemons are
# then found by their command lines, which name it).
stop() {
  local dir=${1%/} pid
  if [ -d "$dir" ]; then
    dir=$(cd "$dir" && pwd)  # the form the start names its files by
    stop_start "$dir"
  fi
  stop_bouncer "$dir"
  stop_postgres "$dir"
  return 0
}

status() {
  local dir=$1
  as_pg "$PGBIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1 && bouncer_running "$dir"
}

cmd=${1:-}
case "$cmd" in
  start) [ $# -eq 4 ] || die "usage: postgres.sh start <dir> <pg-port> <bouncer-port>"; start "$2" "$3" "$4" ;;
  stop) [ $# -eq 2 ] || die "usage: postgres.sh stop <dir>"; stop "$2" ;;
  status) [ $# -eq 2 ] || die "usage: postgres.sh status <dir>"; status "$2" ;;
  *) die "usage: postgres.sh start|stop|status <dir> ..." ;;
esac
