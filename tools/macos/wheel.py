"""Makes the macOS x86-64 wheels from the cross-built bundles.

    python wheel.py SDIST OUT_DIR BUNDLES_DIR...

BUNDLES_DIR is one interpreter version's tools/macos.sh output
(build/macos/3.X, holding kelvor_lib/<package>/<module>.cpython-3X-darwin.so).
Each wheel holds what the Linux wheels hold, from the same sdist -- the
package's Python files, stubs and py.typed from its src/kelvor_lib, its
PKG-INFO as the METADATA -- with that version's four bundles, tagged
cp3X-cp3X-macosx_10_9_x86_64: the bundles are built for 10.9 whatever the
version (tools/macos/toolchain.cmake), and tools/macos/check.py --wheels
holds each bundle to the macOS its wheel's tag claims.
"""

import base64
import hashlib
import os
import re
import sys
import tarfile
import zipfile

PLATFORM = "macosx_10_9_x86_64"
# Fixed times and modes, so that the same inputs make the same file.
EPOCH = (2020, 1, 1, 0, 0, 0)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def sdist_files(sdist):
    """(METADATA text, {path in the wheel: bytes}) from the sdist."""
    with tarfile.open(sdist) as tar:
        top = tar.getnames()[0].split("/")[0]
        metadata = tar.extractfile("%s/PKG-INFO" % top).read()
        files = {}
        prefix = "%s/src/kelvor_lib/" % top
        for member in tar.getmembers():
            if member.isfile() and member.name.startswith(prefix) and not member.name.endswith((".so", ".pyc")):
                files["kelvor_lib/" + member.name[len(prefix):]] = tar.extractfile(member).read()
    return top, metadata, files


def make(sdist, out_dir, bundles_dir):
    top, metadata, files = sdist_files(sdist)
    name, version = top.rsplit("-", 1)
    bundles = {}
    for dirpath, _, names in os.walk(os.path.join(bundles_dir, "kelvor_lib")):
        for n in names:
            if n.endswith(".so"):
                path = os.path.join(dirpath, n)
                with open(path, "rb") as f:
                    bundles[os.path.relpath(path, bundles_dir)] = f.read()
    abis = {re.search(r"\.cpython-(\d+)-darwin\.so$", b).group(1) for b in bundles if "-darwin.so" in b}
    if len(bundles) != 4 or len(abis) != 1:
        sys.exit("wheel: %s holds %s, not four bundles of one CPython version" % (bundles_dir, sorted(bundles)))
    abi = "cp" + abis.pop()
    tag = "%s-%s-%s" % (abi, abi, PLATFORM)
    dist_info = "%s-%s.dist-info" % (name, version)
    wheel_meta = ("Wheel-Version: 1.0\nGenerator: kelvor_lib tools/macos/wheel.py\n"
                  "Root-Is-Purelib: false\nTag: %s\n" % tag).encode()
    contents = dict(sorted(files.items()))
    contents.update(sorted(bundles.items()))
    contents[dist_info + "/METADATA"] = metadata
    contents[dist_info + "/WHEEL"] = wheel_meta
    path = os.path.join(out_dir, "%s-%s-%s.whl" % (name, version, tag))
    record = [record_line(n, d) for n, d in contents.items()] + [dist_info + "/RECORD,,"]
    contents[dist_info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in contents.items():
            info = zipfile.ZipInfo(n, EPOCH)
            info.external_attr = (0o755 if n.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(tmp, path)
    print(path)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    sdist, out_dir = sys.argv[1:3]
    for bundles_dir in sys.argv[3:]:
        make(sdist, out_dir, bundles_dir)


if __name__ == "__main__":
    main()
