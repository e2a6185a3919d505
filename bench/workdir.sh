# Shared by the benchmark scripts: `bench_work NAME` makes the run's folder $work under
# /tmp (0755: nginx's workers read it as an unprivileged user), starts the list $pids of
# the daemons the script starts (`... & pids+=($!)`), and at exit ends them and removes
# the folder; `port` prints a free loopback port.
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
