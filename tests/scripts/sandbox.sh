# Sourced by the script tests: a copy of the checkout in a temporary folder (its sources, with
# build/ pointing at the build under test), so ./run.sh there makes its own var/ and the
# checkout's var/ is never touched; and free loopback ports.
#   sandbox_create SOURCE_DIR BUILD_DIR   sets SANDBOX (the copy's root) and SANDBOX_WORK
#   free_port                             prints a loopback port nobody listens on
#   port_answers PORT                     true once something accepts connections there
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

# PIDS of the process group PGID that still run. A zombie has ended: it only waits to be
# reaped, which for an orphan the system's init may do late.
group_members() {
  ps -e -o pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ { print $1 }'
}
