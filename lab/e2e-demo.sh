#!/usr/bin/env bash
# The README's demo as an end-to-end test: it must end with the product
# installed, the service active and /health 200; its monitor and fake API
# server are removed afterwards (the rest of the lab stays for other tests).
#   lab/e2e-demo.sh <build-dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
QV_DEMO_BUILD=$build "$here/../scripts/demo.sh"
status=$?
. "$here/lib.sh"
dk rm -f qvlab-demo-mon >/dev/null 2>&1
"$here/k8s-api.sh" down
exit $status
