#!/usr/bin/env bash
# Renders the plain manifest deploy/qv-oci-mon.yaml from the kustomize base
# deploy/base, for those who apply a file rather than a directory.
#   render-manifest.sh           write deploy/qv-oci-mon.yaml
#   render-manifest.sh --check   exit 1 (with the difference) when the file is
#                                not what the base renders to
#   render-manifest.sh --tag <tag>  name the monitor image's <tag> in the base
#                                (deploy/base/kustomization.yaml), then write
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
  --tag)
    tag=${2:?"--tag <tag>"}
    # A Docker tag: letters, digits, "_", "." and "-", 128 at most.
    [[ $tag =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$ ]] || { echo "not an image tag: $tag" >&2; exit 2; }
    kust=$top/deploy/base/kustomization.yaml
    grep -q '^    newTag: ' "$kust" || { echo "no newTag in $kust" >&2; exit 1; }
    sed -i "s|^    newTag: .*|    newTag: $tag|" "$kust"
    exec "$0" ;;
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
  *) sed -n '2,11p' "$0" >&2; exit 2 ;;
esac
