# Shared pieces of the whole-process benchmark scripts (bench/e2e, bench/wan,
# scripts/soak): a temp dir, processes started and stopped by PID, ports,
# the origin (nginx + upload sink), the tunnel server and client, and
# /proc readings. Source it; it sets an EXIT trap.

VT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VT_BUILD=${VT_BUILD:-$VT_ROOT/build-bench}
VT_TOKEN=vt_benchBENCHbenchBENCHbenchBENCH0123
CLK_TCK=$(getconf CLK_TCK)

TMP=$(mktemp -d /tmp/vt-bench.XXXXXX)
declare -a PIDS=()
declare -a CLEANUP_CMDS=()

cleanup() {
  local i pid all=()
  # Descendants too: sshd's per-connection processes would outlive their
  # listener when the peer vanished with a deleted namespace.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do all+=($(tree_pids "${PIDS[i]}")); done
  for pid in "${all[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${all[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ((i = ${#CLEANUP_CMDS[@]} - 1; i >= 0; i--)); do eval "${CLEANUP_CMDS[i]}" || true; done
  if [ "${KEEP_TMP:-0}" = 1 ]; then echo "kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "error: $*" >&2; exit 1; }
log() { echo "# $*" >&2; }

# spawn NAME CMD... : starts CMD in the background, output in $TMP/NAME.log;
# the PID is recorded for the exit trap and stored in the variable NAME_pid.
spawn() {
  local name=$1; shift
  "$@" >"$TMP/$name.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  printf -v "${name//-/_}_pid" '%s' "$pid"
}

# stop PID: TERM, then KILL after 3 s; forgets the PID.
stop() {
  local pid=$1 i
  for i in "${!PIDS[@]}"; do [ "${PIDS[i]}" = "$pid" ] && unset 'PIDS[i]'; done
  PIDS=("${PIDS[@]}")
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_port PORT [SECONDS] [NETNS]
wait_port() {
  local port=$1 secs=${2:-10} ns=${3:-} i
  for ((i = 0; i < secs * 20; i++)); do
    if [ -n "$ns" ]; then
      ip netns exec "$ns" ss -Hltn "sport = :$port" | grep -q . && return 0
    else
      ss -Hltn "sport = :$port" | grep -q . && return 0
    fi
    sleep 0.05
  done
  return 1
}

# wait_log FILE REGEX [SECONDS]
wait_log() {
  local f=$1 re=$2 secs=${3:-15} i
  for ((i = 0; i < secs * 20; i++)); do
    grep -qE "$re" "$f" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

need_tools() {
  local missing=() t
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] || missing+=("$t"); done
  if [ ${#missing[@]} -gt 0 ]; then
    log "missing ${missing[*]}; running scripts/setup"
    bash "$VT_ROOT/scripts/setup" >&2
  fi
}

# Compiles a helper from bench/lib into $TMP.
build_helper() {
  local name=$1
  [ -x "$TMP/$name" ] || g++ -O2 -std=c++20 -pthread -o "$TMP/$name" "$VT_ROOT/bench/lib/$name.cpp"
}

build_binaries() {
  if [ "${VT_NO_BUILD:-0}" != 1 ]; then
    if [ ! -f "$VT_BUILD/build.ninja" ]; then
      cmake -S "$VT_ROOT" -B "$VT_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    ninja -C "$VT_BUILD" -j2 vorn-tunnel vorn-tunnel-server >&2
  fi
  [ -x "$VT_BUILD/vorn-tunnel" ] && [ -x "$VT_BUILD/vorn-tunnel-server" ] || die "binaries missing in $VT_BUILD"
}

# make_files MIB : $TMP/www/big (random), $TMP/www/small (100 bytes).
make_files() {
  mkdir -p "$TMP/www"
  head -c "$(($1 * 1048576))" /dev/urandom >"$TMP/www/big"
  head -c 100 /dev/urandom | base64 -w0 | head -c 100 >"$TMP/www/small"
}

# start_origin [NETNS] : nginx serving $TMP/www, /upload proxied unbuffered to
# the sink, which reads every body byte before it answers. Sets ORIGIN_PORT.
start_origin() {
  local ns=${1:-} pre=()
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  build_helper sink
  SINK_PORT=$(free_port)
  ORIGIN_PORT=$(free_port)
  spawn sink "${pre[@]}" "$TMP/sink" "$SINK_PORT"
  mkdir -p "$TMP/nginx"
  cat >"$TMP/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  default_type application/octet-stream;
  upstream sink { server 127.0.0.1:$SINK_PORT; keepalive 16; }
  server {
    listen 127.0.0.1:$ORIGIN_PORT;
    root $TMP/www;
    location /upload {
      client_max_body_size 0;
      client_body_buffer_size 1m;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_pass http://sink;
    }
  }
}
EOF
  spawn nginx "${pre[@]}" nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx"
  wait_port "$ORIGIN_PORT" 10 "$ns" || die "nginx did not start: $(cat "$TMP/nginx.log" "$TMP/nginx/error.log" 2>/dev/null)"
  wait_port "$SINK_PORT" 10 "$ns" || die "sink did not start"
}

# A self-signed certificate for localhost and 127.0.0.1 (and extra IPs).
make_cert() {
  local sans="DNS:localhost,IP:127.0.0.1" ip
  for ip in "$@"; do sans+=",IP:$ip"; done
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=$sans" -keyout "$TMP/tls.key" -out "$TMP/tls.crt" 2>/dev/null
}

# The binaries come from $VT_BIN when set (another build to compare), else
# from $VT_BUILD.
# start_vt_server NAME LISTEN [NETNS] [extra flags...] : sets NAME_pid.
start_vt_server() {
  local name=$1 listen=$2 ns=${3:-} pre=()
  shift 3 || shift $#
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  spawn "$name" env VORN_TUNNEL_SERVER_TOKENS=$VT_TOKEN "${pre[@]}" \
    "${VT_BIN:-$VT_BUILD}/vorn-tunnel-server" --listen "$listen" --domain localhost "$@"
  wait_port "${listen##*:}" 10 "$ns" || die "$name did not start: $(cat "$TMP/$name.log")"
}

# start_vt_client NAME TUNNEL_NAME SERVER_URL LOCAL_PORT [NETNS] [env...] :
# waits for the Forwarding line; sets NAME_pid.
start_vt_client() {
  local name=$1 tname=$2 url=$3 port=$4 ns=${5:-} pre=()
  shift 5 || shift $#
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  mkdir -p "$TMP/home-$name"
  spawn "$name" env HOME="$TMP/home-$name" "$@" "${pre[@]}" \
    "${VT_BIN:-$VT_BUILD}/vorn-tunnel" http "$port" --server "$url" --token "$VT_TOKEN" --name "$tname"
  wait_log "$TMP/$name.log" 'Forwarding' 20 || die "$name did not register: $(cat "$TMP/$name.log")"
}

# sshd on 127.0.0.1:PORT (or a given address) with its own host key and an
# authorized key for the current user. Sets SSHD_PORT, sshd_pid, SSH_KEY.
start_sshd() {
  local addr=${1:-127.0.0.1} ns=${2:-} pre=()
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  mkdir -p "$TMP/ssh"
  ssh-keygen -q -t ed25519 -N '' -f "$TMP/ssh/host_key" </dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$TMP/ssh/user_key" </dev/null
  cp "$TMP/ssh/user_key.pub" "$TMP/ssh/authorized_keys"
  chmod 600 "$TMP/ssh/authorized_keys"
  SSH_KEY=$TMP/ssh/user_key
  SSHD_PORT=$(free_port)
  cat >"$TMP/ssh/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress $addr
HostKey $TMP/ssh/host_key
PidFile $TMP/ssh/sshd.pid
AuthorizedKeysFile $TMP/ssh/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowTcpForwarding yes
GatewayPorts no
X11Forwarding no
PrintMotd no
ClientAliveInterval 5
ClientAliveCountMax 3
LogLevel ERROR
EOF
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p /run/sshd && chmod 755 /run/sshd
    CLEANUP_CMDS+=("rmdir /run/sshd 2>/dev/null")
  fi
  spawn sshd "${pre[@]}" /usr/sbin/sshd -D -e -f "$TMP/ssh/sshd_config"
  wait_port "$SSHD_PORT" 10 "$ns" || die "sshd did not start: $(cat "$TMP/sshd.log")"
}

# start_ssh_r NAME REMOTE_PORT LOCAL_PORT SSHD_ADDR [NETNS] [ssh options...]
start_ssh_r() {
  local name=$1 rport=$2 lport=$3 addr=$4 ns=${5:-} pre=()
  shift 5 || shift $#
  [ -n "$ns" ] && pre=(ip netns exec "$ns")
  spawn "$name" "${pre[@]}" ssh -N -T -i "$SSH_KEY" -p "$SSHD_PORT" \
    -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -o Compression=no -o LogLevel=ERROR "$@" \
    -R "127.0.0.1:$rport:127.0.0.1:$lport" "$(id -un)@$addr"
}

# /proc readings. tree_pids PID: the process and its live descendants.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { kids[$2] = kids[$2] " " $1 }
    END { q[0] = root; n = 1; for (i = 0; i < n; i++) { print q[i]; m = split(kids[q[i]], k, " ");
          for (j = 1; j <= m; j++) q[n++] = k[j] } }'
}
# cpu_ticks PID: CPU ticks of the process tree, reaped children included.
cpu_ticks() {
  local p total=0 t
  for p in $(tree_pids "$1"); do
    t=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 + $14 + $15 }') || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
# hwm_kib PID: the largest VmHWM in the process tree, KiB.
hwm_kib() {
  local p max=0 v
  for p in $(tree_pids "$1"); do
    v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status" 2>/dev/null) || v=0
    [ "${v:-0}" -gt "$max" ] && max=$v
  done
  echo "$max"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
