#!/bin/sh
# A systemd user manager of its own, for the tests and the screenshots: run
# as root inside a fresh private mount namespace, with the manager's path as
# $1 (e.g. `unshare --mount --propagation private /bin/sh
# scripts/lib/user-manager.sh /lib/systemd/systemd`).
#
# A manager moves every process it finds in its own cgroup into its
# "init.scope": this script first gets a fresh child cgroup (in the systemd
# and in the unified hierarchy, whichever exist), so that only the manager is
# there and nothing of the machine is moved; then a tmpfs on /run/systemd
# with an empty `system` folder, so that the manager and trovasync's install
# see "systemd runs" without touching the machine's own manager. Once the
# manager has ended, the script leaves that cgroup and removes it.
set -u
made=""
own_cgroup() {
  dir="$1$2/trova-user-manager-$$"
  mkdir "$dir" && echo $$ > "$dir/cgroup.procs" || {
    echo "no cgroup of its own for the user manager below $1$2"; exit 90; }
  made="$made $1$2|$dir"
}
legacy=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
unified=$(sed -n 's/^0:://p' /proc/self/cgroup)
if [ -n "$legacy" ]; then own_cgroup /sys/fs/cgroup/systemd "${legacy%/}"; fi
if [ -n "$unified" ]; then
  root=/sys/fs/cgroup; [ -d /sys/fs/cgroup/unified ] && root=/sys/fs/cgroup/unified
  own_cgroup "$root" "${unified%/}"
fi
mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system || exit 91
"$1" --user &
manager=$!
trap 'kill -TERM $manager' TERM INT
wait $manager; wait $manager
for pair in $made; do
  echo $$ > "${pair%%|*}/cgroup.procs"
  find "${pair#*|}" -depth -type d -exec rmdir {} \; 2>/dev/null
done
