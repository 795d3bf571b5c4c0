# Sourced by the script tests: a copy of the checkout in a temporary folder (its sources, with
# build/ pointing at the build under test), so ./run.sh there makes its own var/ and the
# checkout's var/ is never touched; and free loopback ports.
#   sandbox_create SOURCE_DIR BUILD_DIR   sets SANDBOX (the copy's root) and SANDBOX_WORK
#   free_port                             prints a loopback port nobody listens on
#   first_move LOG COMMAND...             the first move onto a free port, retried on another
#   sandbox_listens PORT MARK             true while a process of this sandbox listens on PORT
#   wait_listening PGID PORT...           until the process group PGID itself listens on every
#                                         PORT; false when its leader ends first
#   sandbox_start_run LOG                 ./run.sh of the copy on free ports (others when one was
#                                         taken meanwhile), in the background; sets RUN_PID and
#                                         http; calls the script's fail when it never answers
#   sandbox_stop_run                      stops it and waits for its end
#   sandbox_with_cluster                  for a PostgreSQL cluster of the test's own in the sandbox:
#                                         sets cluster (its folder) and pgbin; at exit stops
#                                         ./run.sh and the cluster, and removes the sandbox (the
#                                         cluster and the sandbox also when the test is killed)
#   sandbox_step_wrappers                 wrappers that count every step of scripts/use-postgresql.sh
#                                         (each rename, orgdb run, and psql, pg_dump, createdb or
#                                         pg_ctl through runuser), and fail one or stop the move
#                                         right after one; sets steps and STEP_COUNTER
#   sandbox_move_with_steps LOG [VAR=VALUE...]  the move on $cluster and $pg_port through them, in
#                                         a process group of its own; VAR is STEP_FAIL, STEP_INT
#                                         or STEP_KILL (the step's number), or STEP_AFTER_MATCH and
#                                         STEP_AFTER_CMD; STEP_COUNTER holds the
#                                         count after, STEP_COUNTER.log each step's command line
sandbox_create() {
  SANDBOX_WORK=$(mktemp -d /tmp/orgshift-sandbox-XXXXXX)
  SANDBOX="$SANDBOX_WORK/orgshift"
  mkdir "$SANDBOX"
  (cd "$1" && tar --exclude=./var --exclude=./.git --exclude='./build*' --exclude=./jar -cf - .) |
    tar -C "$SANDBOX" -xf -
  ln -s "$2" "$SANDBOX/build"
}

free_port() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../scripts/free_port.py"
}

# The first move of a test, which starts its cluster on a free port: a port that another program
# takes between the choice and the cluster's start is given up for another (the script names it
# as in use); the cluster folder that run made is started again on the new port.
first_move() {  # LOG COMMAND...: sets pg_port, then COMMAND moves, its output in LOG
  local log=$1 try
  shift
  for try in 1 2 3 4 5; do
    pg_port=$(free_port)
    "$@" && return 0
    grep -q "is in use by another program" "$log" || return 1
  done
  return 1
}

# The socket inodes listening on TCP PORT.
listening_inodes() {  # PORT
  awk -v p=":$(printf '%04X' "$1")" \
    'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' /proc/net/tcp /proc/net/tcp6
}

# True when one of PIDS holds a socket listening on TCP PORT.
pids_listen() {  # PORT PIDS...
  local inodes pid inode
  inodes=$(listening_inodes "$1")
  shift
  [ -n "$inodes" ] || return 1
  for pid in "$@"; do
    for inode in $inodes; do
      find "/proc/$pid/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
    done
  done
  return 1
}

# True when a process of the group PGID holds a socket listening on TCP PORT. A port that merely
# answers may be another test's server that took the same free port first.
group_listens() {  # PGID PORT
  # shellcheck disable=SC2046
  pids_listen "$2" $(group_members "$1")
}

# True when a process started from this sandbox (working in it, or carrying MARK, a NAME=VALUE
# of its environment) listens on TCP PORT, wherever its process group went. Once a run has
# ended its ports are free again, and any other test may take them: only a listener of ours
# means the run left something behind.
sandbox_listens() {  # PORT MARK
  local pid ours=()
  [ -n "$(listening_inodes "$1")" ] || return 1
  for pid in $(ps -u "$(id -u)" -o pid=); do
    if [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == "$SANDBOX_WORK"* ]] ||
       { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "$2"; then
      ours+=("$pid")
    fi
  done
  pids_listen "$1" ${ours[@]+"${ours[@]}"}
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

sandbox_start_run() {  # LOG
  for _ in 1 2 3; do
    http=$(free_port) ftp=$(free_port)
    (cd "$SANDBOX" && ORGSHIFT_SKIP_BUILD=1 ORGSHIFT_LISTEN="127.0.0.1:$http" FILEDROP_FTP_PORT="$ftp" \
      exec ./run.sh >"$1" 2>&1) &
    RUN_PID=$!
    wait_listening "$RUN_PID" "$http" && return 0
    wait "$RUN_PID"
    RUN_PID=""
  done
  cat "$1"
  fail "./run.sh ended before it answered"
}

sandbox_stop_run() {
  kill -TERM "$RUN_PID"
  wait "$RUN_PID"
  RUN_PID=""
}

sandbox_with_cluster() {
  cluster="$SANDBOX_WORK/pgdata"
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  trap sandbox_cluster_cleanup EXIT
  chmod 0755 "$SANDBOX_WORK"   # the postgres account reaches its cluster folder inside
  # A test killed at its time limit (SIGKILL) runs no trap: once this shell is gone, a watcher
  # of its own session stops the cluster, then ends what still works in the sandbox (a ./run.sh
  # and its servers, a move), and removes it all the same.
  setsid -f "$(dirname "${BASH_SOURCE[0]}")/../support/after-exit.sh" "$$" bash -c '
    if [ -f "$1/PG_VERSION" ]; then runuser -u postgres -- "$2/pg_ctl" -D "$1" -m fast -w stop; fi
    for pid in $(ps -e -o pid=); do
      [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == "$3"* ]] && kill -TERM "$pid" 2>/dev/null
    done
    rm -rf "$3"' sandbox-reaper "$cluster" "$pgbin" "$SANDBOX_WORK" </dev/null >/dev/null 2>&1
}

sandbox_cluster_cleanup() {
  [ -n "${RUN_PID:-}" ] && kill -TERM "$RUN_PID" 2>/dev/null && wait "$RUN_PID"
  if [ -f "$cluster/PG_VERSION" ]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$cluster" -m fast -w stop >/dev/null 2>&1
  fi
  rm -rf "$SANDBOX_WORK"
}

sandbox_step_wrappers() {
  steps="$SANDBOX_WORK/steps"
  mkdir -p "$steps/path" "$steps/build/bin"
  cat > "$steps/step" <<'EOF'
#!/bin/bash
# STEP_COUNTER: the count so far; STEP_FAIL: the step to fail; STEP_INT, STEP_KILL: the step
# after which the whole process group gets SIGINT (as a terminal sends it) or SIGKILL. Steps of
# one pipeline run at once: the count is taken under a lock.
exec 9>>"$STEP_COUNTER.lock"
flock 9
n=$(( $(cat "$STEP_COUNTER") + 1 ))
echo "$n" > "$STEP_COUNTER"
echo "$n $*" >> "$STEP_COUNTER.log"
exec 9>&-
if [ "$n" = "${STEP_FAIL:-}" ]; then
  echo "step $n ($*) failed on purpose" >&2
  exit 1
fi
"$@"
rc=$?
# STEP_AFTER_MATCH, STEP_AFTER_CMD: a command run after every step whose command line holds the
# text (another client's doing, ordered between two steps of the move).
if [ -n "${STEP_AFTER_MATCH:-}" ] && [[ "$*" == *"$STEP_AFTER_MATCH"* ]]; then
  sh -c "$STEP_AFTER_CMD"
fi
if [ "$n" = "${STEP_INT:-}" ]; then
  kill -INT 0
fi
if [ "$n" = "${STEP_KILL:-}" ]; then
  kill -KILL 0
fi
exit "$rc"
EOF
  chmod +x "$steps/step"
  local cmd
  for cmd in runuser mv; do
    printf '#!/bin/sh\nexec %q %q "$@"\n' "$steps/step" "$(command -v "$cmd")" > "$steps/path/$cmd"
    chmod +x "$steps/path/$cmd"
  done
  printf '#!/bin/sh\nexec %q %q "$@"\n' "$steps/step" "$SANDBOX/build/bin/orgdb" > "$steps/build/bin/orgdb"
  chmod +x "$steps/build/bin/orgdb"
  export STEP_COUNTER="$steps/count"
}

sandbox_move_with_steps() {  # LOG [VAR=VALUE...]
  local log=$1
  shift
  echo 0 > "$STEP_COUNTER"
  : > "$STEP_COUNTER.log"
  # SIGINT as a terminal sends it: a run started in the background without job control (nohup,
  # "&" in a script) ignores it, and an ignored signal stays ignored through every exec after.
  (cd "$SANDBOX" && env --default-signal=INT "$@" PATH="$steps/path:$PATH" BUILD_DIR="$steps/build" \
    setsid -w scripts/use-postgresql.sh --cluster-dir "$cluster" --port "$pg_port" >"$log" 2>&1)
}
