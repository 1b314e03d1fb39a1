"""Prints pip constraints pinning each of kelvor_lib's dependencies to the
lowest version pyproject.toml claims to support (`name>=X` becomes
`name==X`), for the test run that measures that claim.

    python tools/lowest_requirements.py > lowest.txt
    pip install -c lowest.txt '.[test]'
"""

import os
import re
import sys

try:
    import tomllib
except ImportError:  # before Python 3.11: the parser pip itself carries
    from pip._vendor import tomli as tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        dependencies = tomllib.load(f)["project"]["dependencies"]
    missing = []
    for requirement in dependencies:
        name, specifiers = re.match(r"\s*([A-Za-z0-9._-]+)\s*(?:\[[^]]*\])?\s*([^;]*)", requirement).groups()
        floors = [s.strip()[2:].strip() for s in specifiers.split(",") if s.strip().startswith(">=")]
        if floors:
            print("%s==%s" % (name, floors[0]))
        else:
            missing.append(requirement)
    if missing:
        sys.exit("no lower bound (>=) to measure in: %s" % ", ".join(missing))


if __name__ == "__main__":
    main()
