#!/usr/bin/env bash
# The lease client against the lab cluster's real API server: take, renew,
# give back, expiry and take-over (tests/k8sops/leases_itest.cc), and the
# upgrade budget of three monitors started at once (at most N at a time, a
# killed holder's slot taken over, the pause switch;
# tests/monitor/upgradebudget_itest.cc), in a namespace of the run's own that
# it removes again. Lease durations of a few seconds: the run takes seconds
# once the cluster is up.
#   lab/leases-cluster.sh <build-dir>
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
. "$here/lib.sh"

cluster_session dockerd registry cluster

NS=qv-lease-itest
kc delete namespace "$NS" --ignore-not-found --wait=true --timeout=120s >/dev/null 2>&1
kc create namespace "$NS" >/dev/null || { echo "FAIL - namespace $NS"; exit 1; }
trap 'kc delete namespace "$NS" --ignore-not-found --wait=false >/dev/null 2>&1' EXIT

export QVLAB_KUBECONFIG QVLAB_LEASE_NS=$NS
status=0
"$build/tests/itest_k8sops" --gtest_filter='LeasesOnTheClusterAPI.*' || status=1
"$build/tests/itest_monitor" --gtest_filter='BudgetOnTheClusterAPI.*' || status=1
exit $status
