#!/usr/bin/env bash
# End-to-end runs of the monitor on the lab node with the real dockerd, the
# node's real systemd and the test product in two versions.
#   lab/e2e.sh <build-dir>
. "$(dirname "$0")/e2e-lib.sh"

"$here/lab.sh" up dockerd registry node prometheus >/dev/null
"$here/product/build.sh" 2.5.0 >/dev/null
"$here/product/build.sh" 2.6.0 >/dev/null

echo "== clean node"
clean_node

echo "== first install"
if run_monitor "$REG:2.5.0"; then ok "monitor reached the end of start-up"; else bad "first install start-up"; dk logs "$MON" 2>&1 | tail -30; fi
check "unit enabled" node systemctl is-enabled quvenor.service
check "service active" node systemctl is-active quvenor.service
check "initial install detected" logs_have "Detected initial install"
for _ in $(seq 1 50); do [ "$(health)" = 200 ] && break; sleep 0.2; done
[ "$(health)" = 200 ] && ok "/health 200 in ST_FINISH" || bad "/health answered $(health)"
# The lab's Prometheus scrapes the monitor every second: the install shows in
# its query API.
prom() { curl -sf -m 5 --get http://127.0.0.1:19090/api/v1/query --data-urlencode "query=$1" |
  jq -r '.data.result[0].value[1] // empty'; }
prom_is() { [ "$(prom "$1")" = "$2" ]; }
check "prometheus: one first install, successful" \
  wait_for 20 prom_is 'qv_oci_mon_installs_total{kind="first",result="success"}' 1
check "prometheus: install state ST_FINISH" wait_for 10 prom_is 'qv_oci_mon_install_state{state="ST_FINISH"}' 1
check "prometheus: build info of a docker node" wait_for 10 prom_is 'count(qv_oci_mon_build_info{runtime="docker"})' 1
check "prometheus: one image pull, successful" wait_for 10 prom_is 'qv_oci_mon_image_pulls_total{result="success"}' 1
check "prometheus: health scrapes counted" wait_for 10 prom_is 'qv_oci_mon_rest_requests_total{path="/health",code="200"} > bool 0' 1

echo "== restart with nothing to do"
run_monitor "$REG:2.5.0" || bad "second start-up"
check "runc configuration unchanged" logs_have "runC spec unchanged"
check "no restart" logs_have "Quvenor service restart not required."

echo "== upgrade to 2.6.0"
run_monitor "$REG:2.6.0" || bad "upgrade start-up"
check "digest differs" logs_have "_DIFFERENT_ than requested image's"
check "old build kept" test -d "$NODE/opt-qvn/oci/rootfs-2.5.0.ocimon.2rm/qvbin"
check "new build in place" grep -qx 2.6.0 "$NODE/opt-qvn/oci/rootfs/.qv_version"
check "service active after upgrade" node systemctl is-active quvenor.service

echo "== failing installer at the switch-over rolls back"
before=$(tree_sum)
echo "bad option" > "$NODE/etc-qvn/fail-final-install"
run_monitor "$REG:2.5.0"
for _ in $(seq 1 100); do [ "$(dk inspect -f '{{.State.Running}}' "$MON")" = "false" ] && break; sleep 0.2; done
rm -f "$NODE/etc-qvn/fail-final-install"
[ "$(dk inspect -f '{{.State.ExitCode}}' "$MON")" = 255 ] && ok "monitor exit 255" || bad "exit $(dk inspect -f '{{.State.ExitCode}}' "$MON")"
[ "$(tree_sum)" = "$before" ] && ok "old build restored byte for byte" || bad "build differs after rollback"
check "rollback logged" logs_have "ROLLBACK: Rollback completed with 0 errors"
# The service ran before the switch-over: the restored build serves again.
check "restored build started again" logs_have "Starting restored build ..."
check "service active after the rollback" node systemctl is-active quvenor.service
if dk cp "$MON":/var/cores/.alerts/alerts.log - 2>/dev/null | tar -xO | grep -q '"alert_type":112.*bad option'; then
  ok "alert 112 with the installer's message"; else bad "no alert 112 line"; fi

echo "== the failed target again: held back, the restored build keeps serving"
# Tried again it would fail again; a start must not stop the service for it.
pid_before=$(node systemctl show -p MainPID --value quvenor.service)
echo "bad option" > "$NODE/etc-qvn/fail-final-install"
run_monitor "$REG:2.5.0" || bad "start after the failed upgrade"
rm -f "$NODE/etc-qvn/fail-final-install"
check "failed target recorded" test -s "$NODE/opt-qvn/oci/failed-upgrade.json"
check "held back in the log" logs_have "Upgrade held back: upgrade to sha256:"
if logs_have "Stopping old build"; then bad "the service was stopped again"; else ok "no switch-over tried"; fi
pid_after=$(node systemctl show -p MainPID --value quvenor.service)
if [ -n "$pid_before" ] && [ "$pid_before" != 0 ] && [ "$pid_after" = "$pid_before" ]; then
  ok "service not restarted (main process $pid_after throughout): one stop of the service in total"
else
  bad "service restarted ($pid_before, then $pid_after)"
fi
if dk cp "$MON":/var/cores/.alerts/alerts.log - 2>/dev/null | tar -xO | grep -q '"alert_type":115'; then
  ok "alert 115 for the held-back target"; else bad "no alert 115 line"; fi

echo "== recover with 2.6.0"
run_monitor "$REG:2.6.0" || bad "recovery start-up"
check "service active again" node systemctl is-active quvenor.service

dk rm -f "$MON" >/dev/null 2>&1
echo "== $fails failure(s)"
[ $fails -eq 0 ]
