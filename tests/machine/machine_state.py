#!/usr/bin/env python3
"""What a test run may leave behind on the machine, before and after
(scripts/test.sh takes a snapshot before CTest and compares after it).

  machine_state.py snapshot FILE   records the state into FILE
  machine_state.py compare FILE [SCRATCH-FOLDER...]
                                   exit 1, naming each difference, when the
                                   machine now holds something FILE did not;
                                   each SCRATCH-FOLDER (a scratch root only
                                   the tests make and use) is removed first

The state is what the suite's programs could leave outside the build
folder and the temporary folders: the entries of /opt, /etc and /var/lib
(two levels), the Debian packages installed, and the processes of the
programs the tests start (the Samba DC, orvhsmd, trovasync, trovactl,
trovapanel, Xvfb, a private dbus-daemon or systemd user manager).
Something that was there before and is gone after is not a fault.
"""
import json
import os
import shutil
import subprocess
import sys

FOLDERS = ["/opt", "/etc", "/var/lib"]
DEPTH = 2
PROGRAMS = {"samba", "orvhsmd", "trovasync", "trovactl", "trovapanel", "Xvfb", "dbus-daemon",
            "systemd-nspawn"}


def entries(top):
    found = []
    top_depth = top.rstrip("/").count("/")
    for root, dirs, files in os.walk(top, onerror=lambda e: None):
        if root.count("/") - top_depth >= DEPTH:
            dirs[:] = []
            continue
        for name in dirs + files:
            found.append(os.path.join(root, name))
    return found


def packages():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Package}\n"],
                         capture_output=True, text=True, check=False).stdout
    return [line[3:] for line in out.splitlines() if line.startswith("ii ")]


def processes():
    # Name and command line of each process of the programs above that is
    # not in a container (a container's processes go with it).
    found = []
    own_ns = os.readlink("/proc/self/ns/mnt")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            if name not in PROGRAMS:
                continue
            if os.readlink(f"/proc/{pid}/ns/mnt") != own_ns and name != "systemd-nspawn":
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        found.append(f"{name}: {cmd}")
    return found


def state():
    return {
        "files": sorted(p for top in FOLDERS for p in entries(top)),
        "packages": sorted(packages()),
        "processes": sorted(processes()),
    }


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("snapshot", "compare"):
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[2]
    if sys.argv[1] == "snapshot":
        with open(path, "w") as f:
            json.dump(state(), f)
        return 0
    for folder in sys.argv[3:]:
        shutil.rmtree(folder, ignore_errors=True)
    with open(path) as f:
        before = json.load(f)
    now = state()
    left = 0
    for kind in ("files", "packages", "processes"):
        for item in sorted(set(now[kind]) - set(before[kind])):
            print(f"machine-state: left behind ({kind}): {item}")
            left += 1
    if left:
        print(f"machine-state: the run left {left} thing(s) behind", file=sys.stderr)
        return 1
    print("machine-state: nothing left behind")
    return 0


if __name__ == "__main__":
    sys.exit(main())
