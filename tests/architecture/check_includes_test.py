#!/usr/bin/env python3
"""Shows that the include check refuses what the rule forbids and accepts
what it allows: each case builds a small tree with the real ARCHITECTURE.md
and one source file, runs the check and compares its verdict."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_includes.py")

# (file, its include line, expected to pass)
CASES = [
    ("common/text.cc", '#include "common/text.h"', True),
    ("common/text.cc", "#include <QString>", False),
    ("common/text.cc", '#include "service/log/service_log.h"', False),
    ("manager/core/model.cc", '#include "service/log/service_log.h"', False),
    ("manager/core/model.cc", '#include "ldap/directory_session.h"', True),
    ("manager/core/model.cc", "#include <QDialog>", False),
    ("manager/panel/dialog.cc", "#include <QDialog>", True),
    ("manager/core/service_manager_systemd.cc", "#include <systemd/sd-bus.h>", True),
    ("manager/core/model.cc", '#include "manager/panel/manager_dialog.h"', False),
    ("manager/directory/directory_access.cc", '#include "manager/core/panel_model.h"', False),
    ("manager/panel/dialog.cc", '#include "manager/core/panel_model.h"', True),
    ("tools/trovactl/trovactl.cc", '#include "manager/panel/log_window.h"', False),
    ("manager/core/model.cc", "#include <systemd/sd-bus.h>", False),
    ("service/engine/reconcile.cc", '#include "service/host/stop_event.h"', False),
    ("service/group/group_query.cc", '#include "service/host/stop_event.h"', False),
    ("service/host/worker.cc", '#include "service/engine/sync_cycle.h"', True),
    ("service/host/service_control_posix.cc", "#include <systemd/sd-daemon.h>", True),
    ("service/host/worker.cc", "#include <systemd/sd-daemon.h>", False),
    ("service/log/service_log.cc", "#include <ldap.h>", False),
    ("ldap/ldap_connection_openldap.cc", "#include <ldap.h>", True),
    ("ldap/directory_session.cc", "#include <lber.h>", False),
    ("hsmsession/hsm_session.cc", '#include "service/hsmusers/hsm_operations.h"', False),
    ("service/main.cc", '#include "service/engine/sync_cycle.h"', False),
    ("tools/trovactl/main.cc", '#include "manager/core/model.h"', True),
    ("newfolder/thing.cc", '#include "common/text.h"', False),  # no rule for it
]


def run_case(architecture, path, include):
    with tempfile.TemporaryDirectory() as root:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("// case\n" + include + "\n")
        result = subprocess.run([sys.executable, CHECK, root, architecture],
                                capture_output=True, text=True)
        return result.returncode, result.stdout


def main():
    architecture = sys.argv[1]
    failures = 0
    for path, include, allowed in CASES:
        code, output = run_case(architecture, path, include)
        ok = (code == 0) if allowed else (code == 1 and path in output)
        if not ok:
            failures += 1
            print(f"FAIL {path} {include}: expected {'pass' if allowed else 'refusal'}, "
                  f"got exit {code}\n{output}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
