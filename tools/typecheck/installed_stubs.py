"""Exits non-zero unless the stubs and py.typed of the kelvor_lib this
interpreter imports are this tree's; otherwise every other type check would
vouch for whatever was installed last.

    python tools/typecheck/installed_stubs.py SOURCE_PACKAGE_DIR
"""

import filecmp
import os
import sys

import kelvor_lib


def main():
    src = sys.argv[1]
    dst = os.path.dirname(kelvor_lib.__file__)
    stale = []
    for dirpath, _, files in os.walk(src):
        for name in files:
            if name.endswith(".pyi") or name == "py.typed":
                rel = os.path.relpath(os.path.join(dirpath, name), src)
                there = os.path.join(dst, rel)
                if not (os.path.isfile(there) and filecmp.cmp(os.path.join(src, rel), there, shallow=False)):
                    stale.append(rel)
    for rel in stale:
        print("  %s: missing or different in %s" % (rel, dst))
    sys.exit(1 if stale else 0)


if __name__ == "__main__":
    main()
