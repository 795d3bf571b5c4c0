# Sourced by the script tests: a copy of the checkout in a temporary folder (its sources, with
# build/ pointing at the build under test), so ./run.sh there makes its own var/ and the
# checkout's var/ is never touched; and free loopback ports.
#   sandbox_create SOURCE_DIR BUILD_DIR   sets SANDBOX (the copy's root) and SANDBOX_WORK
#   free_port                             prints a loopback port nobody listens on
#   port_answers PORT                     true once something accepts connections there
#   wait_listening PGID PORT...           until the process group PGID itself listens on every
#                                         PORT; false when its leader ends first
sandbox_create() {
  SANDBOX_WORK=$(mktemp -d /tmp/orgshift-sandbox-XXXXXX)
  SANDBOX="$SANDBOX_WORK/orgshift"
  mkdir "$SANDBOX"
  (cd "$1" && tar --exclude=./var --exclude=./.git --exclude='./build*' --exclude=./jar -cf - .) |
    tar -C "$SANDBOX" -xf -
  ln -s "$2" "$SANDBOX/build"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# True when a process of the group PGID holds a socket listening on TCP PORT. A port that merely
# answers may be another test's server that took the same free port first.
group_listens() {  # PGID PORT
  local inodes pid inode
  inodes=$(awk -v p=":$(printf '%04X' "$2")" \
    'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' /proc/net/tcp /proc/net/tcp6)
  [ -n "$inodes" ] || return 1
  for pid in $(group_members "$1"); do
    for inode in $inodes; do
      find "/proc/$pid/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
    done
  done
  return 1
}

wait_listening() {  # PGID PORT...
  local pgid=$1 port
  shift
  # The leader has ended once it is gone or a zombie that waits for our wait.
  while [[ "$(ps -o stat= -p "$pgid" 2>/dev/null)" == [^Z]* ]]; do
    for port in "$@"; do
      group_listens "$pgid" "$port" || { sleep 0.05; continue 2; }
    done
    return 0
  done
  return 1
}

# PIDS of the process group PGID that still run. A zombie has ended: it only waits to be
# reaped, which for an orphan the system's init may do late.
group_members() {
  ps -e -o pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ { print $1 }'
}
