#!/usr/bin/env python3
"""Checks every #include of the product code against the dependency rule.

The rule is the table in ARCHITECTURE.md between the markers
<!-- include-rules:begin --> and <!-- include-rules:end -->, so the document a
newcomer reads and the check the build runs cannot drift apart. Each row
names a folder (or one file), the project folders its code may include, and
which platform libraries (Qt, libldap, systemd) it may include and in which
files. A file takes the row of the longest folder that contains it; a
product file without a row is an error too, so a new folder needs a rule.

Usage: check_includes.py SOURCE_DIR [ARCHITECTURE_MD]
Exit code 0 when every include is allowed, 1 with one line per violation.
"""
import fnmatch
import os
import re
import sys

# Top-level folders that hold no product code; every other folder does, so a
# new one is checked (and needs a rule) from its first file on.
NOT_PRODUCT = {"tests", "bench", "docs", "scripts", "packaging", "cmake", "debian", "third_party"}


def product_folders(root):
    for entry in sorted(os.listdir(root)):
        if entry.startswith((".", "build")) or entry in NOT_PRODUCT:
            continue
        if os.path.isdir(os.path.join(root, entry)):
            yield entry

# The platform libraries the rule controls, by the headers that give them away.
PLATFORM_LIBRARIES = {
    "Qt": re.compile(r"^(Q[A-Za-z0-9]*|Qt[A-Za-z0-9]*/.*)$"),
    "libldap": re.compile(r"^(ldap\.h|lber\.h|ldap_[a-z_]+\.h)$"),
    "systemd": re.compile(r"^systemd/"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CODE = re.compile(r"`([^`]*)`")


def parse_rules(markdown):
    begin = markdown.find("<!-- include-rules:begin -->")
    end = markdown.find("<!-- include-rules:end -->")
    if begin < 0 or end < begin:
        raise SystemExit("ARCHITECTURE.md: include-rules markers not found")
    rules = {}
    for line in markdown[begin:end].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        folder = CODE.findall(cells[0])[0]
        allowed = [p for p in CODE.findall(cells[1])]
        platform = []
        for entry in CODE.findall(cells[2]):
            library, _, pattern = entry.partition("@")
            if library not in PLATFORM_LIBRARIES:
                raise SystemExit(f"ARCHITECTURE.md: unknown platform library '{library}'")
            platform.append((library, pattern or "*"))
        rules[folder] = (allowed, platform)
    if not rules:
        raise SystemExit("ARCHITECTURE.md: the include-rules table is empty")
    return rules


def rule_for(path, rules):
    best = None
    for folder in rules:
        if path == folder or path.startswith(folder.rstrip("/") + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check_file(path, text, rules):
    folder = rule_for(path, rules)
    if folder is None:
        return [f"{path}: no include rule covers this file (add its folder to ARCHITECTURE.md)"]
    allowed, platform = rules[folder]
    name = os.path.basename(path)
    problems = []
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        kind, target = m.groups()
        if kind == '"':
            if not any(target.startswith(prefix) for prefix in allowed):
                problems.append(f"{path}:{number}: \"{target}\" is not allowed in {folder}")
            continue
        for library, pattern in PLATFORM_LIBRARIES.items():
            if not pattern.match(target):
                continue
            if not any(lib == library and fnmatch.fnmatch(name, files) for lib, files in platform):
                problems.append(f"{path}:{number}: <{target}> ({library}) is not allowed in {folder}")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    root = argv[1]
    architecture = argv[2] if len(argv) > 2 else os.path.join(root, "ARCHITECTURE.md")
    with open(architecture, encoding="utf-8") as f:
        rules = parse_rules(f.read())
    problems = []
    checked = 0
    for top in product_folders(root):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith((".cc", ".h", ".cpp", ".hpp")):
                    continue
                full = os.path.join(dirpath, file)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    problems += check_file(rel, f.read(), rules)
                checked += 1
    for p in problems:
        print(p)
    if checked == 0:
        print(f"no product source found below {root}")
        return 1
    print(f"{checked} files checked, {len(problems)} include(s) against the rule")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
