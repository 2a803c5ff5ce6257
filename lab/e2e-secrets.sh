#!/usr/bin/env bash
# An install on the lab node with secrets planted everywhere the monitor
# takes them from: REGISTRY_PASS, REGISTRY_CONFIG with an auth entry, a
# Rancher secret file and a -userpwd option for the installer. The run is
# traced at the highest log level; its entire output and its alerts file
# must hold none of the secrets (nor the auth entry decoded).
#   lab/e2e-secrets.sh <build-dir>
. "$(dirname "$0")/e2e-lib.sh"

"$here/lab.sh" up dockerd registry node >/dev/null
"$here/product/build.sh" 2.5.0 >/dev/null

rnd() { head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
pass="Pass-$(rnd)"
cfgpass="Cfg-$(rnd)"
auth=$(printf 'qvlab:%s' "$cfgpass" | base64 -w0)
vault="Vault-$(rnd)"
userpwd="UserPwd-$(rnd)"
secrets=$(mktemp -d)
trap 'rm -rf "$secrets"; dk rm -f "$MON" >/dev/null 2>&1' EXIT
printf '%s\n' "$vault" >"$secrets/VAULT_TOKEN"
chmod 0600 "$secrets/VAULT_TOKEN"

export QVLAB_MON_ENV="REGISTRY_USER=qvlab REGISTRY_PASS=$pass REGISTRY_CONFIG={\"auths\":{\"127.0.0.1:5000\":{\"auth\":\"$auth\"}}}"
export QVLAB_MON_DOCKER_ARGS="-v $secrets:/run/secrets:ro"

echo "== clean node"
clean_node
echo "== install with planted secrets, traced"
if run_monitor "$REG:2.5.0" -x rancher --trace --pull Always -userpwd "admin:$userpwd"; then
  ok "start-up ended"
else
  bad "start-up"; dk logs "$MON" 2>&1 | tail -20
fi
check "service active" node systemctl is-active quvenor.service
check "the Rancher secret was imported" logs_have "Set ENV VAULT_TOKEN"
check "the installer got the option" logs_have "-userpwd"
check "the environment dump ran (masked)" logs_have "REGISTRY_PASS="
out=$(dk logs "$MON" 2>&1; dk cp "$MON":/var/cores/.alerts/alerts.log - 2>/dev/null | tar -xO 2>/dev/null)
echo "   $(printf '%s\n' "$out" | wc -l) lines of output searched"
for s in "$pass" "$cfgpass" "$auth" "$vault" "$userpwd"; do
  if grep -qF -- "$s" <<<"$out"; then
    bad "secret ${s%%-*} found in the output:"; grep -F -- "$s" <<<"$out" | head -3 | cut -c1-300
  else
    ok "secret ${s%%-*} never shown"
  fi
done
echo "== $fails failure(s)"
[ $fails -eq 0 ]
