#!/usr/bin/env bash
# A private image registry on 127.0.0.1 with TLS from a test CA and htpasswd
# authentication, beside the lab's plain registry, for the credential paths.
#   registry-tls.sh up     start (idempotent; never restarts a running one)
#   registry-tls.sh down   stop it
#   registry-tls.sh env    print its address, CA file, user and password file
# State lives under $QVLAB_DIR/regtls (default /tmp/qvlab/regtls); the port is
# $QVLAB_REGTLS_PORT (default 5443). The password is made at random on the
# first start and kept in a file readable by root only.
set -euo pipefail

say_as=registry-tls
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
DIR=$LAB/regtls
PORT=${QVLAB_REGTLS_PORT:-5443}
ADDR=127.0.0.1:$PORT
USER_NAME=qvtest
CERTS_D=/etc/docker/certs.d/$ADDR

make_ca() {
  [ -f "$DIR/ca.crt" ] && [ -f "$DIR/server.crt" ] && return 0
  say "making a test CA and a server certificate for $ADDR"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=qvlab test CA" \
    -keyout "$DIR/ca.key" -out "$DIR/ca.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$DIR/server.key" -out "$DIR/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$DIR/server.ext"
  openssl x509 -req -in "$DIR/server.csr" -CA "$DIR/ca.crt" -CAkey "$DIR/ca.key" -CAcreateserial \
    -days 30 -extfile "$DIR/server.ext" -out "$DIR/server.crt" 2>/dev/null
  chmod 600 "$DIR/ca.key" "$DIR/server.key"
}

make_auth() {
  [ -s "$DIR/password" ] && [ -s "$DIR/htpasswd" ] && return 0
  (umask 077; openssl rand -hex 16 > "$DIR/password")
  # The registry takes bcrypt entries only; glibc's crypt makes them.
  QV_PW_FILE="$DIR/password" /usr/bin/python3 -W ignore -c '
import crypt, os
pw = open(os.environ["QV_PW_FILE"]).read().strip()
print("'"$USER_NAME"':" + crypt.crypt(pw, crypt.mksalt(crypt.METHOD_BLOWFISH)))
' > "$DIR/htpasswd"
  chmod 600 "$DIR/htpasswd"
}

up() {
  if alive "$DIR/registry.pid"; then return 0; fi
  say "starting the TLS registry on $ADDR"
  mkdir -p "$DIR/data"
  make_ca
  make_auth
  cat > "$DIR/config.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  cache:
    blobdescriptor: inmemory
  filesystem:
    rootdirectory: $DIR/data
  delete:
    enabled: true
auth:
  htpasswd:
    realm: qvlab
    path: $DIR/htpasswd
http:
  addr: $ADDR
  tls:
    certificate: $DIR/server.crt
    key: $DIR/server.key
YML
  # Docker trusts a registry's CA from this directory (read on each connection).
  mkdir -p "$CERTS_D"
  install -m 0644 "$DIR/ca.crt" "$CERTS_D/ca.crt"
  setsid nohup docker-registry serve "$DIR/config.yml" > "$DIR/registry.log" 2>&1 < /dev/null &
  echo $! > "$DIR/registry.pid"
  wait_for 30 sh -c "curl -s -o /dev/null -w '%{http_code}' --cacert '$DIR/ca.crt' https://$ADDR/v2/ | grep -q 401" \
    || { tail -20 "$DIR/registry.log" >&2; return 1; }
}

down() {
  if alive "$DIR/registry.pid"; then
    kill "$(cat "$DIR/registry.pid")"
    rm -f "$DIR/registry.pid"
  fi
}

env_vars() {
  echo "QVLAB_REGTLS=$ADDR"
  echo "QVLAB_REGTLS_CA=$DIR/ca.crt"
  echo "QVLAB_REGTLS_USER=$USER_NAME"
  echo "QVLAB_REGTLS_PASSWORD_FILE=$DIR/password"
  echo "QVLAB_REGTLS_DATA=$DIR/data"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  env) env_vars ;;
  *) echo "usage: $0 up | down | env" >&2; exit 2 ;;
esac
