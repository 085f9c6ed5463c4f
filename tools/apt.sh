# Sourced by tools/setup.sh: apt-get that waits for another apt run (an unattended upgrade, a
# second set-up) instead of failing at once. DPkg::Lock::Timeout covers only dpkg's locks; the
# lists and archives locks fail at once, so the call is tried again while apt says a lock is held.
# TUNVEXOR_APT_WAIT_SECONDS bounds the wait (600 s unless set).
apt_get() {
  local limit=${TUNVEXOR_APT_WAIT_SECONDS:-600} start=$SECONDS status said=0 err
  err=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout="$limit" "$@" 2>"$err" || status=$?
    if ((status == 0)) || ! grep -q 'Could not get lock' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$status"
    fi
    if ((SECONDS - start >= limit)); then
      echo "setup: another apt run still holds its lock after ${limit} s; try again when it has ended:" >&2
      grep 'Could not get lock' "$err" >&2
      rm -f "$err"
      return 1
    fi
    if ((!said)); then
      echo "setup: waiting (up to ${limit} s) for another apt run to end: $(grep -m1 'Could not get lock' "$err")" >&2
      said=1
    fi
    sleep 2
  done
}
