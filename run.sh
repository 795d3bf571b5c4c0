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
cat <<MSG
organisation service: http://$listen/asp/orgshift/Server/SHIFTSRV.ASP
log in:  curl -c var/cookies -d USER_ID=admin --data-urlencode "PASSWORD=\$ORG_DEMO_ADMIN_PASSWORD" http://$listen/login
read:    curl -b var/cookies 'http://$listen/asp/orgshift/Server/SHIFTSRV.ASP?ReqNo=101&DBFlg=0' | iconv -f CP932 -t UTF-8
MSG
exec "$BUILD_DIR/bin/orgshift_s" --root "$www" --listen "$listen"
