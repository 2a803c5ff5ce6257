# Helpers every lab script shares (sourced). A script names itself in its
# messages by setting say_as; wait_for tries every wait_step_ms milliseconds.
LAB=${QVLAB_DIR:-/tmp/qvlab}
say_as=${say_as:-lab}
wait_step_ms=${wait_step_ms:-50}
say() { echo "$say_as: $*" >&2; }
# Whether the process whose PID file is $1 runs.
alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
# Waits up to $1 seconds until the command that follows succeeds (quietly).
wait_for() {
  local n=$(($1 * 1000 / wait_step_ms)) step
  step=$(printf '%d.%03d' $((wait_step_ms / 1000)) $((wait_step_ms % 1000)))
  shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ $n -gt 0 ] || return 1; sleep "$step"
  done
}
# The lab's dockerd (Debian's client: the first docker in PATH may be another).
dk() { /usr/bin/docker -H "unix://$LAB/dock/docker.sock" "$@"; }
