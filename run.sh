#!/usr/bin/env bash
# Installs what is missing, builds what it runs, creates the demo database (once) and starts the
# organisation service on it, with the FTP server of the folder tool beside it.
#   ORGSHIFT_LISTEN     address and port of the organisation service (127.0.0.1:8080)
#   FILEDROP_FTP_PORT   port of the FTP server (2121)
#   ORGSHIFT_SKIP_BUILD=1  start what an earlier build left (scripts and tests that built already)
# Ctrl-C, SIGTERM and SIGHUP stop both servers; run.sh then exits non-zero. It also stops, with
# an error, when either server cannot start. One run serves one checkout: a second run.sh, or a
# port that another program holds, is refused before anything is built or started.
set -euo pipefail
cd "$(dirname "$0")"
listen="${ORGSHIFT_LISTEN:-127.0.0.1:8080}"
ftp_port="${FILEDROP_FTP_PORT:-2121}"
source scripts/single-run.sh
# The programs run.sh and the README's examples start; ./test.sh builds everything.
BUILD_TARGETS=(orgshift_s orgdb standin_adduser standin_addalias mailproxy orgchart filedrop
  qelta00 qelta02 qelta03 qelta04 qelta05 qelta06 qelta07 bramo00 bramo01 bramo02
  sulvo01 sulvo02 sulvo03 pirnex00 jorvi01 jorvi02 jorvi03 jorvi04
  wendra01 wendra02 wendra03 wendra04 batchlock)
if [ "${ORGSHIFT_SKIP_BUILD:-0}" = 1 ]; then
  BUILD_DIR="${BUILD_DIR:-$PWD/build}"
else
  # The first build takes minutes; later ones build only what changed.
  [ -f "${BUILD_DIR:-$PWD/build}/build.ninja" ] ||
    echo "run.sh: building the programs; the first build takes a few minutes (about 4 with 3 cores free)"
  source scripts/bootstrap.sh
fi
source scripts/demo.sh

# The service's document root: the host page's folder holds its settings files; the mail folder
# holds the stand-ins of the mail server's tools and its (empty) mailing lists.
www="$PWD/var/www"
page="$www/asp/orgshift/Server"
mail="$PWD/var/mail"
mkdir -p "$page" "$mail/Lists"
for tool in adduser.exe addalias.exe; do
  ln -sf "$BUILD_DIR/bin/$tool" "$mail/$tool"
done
[ -f "$page/SHIFTSRV.ini" ] || printf '%s\r\n' \
  LOCAL_DB_DSN=orgshift_demo MAINFORM_BACK_COLOR=FFFFFF JNJI_MODE=1 DAIRI_ONESELFFLG=1 \
  ML_MODE=1 ML_USEFLG=1 ML_ADDUSEFLG=0 ML_ISLOCAL=1 ML_SERVER=mail.example.jp \
  ML_SERVERIP=127.0.0.1 ML_EXEPROXY_PORT=5050 "ML_FOLDER=$mail" \
  ML_READ_ATTACH_PATH=attach/read ML_SEND_ATTACH_PATH=attach/send ML_SAVE_ATTACH_PATH=attach/save \
  > "$page/SHIFTSRV.ini"
[ -f "$page/DROPSRV.ini" ] || printf '%s\r\n' \
  LOCAL_DB_DSN=orgshift_demo SV_ADDRESS=127.0.0.1 SV_FOLDER=/cabinet MAINFORM_BACK_COLOR=FFFFFF \
  SERVER_LISTVIEW_COLOR=FFFFFF LOCAL_LISTVIEW_COLOR=FFFFFF > "$page/DROPSRV.ini"
[ -f "$www/menuinfo.txt" ] || printf '%s\n' '01,スケジュール' '02,施設予約' '03,掲示板' '07,メール' \
  '21,回覧板' '23,Webメール' '52,システム管理,0' > "$www/menuinfo.txt"

# The folder tool's side: the cabinet service stand-in (a page of orgshift_s) and the FTP server
# over the cabinet root. Three demo cabinets: full right, files only, read only for admin; their
# first files come from scripts/demo-cabinets (once: what a user changes there stays).
cab="$www/asp/folder2/VB/DROPSRV"
share="$PWD/var/ftp/share"
if [ ! -d "$share" ]; then
  mkdir -p "$share"
  cp -R scripts/demo-cabinets/. "$share/"
fi
mkdir -p "$cab" "$share/cabinet0001" "$share/cabinet0002" "$share/cabinet0003"
[ -f "$cab/CABINET.ini" ] || printf '%s\r\n' "SV_ADDRESS=$listen" SV_FOLDER=/share \
  "CABINET_ROOT=$share" MAINFORM_BACK_COLOR=F0E0D0 SERVER_LISTVIEW_COLOR=FFFFFF \
  LOCAL_LISTVIEW_COLOR=FFFFF0 > "$cab/CABINET.ini"
# The service names this address to the folder tool for all it asks later: this run's, also
# when ORGSHIFT_LISTEN changed since the file was written.
sed -i "s|^SV_ADDRESS=.*|SV_ADDRESS=$listen\r|" "$cab/CABINET.ini"
[ -f "$cab/cabinet.dat" ] || ( umask 077; printf '%s\n' \
  "$(printf 'CABINET\t0001\t総務課の共有書庫\t/share')" "$(printf 'RIGHT\t0001\t*\tZ')" \
  "$(printf 'CABINET\t0002\t企画課の資料\t/share')" "$(printf 'RIGHT\t0002\t*\tW')" \
  "$(printf 'CABINET\t0003\t全庁のお知らせ\t/share')" "$(printf 'RIGHT\t0003\t*\tR')" \
  > "$cab/cabinet.dat" )

# Every server started here is stopped on the way out, whatever ends run.sh. (Started in the
# background, they ignore Ctrl-C themselves: the traps pass each signal on as SIGTERM.) They do
# not hold this run's lock (single-run.sh): it goes with run.sh.
pids=()
stop_servers() {
  trap - INT TERM HUP EXIT
  ((${#pids[@]})) && kill -TERM "${pids[@]}" 2>/dev/null
  wait
  run_pid_forget
}
# A stop by a signal says so in one line (the servers' own ends are told where they happen).
stopped_by() {
  stop_servers
  echo "run.sh: stopped by $1; the organisation service and the FTP server have ended" >&2
}
trap 'stopped_by "Ctrl-C (SIGINT)"; exit 130' INT
trap 'stopped_by SIGTERM; exit 143' TERM
trap 'stopped_by "SIGHUP (the terminal closed)"; exit 129' HUP
trap 'stop_servers' EXIT

# The FTP server's messages go to var/ftp-server.log: its start, each session, login and
# transfer; when it cannot start (a port taken since the check, say), the last line says why,
# without Python's traceback.
ready="$PWD/var/ftp.ready"
ftp_log="$PWD/var/ftp-server.log"
rm -f "$ready"
/usr/bin/python3 tests/support/ftpserver.py --root "$PWD/var/ftp" --port "$ftp_port" \
  --ready "$ready" 2>"$ftp_log" {run_lock_fd}>&- &
ftp_pid=$!
pids+=("$ftp_pid")
# Until it listens (it writes the ready file then), or stop when it could not start.
until [ -s "$ready" ]; do
  if ! kill -0 "$ftp_pid" 2>/dev/null; then
    wait "$ftp_pid" || true
    echo "run.sh: the FTP server could not start on port $ftp_port: $(tail -n 1 "$ftp_log");" \
      "choose another port with FILEDROP_FTP_PORT=PORT ./run.sh" >&2
    exit 1
  fi
  sleep 0.1
done

"$BUILD_DIR/bin/orgshift_s" --root "$www" --listen "$listen" {run_lock_fd}>&- &
service_pid=$!
pids+=("$service_pid")
# Until it answers; when it ends first, it has said why (a port in use, a settings file).
until port_answers "$service_host" "$service_port"; do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    status=0
    wait "$service_pid" || status=$?
    echo "run.sh: the organisation service could not start on $listen (exit status $status);" \
      "its line above says why (another address and port: ORGSHIFT_LISTEN=HOST:PORT ./run.sh)" >&2
    exit 1
  fi
  sleep 0.1
done

cat <<MSG
organisation service: http://$listen/asp/orgshift/Server/SHIFTSRV.ASP
log in:  curl -s -c jar -d USER_ID=admin --data-urlencode PASSWORD@var/admin-password http://$listen/login
read:    curl -s -b jar 'http://$listen/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=101&DBFlg=0' | iconv -f CP932 -t UTF-8
folder tool: $BUILD_DIR/bin/filedrop --ftp-port $ftp_port --cookie-jar jar http://$listen/asp/folder2/filedrop.vbd
             (FTP server on 127.0.0.1:$ftp_port over var/ftp, its messages in var/ftp-server.log)
stop:    Ctrl-C (or kill -TERM $$)
MSG
# Ends when the service ends or when a signal's trap has run.
status=0
wait "$service_pid" || status=$?
echo "run.sh: the organisation service ended (exit status $status)" >&2
exit "$status"
