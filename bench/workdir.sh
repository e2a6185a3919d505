# Shared by the benchmark scripts: `bench_work NAME` makes the run's folder $work under
# /tmp (0755: nginx's workers read it as an unprivileged user), starts the list $pids of
# the daemons the script starts (`... & pids+=($!)`), and at exit ends them and removes
# the folder; `port` prints a free loopback port and `wait_port PORT` waits (up to 5 s)
# until something listens on it; `nginx_conf_head DIR WORKERS` prints the start of an nginx
# configuration whose files stay in DIR, up to the open http block; `nginx_os_proxy_conf DIR
# WORKERS LISTEN OS` prints a whole one that forwards /os/ from 127.0.0.1:LISTEN to the OS
# stand-in on port OS over kept connections; `cpu_of PID...` prints the user and system
# CPU ticks those processes used so far.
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
nginx_conf_head() {
  cat <<EOF
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
EOF
}
nginx_os_proxy_conf() {
  nginx_conf_head "$1" "$2"
  cat <<EOF
  upstream osup { server 127.0.0.1:$4; keepalive 256; }
  server {
    listen 127.0.0.1:$3;
    location /os/ { proxy_pass http://osup; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
EOF
}
cpu_of() {
  local u=0 s=0 p a b
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # Fields after the command name, which ends with ")": utime and stime are 12 and 13.
    read -r a b < <(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12, $13}')
    u=$((u + a)) s=$((s + b))
  done
  echo "$u $s"
}
