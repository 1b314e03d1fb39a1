#!/usr/bin/env bash
# One command for a release, made on this machine alone: dist/ emptied, then
# filled by the test matrix's own steps (noxfile.py's `release` session and
# the sessions it needs) with
#   - the sdist;
#   - a manylinux2014 wheel per CPython 3.8 ... 3.15 (tools/linux.sh: built
#     with the Linux kit, tagged by auditwheel, every shared object's symbol
#     versions checked), each smoke-tested against a broker;
#   - a macOS x86-64 10.9 wheel per CPython, made from tools/macos.sh's
#     cross-built bundles and checked as the bundles are;
# then `twine check` on all of them and dist/SHA256SUMS. The full test
# command (tools/test.sh) runs the same sessions, so its dist/ is a release
# too; the suite runs on those very wheels.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
rm -rf dist
NOXSESSION=release bash tools/test.sh || exit 1
printf '\n==> dist/\n'
cat dist/SHA256SUMS
