#!/usr/bin/env bash
# The REST endpoint's answers as curl sees them, against a running server in
# ST_FINISH whose status callback reports healthy (bench/rest_bench --serve).
#
#   tests/servlet/rest_curl.sh http://127.0.0.1:PORT
set -euo pipefail
base=${1:?usage: rest_curl.sh BASE_URL}
fail=0
# check NAME EXPECTED_STATUS HEADER_PATTERN|- CURL_ARGS...
check() {
  local name=$1 want=$2 header=$3; shift 3
  local out; out=$(curl -s -D - -o /dev/null --noproxy '*' "$@")
  local code; code=$(head -1 <<<"$out" | awk '{print $2}')
  if [ "$code" != "$want" ]; then echo "FAIL $name: status $code, want $want"; fail=1; return; fi
  if [ "$header" != - ] && ! grep -qi -- "$header" <<<"$out"; then echo "FAIL $name: no '$header' in"; echo "$out"; fail=1; return; fi
  echo "ok   $name"
}
check "GET /health"                200 '^Server: Quvenor/OCI-monitor v' "$base/health"
check "HEAD /health"               200 '^Content-Length: 0'             -I "$base/health"
check "POST /health"               405 '^Connection: close'             -X POST "$base/health"
check "POST /health has Server"    405 '^Server: Quvenor/OCI-monitor v' -X POST "$base/health"
check "redirect /service"          301 '^Location: /service/'           "$base/service"
check "404 is the router's"        404 '^X-Content-Type-Options: nosniff' "$base/nothing"
check "GET /images/json?all=1"     405 '^Connection: close'             "$base/images/json?all=1"
check "POST create without image"  400 '^Content-Length: 28'            -X POST "$base/images/create?tag=1"
check "POST create without ?"      405 -                                -X POST "$base/images/create"
check "GET /service/start"         405 -                                "$base/service/start"
if curl -s -D - -o /dev/null --noproxy '*' "$base/service" | grep -qi '^Server:'; then
  echo "FAIL redirect carries a Server header"; fail=1
fi
exit $fail
