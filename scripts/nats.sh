#!/usr/bin/env bash
# Starts and stops the message bus: nats-server with JetStream on 127.0.0.1.
#
#   scripts/nats.sh start  [--root DIR] [--port N]   start it, wait until it answers
#   scripts/nats.sh stop   [--root DIR]              stop it by its PID
#   scripts/nats.sh status [--root DIR]              exit 0 when it runs
#
# The root defaults to $TARVELLE_ROOT (the appliance root when unset), the port to
# $NATS_PORT or 4222, the listen address to $NATS_ADDR or 127.0.0.1 (loopback only). The JetStream store lies under <root>/userdata/tarvelle/nats
# (the server adds "jetstream" below it); the PID file and the server's log are
# <root>/run/tarvelle/nats-server.pid and .log. Every wait is bounded.
set -euo pipefail

cmd=${1:-}
[ $# -gt 0 ] && shift
root=${TARVELLE_ROOT:-}
port=${NATS_PORT:-4222}
addr=${NATS_ADDR:-127.0.0.1}
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    *) echo "nats.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
root=${root%/}
case "$port" in (''|*[!0-9]*) echo "nats.sh: bad port: $port" >&2; exit 2 ;; esac

store="$root/userdata/tarvelle/nats"
rundir="$root/run/tarvelle"
pidfile="$rundir/nats-server.pid"
logfile="$rundir/nats-server.log"

find_server() {
  local p
  for p in nats-server /usr/sbin/nats-server /usr/bin/nats-server; do
    if command -v "$p" >/dev/null 2>&1; then command -v "$p"; return 0; fi
  done
  echo "nats.sh: nats-server is not installed (scripts/packages/bus.txt)" >&2
  return 1
}

# running_pid prints the PID of the server started here when it still runs.
running_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile" 2>/dev/null || true)
  case "$pid" in (''|*[!0-9]*) return 1 ;; esac
  [ -r "/proc/$pid/comm" ] || return 1
  [ "$(cat "/proc/$pid/comm")" = "nats-server" ] || return 1
  alive "$pid" || return 1
  echo "$pid"
}

# alive succeeds while the process exists and is not a zombie waiting to be reaped.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

# answers succeeds when a client connection on the port gets the server's INFO line.
answers() {
  local line=""
  local host=$addr
  [ "$host" = "0.0.0.0" ] && host=127.0.0.1
  exec 3<>"/dev/tcp/$host/$port" 2>/dev/null || return 1
  IFS= read -r -t 1 line <&3 || true
  exec 3<&- 3>&-
  case "$line" in (INFO*) return 0 ;; esac
  return 1
}

start() {
  if pid=$(running_pid); then
    echo "nats.sh: already running (pid $pid)"
    return 0
  fi
  local server
  server=$(find_server)
  mkdir -p "$store" "$rundir"
  setsid "$server" -js -a "$addr" -p "$port" -sd "$store" >"$logfile" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$pidfile"
  local i
  for i in $(seq 1 200); do   # 200 x 50 ms = 10 s
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "nats.sh: nats-server exited at start; its log:" >&2
      tail -n 20 "$logfile" >&2 || true
      rm -f "$pidfile"
      return 1
    fi
    if grep -q 'Server is ready' "$logfile" 2>/dev/null && answers; then
      return 0
    fi
    sleep 0.05
  done
  echo "nats.sh: nats-server did not answer on $addr:$port within 10 s" >&2
  kill "$pid" 2>/dev/null || true
  rm -f "$pidfile"
  return 1
}

stop() {
  local pid
  if ! pid=$(running_pid); then
    rm -f "$pidfile"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local i
  # JetStream writes its state out at a graceful stop: give it up to 10 s, then KILL.
  for i in $(seq 1 200); do
    alive "$pid" || break
    sleep 0.05
  done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    for i in $(seq 1 40); do
      alive "$pid" || break
      sleep 0.05
    done
  fi
  rm -f "$pidfile"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  status) running_pid >/dev/null ;;
  *) echo "usage: nats.sh start|stop|status [--root DIR] [--port N]" >&2; exit 2 ;;
esac
