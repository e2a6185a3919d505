# Shared by the benchmark scripts: `bench_work NAME` makes the run's folder $work under
# /tmp (0755: nginx's workers read it as an unprivileged user), starts the list $pids of
# the daemons the script starts (`... & pids+=($!)`), and at exit ends them and removes
# the folder; `port` prints a free loopback port and `wait_port PORT` waits (up to 5 s)
# until something listens on it.
bench_work() {
  work=$(mktemp -d "/tmp/bench-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open"; exit 1
}
