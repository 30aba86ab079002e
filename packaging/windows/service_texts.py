#!/usr/bin/env python3
"""Writes the service's display name and description, as the program
registers them (service/host/install.h) with the default support contact of
a new deployment file (common/deployment_maker.h), as preprocessor variables
of the installer's .wxs: wixl takes only ASCII text in -D.

    packaging/windows/service_texts.py SOURCE_DIR OUTPUT.wxi
"""
import re
import sys
from xml.sax.saxutils import escape


def constant(path, name):
    """The joined string literals of `constexpr char name[] = "..." "...";`."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    literal = r'"(?:[^"\\]|\\.)*"'
    m = re.search(r"constexpr char %s\[\]\s*=\s*((?:\s*%s)+);" % (name, literal), text)
    if not m:
        sys.exit("%s: %s not found" % (path, name))
    return "".join(part[1:-1] for part in re.findall(literal, m.group(1)))


def main():
    source, output = sys.argv[1], sys.argv[2]
    install_h = source + "/service/host/install.h"
    email = constant(source + "/common/deployment_maker.h", "kDefaultSupportEmail")
    values = {
        "ServiceDisplayName": constant(install_h, "kServiceDisplayName"),
        "ServiceDescription": constant(install_h, "kServiceDescription") + "'" + email + "'.",
    }
    with open(output, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="utf-8"?>\n<Include>\n')
        for name, value in values.items():
            out.write('  <?define %s = "%s" ?>\n' % (name, escape(value, {'"': "&quot;"})))
        out.write("</Include>\n")


if __name__ == "__main__":
    main()
