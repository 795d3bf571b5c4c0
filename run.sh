#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo database (once) and starts the organisation
# service on it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/bootstrap.sh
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

listen="${ORGSHIFT_LISTEN:-127.0.0.1:8080}"

# The folder tool's side: the cabinet service stand-in (a page of orgshift_s) and the FTP server
# over the cabinet root. Three demo cabinets: full right, files only, read only for admin.
ftp_port="${FILEDROP_FTP_PORT:-2121}"
cab="$www/asp/folder2/VB/DROPSRV"
share="$PWD/var/ftp/share"
mkdir -p "$cab" "$share/cabinet0001" "$share/cabinet0002" "$share/cabinet0003"
[ -f "$cab/CABINET.ini" ] || printf '%s\r\n' "SV_ADDRESS=$listen" SV_FOLDER=/share \
  "CABINET_ROOT=$share" MAINFORM_BACK_COLOR=F0E0D0 SERVER_LISTVIEW_COLOR=FFFFFF \
  LOCAL_LISTVIEW_COLOR=FFFFF0 > "$cab/CABINET.ini"
[ -f "$cab/cabinet.dat" ] || ( umask 077; printf '%s\n' \
  "$(printf 'CABINET\t0001\t総務課の共有書庫\t/share')" "$(printf 'RIGHT\t0001\t*\tZ')" \
  "$(printf 'CABINET\t0002\t企画課の資料\t/share')" "$(printf 'RIGHT\t0002\t*\tW')" \
  "$(printf 'CABINET\t0003\t全庁のお知らせ\t/share')" "$(printf 'RIGHT\t0003\t*\tR')" \
  > "$cab/cabinet.dat" )
/usr/bin/python3 tests/support/ftpserver.py --root "$PWD/var/ftp" --port "$ftp_port" --quiet &
ftp_pid=$!
trap 'kill $ftp_pid 2>/dev/null' EXIT

cat <<MSG
organisation service: http://$listen/asp/orgshift/Server/SHIFTSRV.ASP
log in:  curl -c var/cookies -d USER_ID=admin --data-urlencode "PASSWORD=\$ORG_DEMO_ADMIN_PASSWORD" http://$listen/login
read:    curl -b var/cookies 'http://$listen/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=101&DBFlg=0' | iconv -f CP932 -t UTF-8
folder tool: $BUILD_DIR/bin/filedrop --ftp-port $ftp_port http://$listen/asp/folder2/filedrop.vbd
             (FTP server on 127.0.0.1:$ftp_port over var/ftp)
MSG
"$BUILD_DIR/bin/orgshift_s" --root "$www" --listen "$listen"
