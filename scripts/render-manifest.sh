#!/usr/bin/env bash
# Renders the plain manifest deploy/qv-oci-mon.yaml from the kustomize base
# deploy/base, for those who apply a file rather than a directory.
#   render-manifest.sh           write deploy/qv-oci-mon.yaml
#   render-manifest.sh --check   exit 1 (with the difference) when the file is
#                                not what the base renders to
# $KUBECTL names the kubectl to render with (default: kubectl on the PATH).
# Its kustomize must read the base the same way kubectl 1.20's does; the
# file's content does not depend on which one renders it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$top/deploy/qv-oci-mon.yaml
kubectl=${KUBECTL:-kubectl}

render() {
  cat <<'HDR'
# Rendered from deploy/base by scripts/render-manifest.sh: do not edit here.
# The commented sources are deploy/base/*.yaml; apply either this file
# (kubectl apply -f deploy/qv-oci-mon.yaml) or the base
# (kubectl apply -k deploy/base).
HDR
  "$kubectl" kustomize "$top/deploy/base"
}

case "${1:-}" in
  "")
    tmp=$(mktemp "$out.XXXXXX")
    trap 'rm -f "$tmp"' EXIT
    render >"$tmp"
    chmod 0644 "$tmp"
    mv "$tmp" "$out"
    trap - EXIT ;;
  --check)
    if ! diff -u "$out" <(render); then
      echo "deploy/qv-oci-mon.yaml is not what deploy/base renders to: run scripts/render-manifest.sh" >&2
      exit 1
    fi ;;
  *) sed -n '2,9p' "$0" >&2; exit 2 ;;
esac
