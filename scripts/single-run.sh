#!/usr/bin/env bash
# Sourced by run.sh first, in the checkout's root, with listen (ADDR:PORT of the organisation
# service) and ftp_port set. One run serves one checkout: two would share var/ (the demo's
# database, settings and cabinets) and build in one build folder at once. A run holds the lock
# of var/run.lock (flock) from here until it exits, so of two run.sh started at the same moment
# exactly one passes; var/run.pid names the run that holds it. When another run.sh of this
# checkout holds the lock, or when a port run.sh would listen on answers already, this says so
# and exits 1, before anything is built or started. Otherwise it writes var/run.pid and removes
# it again when run.sh exits.
#   run_lock_fd             the descriptor that holds the lock: close it for the programs run.sh
#                           starts ({run_lock_fd}>&-), so that a server left behind by a killed
#                           run.sh does not hold the checkout
#   run_pid_forget          removes var/run.pid when it is still this run's (exit traps)
#   port_answers HOST PORT  true when something accepts a connection there
#   service_host, service_port  the parts of listen (an unspecified address as loopback)

run_pid_file="$PWD/var/run.pid"

# The address is one of this machine's (run.sh listens there), so a connection is answered or
# refused at once.
port_answers() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# The pid in var/run.pid when that process is a run.sh of this checkout that still runs; nothing
# otherwise (the holder of the lock may not have written it yet, and a file left by a run that
# was killed may name a process that has ended, or another program that got the same pid since).
run_pid_running() {
  local pid
  pid="$(head -n 1 "$run_pid_file" 2>/dev/null)" || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != $$ ] || return 0
  [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(pwd -P)" ] || return 0
  tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -q 'run\.sh' || return 0
  echo "$pid"
}

run_pid_forget() {
  if [ "$(head -n 1 "$run_pid_file" 2>/dev/null)" = "$$" ]; then rm -f "$run_pid_file"; fi
}

service_port="${listen##*:}"
service_host="${listen%:*}"
service_host="${service_host#[}"
service_host="${service_host%]}"
if [ "$service_host" = "$listen" ] || ! [[ "$service_port" =~ ^[0-9]+$ ]] ||
   ! [[ "$ftp_port" =~ ^[0-9]+$ ]]; then
  echo "run.sh: ORGSHIFT_LISTEN must be ADDR:PORT (it is \"$listen\") and FILEDROP_FTP_PORT a port" \
    "number (it is \"$ftp_port\")" >&2
  exit 1
fi
# An unspecified address listens on loopback too; that is where a holder would answer.
case "$service_host" in
  ""|0.0.0.0) service_host=127.0.0.1 ;;
  ::) service_host=::1 ;;
esac

# The lock file is never removed: a run that removed it could let a third run lock a new file
# while a second still holds the old one.
mkdir -p var
exec {run_lock_fd}>>var/run.lock
locked=0
flock -n "$run_lock_fd" && locked=1

taken=()
port_answers "$service_host" "$service_port" && taken+=("$listen")
port_answers 127.0.0.1 "$ftp_port" && taken+=("FTP port $ftp_port")
if [ "$locked" = 0 ]; then
  other="$(run_pid_running)"
  if ((${#taken[@]})); then
    held="holds ${taken[0]}${taken[1]:+ and ${taken[1]}}"
  else
    held="is still starting or serves other ports"
  fi
  echo "run.sh: another ./run.sh of this checkout is running${other:+ (pid $other)} and $held." >&2
  echo "        Use that one, or stop it first: Ctrl-C in its terminal, or kill -TERM" \
    "${other:-<pid>}" >&2
  exit 1
fi
if ((${#taken[@]})); then
  for t in "${taken[@]}"; do
    echo "run.sh: $t is in use by another program." >&2
  done
  echo "        Stop that program, or choose free ports: ORGSHIFT_LISTEN=127.0.0.1:PORT and" \
    "FILEDROP_FTP_PORT=PORT (export them in the terminal of the examples too)" >&2
  exit 1
fi
unset taken other held t locked

echo "$$" > "$run_pid_file"
trap run_pid_forget EXIT
