#!/usr/bin/env bash
# Runs a command on the first N processors of this machine and shows it only
# those (sysfs's online and possible lists, in a mount namespace of its own),
# so that the web engines size their thread pools as on an N-core machine: a
# pool sized for all the cores, pinned to a few, spins where it would sleep.
# Benchmarks only; needs root. Usage: with_cpus.sh N command [args...]
set -euo pipefail
n=$1; shift
total=$(getconf _NPROCESSORS_ONLN)
if [ "$n" -lt 1 ] || [ "$n" -gt "$total" ]; then
  echo "with_cpus.sh: $n processors asked, $total here" >&2
  exit 2
fi
list="0-$((n - 1))"
[ "$n" -eq 1 ] && list=0
file=$(mktemp /tmp/velanto-cpus.XXXXXX)
echo "$list" >"$file"
exec unshare -m --propagation private bash -c '
  mount --bind "$1" /sys/devices/system/cpu/online &&
  mount --bind "$1" /sys/devices/system/cpu/possible &&
  rm -f "$1" && list=$2 && shift 2 && exec taskset -c "$list" "$@"' with_cpus "$file" "$list" "$@"
